#pragma once

#include <pthread.h>

#include <new>
#include <type_traits>

namespace wv::utils {

// A per-thread object the module allocates itself on the thread's first use and frees when the
// thread ends. Not a `thread_local` object: in a module loaded with dlopen that would live in the
// block glibc allocates on a thread's first touch, where a failed allocation ends the process; and
// the module's thread-local data must stay small enough for glibc's static reserve (CMakeLists.txt
// builds it in the initial-exec model). Here a failed allocation is a null object, and the caller
// goes a slower way without it.
//
// Define one at namespace scope, and one per type: the key that frees the objects is made once, as
// the module loads, and a thread's pointer is kept per type T.
// Trivially destructible, so a thread still running at exit keeps a valid key.
template <class T>
class ThreadOwned {
    static_assert(std::is_nothrow_default_constructible_v<T>);

public:
    ThreadOwned() noexcept : keyed_(pthread_key_create(&key_, &end) == 0) {}
    ThreadOwned(const ThreadOwned&) = delete;
    ThreadOwned& operator=(const ThreadOwned&) = delete;

    // This thread's object, made on first use; null where it cannot be made, or could not be freed
    // at the thread's end.
    T* get() noexcept {
        T* t = mine();
        return t != nullptr ? t : make();
    }
    // This thread's object when it was made, else null: makes nothing.
    T* find() noexcept { return mine(); }

private:
    static T*& mine() noexcept {
        static constinit thread_local T* t = nullptr;
        return t;
    }
    [[gnu::noinline]] T* make() noexcept {
        if (!keyed_) return nullptr;
        T* t = new (std::nothrow) T();
        if (t == nullptr) return nullptr;
        if (pthread_setspecific(key_, t) != 0) {
            delete t;
            return nullptr;
        }
        return mine() = t;
    }
    // Run by glibc on the ending thread: a use after it (another key's destructor) makes a new one.
    static void end(void* p) noexcept {
        mine() = nullptr;
        delete static_cast<T*>(p);
    }

    pthread_key_t key_;
    bool keyed_;
};

}  // namespace wv::utils
