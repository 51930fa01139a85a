#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>


#include <asio/cancellation_state.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>

#include "runtime/detail/suspended_wait.hpp"
#include "runtime/fork.hpp"
#include "utils/diag.hpp"

namespace wv::runtime {
namespace {
constexpr const char* kTarget = "wv_zelto_sdk::runtime";

struct Worker {
    explicit Worker(int concurrency = 1) : ctx(concurrency) {}
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
};

// A thread runs its context until the context is stopped; a handler that throws must not take
// the thread (and the process) down.
//
// No catch-all here, nor anywhere between a thread's entry and a call into Python: CPython
// 3.10-3.13 end a thread that wants the interpreter lock during finalisation with pthread_exit,
// a foreign unwind that a catch-all would catch. Ending such a handler aborts the process, and
// rethrowing works with libstdc++ only (libc++abi restarts the unwind as a new exception, finds
// no handler and terminates). Only C++ exceptions are caught: a foreign unwind passes by.
void run_context(asio::io_context* ctx) {
    for (;;) {
        try {
            ctx->run();
            return;
        } catch (const std::exception& e) {
            // Without memory for the line the thread goes on all the same.
            try {
                WV_DIAG(diag::Level::Error, kTarget, "runtime handler failed: {}", e.what());
            } catch (const std::exception&) {
            }
        }
    }
}

struct Runtime {
    std::vector<std::unique_ptr<Worker>> workers;
    Worker blocking{static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u))};
    std::atomic<unsigned> next{0};

    std::vector<std::thread> threads;
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> exited;  // per thread, under m
    std::once_flag shutdown_once;

    Runtime() {
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        unsigned n = std::clamp(hw, 2u, 4u);
        unsigned pool = std::clamp(hw, 2u, 8u);
        for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
        std::vector<asio::io_context*> ctxs;
        for (auto& w : workers) ctxs.push_back(&w->ctx);
        for (unsigned i = 0; i < pool; ++i) ctxs.push_back(&blocking.ctx);
        exited.assign(ctxs.size(), false);
        // Room first: a thread that started is never lost to a vector that could not grow.
        threads.reserve(ctxs.size());
        try {
            for (size_t i = 0; i < ctxs.size(); ++i) {
                threads.emplace_back([this, ctx = ctxs[i], i] {
                    run_context(ctx);
                    std::lock_guard lk(m);
                    exited[i] = true;
                    cv.notify_all();
                });
            }
        } catch (const std::exception& e) {
            // A thread that could not start (no memory, no thread): the runtime is not built, and
            // those that started end here, so that the next call can build it whole.
            for (auto& w : workers) w->ctx.stop();
            blocking.ctx.stop();
            for (auto& t : threads) t.join();
            // The caller is told what could not start, not only the system's word for it.
            if (const auto* se = dynamic_cast<const std::system_error*>(&e))
                throw std::system_error(se->code(), "the module's runtime could not start its threads");
            throw;
        }
    }

    void stop(std::chrono::steady_clock::time_point deadline) {
        for (auto& w : workers) w->ctx.stop();
        blocking.ctx.stop();
        std::unique_lock lk(m);
        cv.wait_until(lk, deadline, [this] { return std::all_of(exited.begin(), exited.end(), [](bool e) { return e; }); });
        for (size_t i = 0; i < threads.size(); ++i) {
            try {
                if (exited[i])
                    threads[i].join();
                else
                    threads[i].detach();  // still inside a call into the host application
            } catch (const std::system_error&) {
            }
        }
    }
};

// The runtime of this process and whether it was stopped. A child of fork() starts with a new
// one: the parent's runtime is left as it is there (its threads do not exist in the child).
struct Process {
    std::mutex made;
    std::atomic<Runtime*> runtime{nullptr};
    std::atomic<bool> stopped{false};
};
PerProcess<Process> g_process;

// Never destroyed: shutdown() stops its threads, and the objects stay valid for a thread that
// was left running.
Runtime& rt() {
    Process& p = g_process.get();
    if (Runtime* r = p.runtime.load(std::memory_order_acquire)) [[likely]]
        return *r;
    // A runtime that could not be built throws out of here and leaves nothing stored: the next
    // call tries again. Under a mutex, not std::call_once: the module carries its own unwinder
    // (static libgcc), which cannot pass an exception through glibc's pthread_once frame and
    // ends the process there instead.
    std::lock_guard lk(p.made);
    if (Runtime* r = p.runtime.load(std::memory_order_acquire)) return *r;
    auto* created = new Runtime();
    p.runtime.store(created, std::memory_order_seq_cst);
    // Built while shutdown() ran: it found nothing to stop, so stop this one here.
    if (p.stopped.load(std::memory_order_seq_cst))
        std::call_once(created->shutdown_once,
                       [created] { created->stop(std::chrono::steady_clock::now() + std::chrono::seconds(2)); });
    return *created;
}
}  // namespace

namespace detail {
asio::any_io_executor default_executor() { return rt().workers.front()->ctx.get_executor(); }
}  // namespace detail

asio::io_context& io() { return rt().workers.front()->ctx; }

asio::io_context& blocking_pool() { return rt().blocking.ctx; }

void shutdown(std::chrono::steady_clock::time_point deadline) {
    Process& p = g_process.get();
    p.stopped.store(true, std::memory_order_seq_cst);
    Runtime* r = p.runtime.load(std::memory_order_seq_cst);
    if (r == nullptr) return;  // never started in this process: nothing runs
    std::call_once(r->shutdown_once, [r, deadline] { r->stop(deadline); });
}

bool stopped() { return g_process.get().stopped.load(std::memory_order_seq_cst); }

namespace {
// The rule's home asks through this whether retrying still makes sense; it includes nothing of
// the runtime.
[[maybe_unused]] const bool g_home_learnt_stopped = (learn_runtime_stopped(&stopped), true);
}  // namespace

unsigned worker_count() { return static_cast<unsigned>(rt().workers.size()); }

const asio::io_context::executor_type* worker_of(const Executor& ex) noexcept {
    if (!ex || ex.target_type() != typeid(asio::io_context::executor_type)) return nullptr;
    return ex.target<asio::io_context::executor_type>();
}

Executor next_worker() {
    auto& r = rt();
    unsigned i = r.next.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(r.workers.size());
    return r.workers[i]->ctx.get_executor();
}

void TaskHandle::cancel() const {
    // A task of the parent process: its executor has no thread here, and may be locked for good.
    if (!state_ || state_->generation != fork_generation() || state_->cancelled.exchange(true)) return;
    auto s = state_;
    asio::post(s->executor, [s] { s->signal.emit(asio::cancellation_type::terminal); });
}

TaskHandle spawn(Task<void> task) { return spawn(std::move(task), next_worker()); }

TaskHandle TaskHandle::prepare(Executor on) {
    auto st = std::make_shared<State>();
    st->executor = std::move(on);
    st->generation = fork_generation();
    return TaskHandle(std::move(st));
}

void TaskHandle::ended(State& st, const std::exception_ptr& e) noexcept {
    st.finished = true;
    // How it ended, for the Debug line: its exception, if any (a cancellation says nothing). It
    // is the top of the task's thread: nothing leaves it, not even the line's failed allocation.
    // Looked at only for the line: a rethrow allocates too.
    if (!e || !diag::enabled(diag::Level::Debug)) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& se) {
        if (se.code() != asio::error::operation_aborted)
            unless_allocation_fails([&] { WV_DIAG(diag::Level::Debug, kTarget, "task ended: {}", se.what()); }, [] {});
    } catch (const std::exception& ex) {
        unless_allocation_fails([&] { WV_DIAG(diag::Level::Debug, kTarget, "task ended: {}", ex.what()); }, [] {});
    } catch (...) {
    }
}

TaskHandle spawn(Task<void> task, Executor on) {
    auto h = TaskHandle::prepare(std::move(on));
    h.start(std::move(task));
    return h;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    // The timer on the worker's own context: its end reaches await_end's hand-over there, which
    // takes it to the task however short memory is (through the task's executor, Asio would
    // allocate to hand it over, and lose it where that fails).
    const Executor ex = co_await asio::this_coro::executor;
    asio::io_context* ctx = worker_context(ex);
    asio::steady_timer t = ctx != nullptr ? asio::steady_timer(*ctx, d) : asio::steady_timer(ex, d);
    const WaitEnd end = co_await await_end([&t](auto wake) { t.async_wait(std::move(wake)); });
    throw_if_failed(end.ec);
}

Task<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

}  // namespace wv::runtime
