#pragma once
// A failed allocation anywhere ends only its operation: the call that was making it ends with
// MemoryError (or with its right answer), and nothing aborts, hangs or wedges. This unit is the
// rule's home; it includes nothing of the runtime above it, which tells it what it must know
// (learn_runtime_stopped(), learn_worker_context()).
//
// Four carriers take a failed allocation up to where it is decided:
// - a std::bad_alloc, thrown up to the task or call that owns the work: the default, for code that
//   runs in the awaiting coroutine or is called from it;
// - a WaitEnd whose code is no_memory(), where it cannot be thrown: an asynchronous wait's
//   completion and Asio's initiation run where nothing may throw, so a wait is awaited through
//   await_end() (below), which hands back how it ended as a value, and the waiting coroutine
//   turns it back into std::bad_alloc with throw_if_failed();
// - Error::Code::OutOfMemory in an operation's result, where that result already carries the
//   operation's other failures as values and the failure is met where nothing can throw to
//   whoever awaits it (a link's exchange on the blocking pool or in a timer's completion, a host
//   callable's answer), or is a status to report (an update ends Aborted with it); the awaited
//   call's bridge turns it back into std::bad_alloc;
// - false from a callback whose only failure is this one, the `instead` of
//   unless_allocation_fails(): a kit sink's MessageSink::deliver() (its parser then stops, with
//   undelivered() set, and the call that fed it ends with MemoryError).
// So a layer throws std::bad_alloc, and returns Error::Code::OutOfMemory instead only where its
// operation already ends in such a result and the failure is met where nothing can throw. The
// Python boundary (`py::guarded`) alone turns a std::bad_alloc into MemoryError.
//
// A task nobody awaits (a stream's reader, an update's flow, a report consumer) has no caller to
// throw to: a std::bad_alloc that leaves it ends it at its spawn with a Debug line, its operation
// half done and whoever waits on it waiting. So its own top frame catches std::bad_alloc, and
// there it says why (an error line, or the status it reports), ends its operation or takes it up
// again (closes its port, frees its slot, pauses and reads on), and tells whoever waits (an update
// ends Aborted with Error::Code::OutOfMemory). The catch is written in that frame: a helper
// wrapping the co_await would allocate its own frame outside the catch.
//
// Where work must go on past a failed allocation and nothing above would carry it (a host
// callable on the blocking pool, a kit message, a report), it runs through
// unless_allocation_fails(). Reserve ahead what has to be done after memory may have run out,
// when the operation starts, where a failure still ends only that operation: a handler posted to
// a worker goes into a PostRoom (below), a step for a loop's thread into a Reserved step
// (loop_exec.hpp); a wait is allocated before its coroutine suspends. An Asio operation's end
// must not name the waiter's executor when that is not the operation's own: Asio's hand-over from
// one to the other allocates, and where that fails the handler is dropped and the waiter waits
// for ever. await_end() and the port's waits name none and hand the end over themselves, into a
// PostRoom made with the wait; a timer or a port is made on its worker's own executor (the
// io_context's), not the task's. A hand-over that must not
// fail (a lock passed to its next waiter, a blocking call's way back, a channel's last wake)
// retries until memory returns with retry_until_memory_returns(). scripts/check_alloc.py names
// every other place that catches a failed allocation or turns a failure into one of these
// carriers, and why.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace wv::runtime {

// The code of a wait that could not be set up or completed for want of memory. Building it
// allocates nothing.
inline std::error_code no_memory() noexcept { return std::make_error_code(std::errc::not_enough_memory); }

// How an asynchronous wait ended, as a value: a completion handed an error code builds its
// exception where it runs, which cannot be done where memory has run out. `n`: what a read moved.
struct WaitEnd {
    std::error_code ec;
    std::size_t n = 0;
};

// In the waiting coroutine: std::bad_alloc for a wait that ended for want of memory.
inline void throw_if_no_memory(const std::error_code& ec) {
    if (ec == std::errc::not_enough_memory) throw std::bad_alloc();
}
// The same, and std::system_error for any other failure.
inline void throw_if_failed(const std::error_code& ec) {
    throw_if_no_memory(ec);
    if (ec) throw std::system_error(ec);
}

// True once the runtime has stopped (nothing would run what is queued); false when that cannot
// be learnt now for want of memory, or no runtime has told how to learn it.
bool runtime_gone() noexcept;
// How runtime_gone() learns it: told by the runtime (runtime.cpp) as the module loads, so that
// this unit depends on nothing above it. It may throw; runtime_gone() then answers false.
using StoppedProbe = bool (*)();
void learn_runtime_stopped(StoppedProbe probe) noexcept;

// Runs `attempt` until it no longer fails for want of memory (it throws std::bad_alloc, or
// returns false), with short sleeps growing to 10 ms, for as long as the runtime runs: for a
// hand-over that must not fail, from a thread that may block. False when it gave up (the runtime
// stopped, or `attempt` threw something else, which trying again cannot mend).
template <class F>
bool retry_until_memory_returns(F&& attempt) noexcept {
    using namespace std::chrono_literals;
    for (auto pause = std::chrono::microseconds(100);; pause = std::min<std::chrono::microseconds>(pause * 2, 10ms)) {
        try {
            if constexpr (std::is_void_v<decltype(attempt())>) {
                attempt();
                return true;
            } else if (attempt()) {
                return true;
            }
        } catch (const std::bad_alloc&) {
        } catch (...) {
            return false;
        }
        if (runtime_gone()) return false;
        std::this_thread::sleep_for(pause);
    }
}

// Where nothing above would carry a std::bad_alloc and the work must go on: `body()`, or
// `instead()` when an allocation fails in it. Any other exception passes on.
template <class Body, class Instead>
auto unless_allocation_fails(Body&& body, Instead&& instead) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return instead();
    }
}

// The io_context whose threads run the work of `ex` (a worker's executor, or a task's), or
// nullptr. A worker's executor is known here; a task's is told by the loop's executors
// (loop_exec.cpp) as the module loads, so that this unit depends on nothing above it.
asio::io_context* worker_context(const asio::any_io_executor& ex) noexcept;
using ContextProbe = asio::io_context* (*)(const asio::any_io_executor&) noexcept;
void learn_worker_context(ContextProbe probe) noexcept;

// Room for one handler posted to a worker's context, kept with an operation from its start: a
// way back that has to be taken after memory has run out (the last step of a call) posts into it
// and allocates nothing. A handler too large for the room does not compile.
class PostRoom {
public:
    PostRoom() = default;
    PostRoom(const PostRoom&) = delete;
    PostRoom& operator=(const PostRoom&) = delete;

    // Posts `f` through `ex` as any handler; when that needs memory there is not, in this room
    // (as post()). False when neither took it, `f` then untouched.
    template <class F>
    bool post_else_in_room(const asio::any_io_executor& ex, const F& f) noexcept {
        return through_else_in_room<false>(ex, f);
    }

    // Hands `f` over to `ex`: run here and now when `ex` would run it on this thread at once (its
    // dispatch), else queued through `ex`, else in this room, else (an executor whose worker is
    // not known here: none of the runtime's) queued once memory returns. Not noexcept: `f` may run
    // inside, and a thread that the interpreter ends while `f` waits for it unwinds through here
    // (a noexcept frame would end the process).
    template <class F>
    void hand_over(const asio::any_io_executor& ex, const F& f) {
        if (through_else_in_room<true>(ex, f)) return;
        (void)retry_until_memory_returns([&] { asio::post(ex, F(f)); });
    }

    // Posts `f` to the context that `ex` runs its work on, in this room (the worker's context
    // itself, not through `ex`: a plain handler). False when `ex` runs on no io_context or the
    // room is taken, `f` then untouched.
    template <class F>
    bool post(const asio::any_io_executor& ex, F&& f) noexcept {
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
    template <bool Dispatch, class F>
    bool through_else_in_room(const asio::any_io_executor& ex, const F& f) {
        const bool queued = unless_allocation_fails(
            [&] {
                if constexpr (Dispatch)
                    asio::dispatch(ex, F(f));
                else
                    asio::post(ex, F(f));
                return true;
            },
            [] { return false; });
        return queued || post(ex, f);
    }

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

namespace detail {
// What an Asio operation holds in place of an awaiting coroutine's handler: a pointer to it, with
// its cancellation slot. An operation that fails after taking its handler destroys only this, and
// the coroutine's handler is still there to be completed with the failure.
//
// It names no executor: Asio calls it where the operation ends, on the thread of the operation's
// own executor. Asio would otherwise hand it to the waiter's executor itself, which allocates, and
// a hand-over that fails there loses the handler and the waiter with it. It hands the end over
// itself, into a room made with the wait when there is no memory for it.
template <class Handler, class End>
struct WakeThrough {
    std::optional<Handler>* handler;
    PostRoom* room;

    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return asio::get_associated_cancellation_slot(**handler);
    }

    template <class... A>
    void operator()(A... a) {  // not noexcept: see PostRoom::hand_over()
        const auto resume = [handler = handler, end = End{a...}] {
            Handler h = std::move(**handler);
            handler->reset();
            std::move(h)(End(end));
        };
        room->hand_over(asio::get_associated_executor(**handler), resume);
    }
};
}  // namespace detail

// Awaits the Asio operation that `start(handler)` sets up and hands back how it ended as an End
// built from its completion's arguments: a value, since a handler completed with an error code
// builds its exception there and then, which cannot be done where memory has run out. An
// operation that cannot be set up ends at once with `unstarted`: Asio starts it where nothing may
// throw.
template <class End = WaitEnd, class Start>
asio::awaitable<End> await_end(Start start, End unstarted = End{no_memory()}) {
    using Handler = typename asio::async_result<asio::use_awaitable_t<>, void(End)>::handler_type;
    std::optional<Handler> handler;  // in this frame, which outlives the operation
    PostRoom room;                   // the way back to this frame's executor, however short memory is
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(End)>(
        [&start, &handler, &room, &unstarted](Handler h) noexcept {
            handler.emplace(std::move(h));
            try {
                start(detail::WakeThrough<Handler, End>{&handler, &room});
            } catch (const std::exception&) {
                Handler back = std::move(*handler);
                handler.reset();
                std::move(back)(std::move(unstarted));
            }
        },
        asio::use_awaitable);
}

}  // namespace wv::runtime
