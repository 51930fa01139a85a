#pragma once
// At interpreter exit CPython kills a foreign thread that asks for the interpreter lock, which
// unwinds through noexcept frames and aborts. Every entry into Python from a runtime thread goes
// through this gate; an atexit hook closes it, stops the runtime and waits until nobody is inside.
#include <utility>

#include "python/py/python.hpp"

namespace wv::py {

// CPython 3.10-3.13 end a thread that wants the interpreter lock during finalisation with
// pthread_exit: a forced unwind through our frames (3.14 parks the thread instead). Such a
// thread leaves its thread state and every Python object it holds as they are on its way out,
// as CPython leaves the C frames it abandons: releasing them then, without the interpreter lock
// while the interpreter finalises, is a fatal error or worse.
bool thread_abandoned() noexcept;
void abandon_thread() noexcept;

// A call into Python that may run the application's code, where CPython ends the thread: the
// thread is marked as abandoned before anything of ours is unwound. Without a catch clause, which
// would see the foreign unwind (see the runtime's run_context): a C call into Python throws no
// C++ exception, so leaving it by unwinding means the thread is being ended.
template <class F>
decltype(auto) into_python(F&& f) {
    struct Watch {
        bool returned = false;
        ~Watch() {
            if (!returned) abandon_thread();
        }
    } watch;
    decltype(auto) r = std::forward<F>(f)();
    watch.returned = true;
    return r;
}

class GilGuard {
public:
    // Takes the interpreter lock if the gate is open; check ok() before touching Python.
    GilGuard();
    ~GilGuard();
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;
    bool ok() const { return entered_; }

private:
    bool entered_ = false;
    PyGILState_STATE state_{};
};

bool exit_gate_open();
// Registers the atexit hook; call once at start-up with the interpreter lock held.
bool install_exit_gate();

}  // namespace wv::py
