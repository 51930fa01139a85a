#pragma once
// The process-wide asynchronous runtime, built on first use: a small pool of worker threads, each
// running its own io_context, plus a pool for blocking work (calls into the host application,
// which may take long and must not starve the scheduler). Its objects are never destroyed; at
// interpreter exit shutdown() stops it and joins its threads, so that no pending operation
// completes while static objects (Asio's error categories among them) are being destroyed.
// A task is bound to one worker, and a bus context keeps its port on the worker that runs its
// operations (measured: hops between the threads of one shared io_context cost more than the whole
// exchange on a pseudo-terminal). A hand call's task runs on the awaiting event loop's own thread
// instead (loop_exec.hpp), its reply waits watched by that loop (ready.hpp). Its worker still
// serves it: the task's timers and the port's own reads, the waits that the loop does not watch,
// and the task's steps themselves whenever the loop does not take them (the loop handed them over
// when busy or idle too long, or it is gone; loop_scheduler.hpp).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/out_of_memory.hpp"

namespace wv::runtime {

using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

// The first worker's io_context (started on first call).
asio::io_context& io();
// The pool for blocking work: one io_context run by several threads.
asio::io_context& blocking_pool();
// Number of threads running io().
unsigned worker_count();
// The executor of the next worker, round robin. Each worker is one thread, so its executor
// serializes everything posted to it: a task's cancellation signal is emitted safely by posting
// to the task's executor.
Executor next_worker();

// The worker behind a plain worker executor (one from next_worker()), else nullptr: this Asio's
// any_io_executor::target<T>() casts without looking at the type. The result points into `ex`.
const asio::io_context::executor_type* worker_of(const Executor& ex) noexcept;
const asio::io_context::executor_type* worker_of(const Executor&& ex) = delete;

// Stops the runtime for good: no handler runs any more on its contexts, and every thread is
// joined that has left its handler by `deadline`; a thread still inside one then (a call into the
// host application that takes long) is left running, never joined. Idempotent; later calls
// return at once.
void shutdown(std::chrono::steady_clock::time_point deadline);
// True once shutdown() has begun: callers refuse new work.
bool stopped();

// Handle of a detached task: lets another thread cancel it. Cancelling is idempotent and
// thread-safe (the signal is emitted on the task's own executor).
class TaskHandle {
public:
    TaskHandle() = default;
    void cancel() const;
    bool valid() const { return state_ != nullptr; }

    struct State {
        Executor executor;
        asio::cancellation_signal signal;
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
        uint64_t generation = 0;  // the fork generation of the process that made it
    };
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    bool finished() const { return state_ && state_->finished.load(); }

    // A handle whose task is not started yet, so that a canceller can be attached before the
    // task runs; start() spawns the task on `on` (once).
    static TaskHandle prepare(Executor on);
    void start(Task<void> task) const;
    // The same, run on the calling thread at once until the task first waits: only from a thread
    // that runs the steps of the handle's executor right now (what the task queues on it then
    // runs after this returns, on that thread). With the rest of what runs tasks on a loop's
    // thread, in loop_exec.cpp.
    void start_here(Task<void> task) const;
    // Marks the task finished; the exception that ended it, if any, goes to the Debug line.
    static void ended(State& st, const std::exception_ptr& e) noexcept;

private:
    std::shared_ptr<State> state_;
};

// Spawns a detached task on the next worker. An exception that escapes the task (cancellation
// included) ends the task quietly; it never leaves the runtime thread.
TaskHandle spawn(Task<void> task);
// The same on a given worker executor (one from next_worker(), or a bus context's home).
TaskHandle spawn(Task<void> task, Executor on);

namespace detail {
// What run_on() keeps for one task's way back to its caller: made before the caller suspends.
template <class T>
struct RunOnBack {
    using Handler = typename asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
    std::optional<Handler> handler;
    Executor resume_on;
    std::optional<T> value;
    std::exception_ptr error;
    // The caller's initiation and the task's end each arrive once: the second resumes the caller.
    std::atomic<int> arrived{0};
    PostRoom room;

    void resume_now() noexcept {
        Handler h = std::move(*handler);
        handler.reset();
        std::move(h)();
    }
    // From the task's end, on its worker: the caller resumes on its own executor; while queueing
    // that needs memory there is not, on its worker in the room kept for it, else (an executor on
    // no worker) once memory returns.
    static void arrive(const std::shared_ptr<RunOnBack>& self) noexcept {
        if (self->arrived.fetch_add(1, std::memory_order_acq_rel) == 0) return;  // the caller resumes itself
        const auto back = [self] { self->resume_now(); };
        if (self->room.post_else_in_room(self->resume_on, back)) return;
        (void)retry_until_memory_returns([&] { asio::post(self->resume_on, back); });
    }
};
}  // namespace detail

// Runs `task` on `on` (a worker's executor) as spawn() starts a task, and resumes the caller with
// its result (or its exception). Everything the start and the way back need is made before the
// caller suspends, where a failed allocation is thrown to the caller (the task then never runs):
// a task that ends while memory is out still reaches its caller. Cancelling the caller cancels the
// task, which ends as it ends on a cancellation; the caller waits for that end.
template <class T>
Task<T> run_on(Task<T> task, Executor on) {
    using Back = detail::RunOnBack<T>;
    auto back = std::make_shared<Back>();
    auto handle = TaskHandle::prepare(std::move(on));
    auto body = [](Task<T> t, std::shared_ptr<Back> b) -> Task<void> {
        try {
            b->value.emplace(co_await std::move(t));
        } catch (...) {
            b->error = std::current_exception();
        }
        Back::arrive(b);
    }(std::move(task), back);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&back, &handle, &body](typename Back::Handler h) noexcept {
            back->resume_on = asio::get_associated_executor(h);
            auto slot = asio::get_associated_cancellation_slot(h);
            back->handler.emplace(std::move(h));
            // Before the start: once started, the task may resume the caller from its worker.
            // Without memory for the slot's handler the task runs on to its end uncancelled.
            if (slot.is_connected()) {
                unless_allocation_fails(
                    [&] {
                        slot.assign([handle](asio::cancellation_type) {
                            unless_allocation_fails([&] { handle.cancel(); }, [] {});
                        });
                    },
                    [] {});
            }
            try {
                handle.start(std::move(body));
            } catch (const std::exception&) {
                back->error = std::current_exception();  // the task never runs: the caller resumes now
                back->resume_now();
                return;
            }
            if (back->arrived.fetch_add(1, std::memory_order_acq_rel) == 1) back->resume_now();
        },
        asio::use_awaitable);
    if (back->error) std::rethrow_exception(back->error);
    co_return std::move(*back->value);
}

// Runs f on the blocking pool and resumes on the caller's executor with its result. Not
// cancellable: the caller waits until f has returned (f may be talking to the bus). A failed
// allocation on the way there or back (or a C++ exception out of f) throws std::bad_alloc (or
// that failure) in the caller, never inside Asio's initiation, whose suspension must not fail; a
// way back that needs memory while there is none waits for it on the pool (whose threads may
// block) rather than leave the caller waiting for ever.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "run_blocking needs a result");
    using Outcome = std::variant<std::monostate, R, std::exception_ptr>;  // monostate: out of memory
    Outcome out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        [](auto handler, F fn) noexcept {
            using H = decltype(handler);
            struct Job {
                std::optional<H> handler;
                std::optional<F> fn;
                Executor ex;
                Outcome out;
            };
            std::shared_ptr<Job> job;
            try {
                job = std::make_shared<Job>();
            } catch (const std::exception&) {
                std::move(handler)(Outcome{});
                return;
            }
            job->ex = asio::get_associated_executor(handler, Executor(io().get_executor()));
            job->handler.emplace(std::move(handler));
            job->fn.emplace(std::move(fn));
            try {
                asio::post(blocking_pool(), [job]() {
                    try {
                        unless_allocation_fails([&] { job->out.template emplace<1>((*job->fn)()); },
                                                [&] { job->out.template emplace<0>(); });
                    } catch (const std::exception&) {
                        job->out.template emplace<2>(std::current_exception());
                    }
                    (void)retry_until_memory_returns(
                        [&] { asio::post(job->ex, [job] { std::move(*job->handler)(std::move(job->out)); }); });
                });
            } catch (const std::exception&) {
                std::move(*job->handler)(Outcome{});
            }
        },
        asio::use_awaitable, std::move(f));
    if (auto* r = std::get_if<1>(&out)) co_return std::move(*r);
    if (auto* e = std::get_if<2>(&out)) std::rethrow_exception(*e);
    throw std::bad_alloc();
}

// Waits for the duration on the current executor (throws operation_aborted when cancelled).
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Throws operation_aborted when the current task has been cancelled.
Task<void> throw_if_cancelled();

}  // namespace wv::runtime
