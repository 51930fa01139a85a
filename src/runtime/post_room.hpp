#pragma once
// Room for one handler posted to a worker's context, kept with an operation from its start: a
// way back that has to be taken after memory has run out (the last step of a call) posts into it
// and allocates nothing. A handler too large for the room does not compile.
#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "runtime/loop_exec.hpp"
#include "runtime/out_of_memory.hpp"

namespace wv::runtime {

class PostRoom {
public:
    PostRoom() = default;
    PostRoom(const PostRoom&) = delete;
    PostRoom& operator=(const PostRoom&) = delete;

    // Posts `f` through `ex` as any handler; when that needs memory there is not, in this room
    // (as post()). False when neither took it, `f` then untouched.
    template <class F>
    bool post_else_in_room(const Executor& ex, const F& f) noexcept {
        const bool posted = unless_allocation_fails(
            [&] {
                asio::post(ex, F(f));
                return true;
            },
            [] { return false; });
        if (posted) return true;
        return post(ex, f);
    }

    // Posts `f` to the context that `ex` runs its work on, in this room (the worker's context
    // itself, not through `ex`: a plain handler). False when `ex` runs on no io_context or the
    // room is taken, `f` then untouched.
    template <class F>
    bool post(const Executor& ex, F&& f) noexcept {
        static_assert(sizeof(InRoom<std::decay_t<F>>) + kQueueing <= kSize &&
                          alignof(InRoom<std::decay_t<F>>) <= alignof(std::max_align_t),
                      "a handler larger than its PostRoom");
        asio::io_context* ctx = worker_context(ex);
        if (ctx == nullptr || used_.load(std::memory_order_acquire)) return false;
        try {
            asio::post(ctx->get_executor(), InRoom<std::decay_t<F>>{std::forward<F>(f), this});
            return true;
        } catch (...) {
            return false;  // larger than the room, and no memory for it elsewhere
        }
    }

    static constexpr std::size_t kSize = 128;
    // What Asio's queued operation adds around the handler: its queue link, completion function
    // and result (scheduler_operation) and our allocator, rounded up.
    static constexpr std::size_t kQueueing = 48;

private:

    template <class T>
    struct Alloc {
        using value_type = T;
        explicit Alloc(PostRoom* r) noexcept : room(r) {}
        template <class U>
        Alloc(const Alloc<U>& o) noexcept : room(o.room) {}
        T* allocate(std::size_t n) {
            if (sizeof(T) * n <= kSize && alignof(T) <= alignof(std::max_align_t) &&
                !room->used_.exchange(true, std::memory_order_acq_rel))
                return reinterpret_cast<T*>(room->buf_);
            return static_cast<T*>(::operator new(sizeof(T) * n));
        }
        void deallocate(T* p, std::size_t n) noexcept {
            if (reinterpret_cast<unsigned char*>(p) == room->buf_) {
                room->used_.store(false, std::memory_order_release);
                return;
            }
            ::operator delete(p, sizeof(T) * n);
        }
        template <class U>
        bool operator==(const Alloc<U>& o) const noexcept {
            return room == o.room;
        }
        PostRoom* room;
    };

    // The handler, naming the room as its allocator: Asio takes its queued operation from there.
    template <class F>
    struct InRoom {
        F f;
        PostRoom* room;
        using allocator_type = Alloc<void>;
        allocator_type get_allocator() const noexcept { return allocator_type(room); }
        void operator()() { std::move(f)(); }
    };

    alignas(std::max_align_t) unsigned char buf_[kSize];
    std::atomic<bool> used_{false};
};

}  // namespace wv::runtime
