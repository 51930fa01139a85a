#include "runtime/loop_exec.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>

// The one file that reaches into Asio's detail namespace, which any release may change: the
// in-place start builds by hand what co_spawn builds (awaitable_handler,
// awaitable_thread_entry_point), and a loop's thread enters itself on the call stack through which
// Asio's recycling allocator finds its cache (call_stack, thread_context, thread_info_base).
#include <asio/detail/call_stack.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

#include "runtime/asio_range.hpp"
#include "runtime/out_of_memory.hpp"
#include "utils/diag.hpp"
#include "utils/thread_owned.hpp"

static_assert(ASIO_VERSION >= WV_ASIO_OLDEST && ASIO_VERSION <= WV_ASIO_NEWEST,
              "loop_exec.cpp is checked against Asio 1.22.1 to 1.36.0. On another release, before widening the "
              "range, compare TaskHandle::start and start_here with that release's co_spawn entry point "
              "(asio/impl/co_spawn.hpp), and check that its recycling allocator still finds its cache through "
              "thread_context's call stack (asio/detail/recycling_allocator.hpp)");

namespace wv::runtime {
namespace {
constexpr const char* kDiag = "wv_zelto_sdk::runtime";

// A task that keeps queueing work without ever waiting leaves its caller after this many steps,
// so a call never holds its caller for long.
constexpr size_t kInlineSteps = 256;
// The room a runner starts with for the work that one step queues (a step resumes one coroutine,
// which queues a few continuations before it waits again).
constexpr size_t kStepRoom = 16;
// The most steps a thread's spare work list has room for (a few KB).
constexpr size_t kKeptSteps = 128;

thread_local Runner* tl_runner = nullptr;

SeamCounts g_counts;

// ---- Asio's recycling entry, for a thread that runs Asio's handlers without running an
// io_context (an event loop's): without one, each coroutine frame of a hand call would cost an
// allocation.
using RecyclingEntry = asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>::context;
static_assert(sizeof(RecyclingEntry) <= 3 * sizeof(void*) && alignof(RecyclingEntry) <= alignof(void*),
              "Runner's room for Asio's recycling entry is too small");
// Only the entry's identity matters: no io_context looks for it.
asio::detail::thread_context g_key;

// What a thread's runners leave to the next one, freed when the thread ends: Asio's cache, and
// the work list of the last runner, emptied, with its capacity. A thread without it (no memory
// for it) runs its steps all the same, allocating more.
struct RunnerSpares {
    RunnerSpares() noexcept {}  // Asio's cache only zeroes its slots, though it does not say noexcept
    asio::detail::thread_info_base memory;
    std::vector<Work> list;
};
utils::ThreadOwned<RunnerSpares> g_spares;
}  // namespace

Runner::Runner(TaskLoop* l, uint64_t id, Runner* out) : loop(l), task_id(id), outer(out) {
    if (auto* s = g_spares.get()) {
        spares_ = s;
        ::new (static_cast<void*>(recycling_)) RecyclingEntry(&g_key, s->memory);
        work.swap(s->list);  // a runner inside another one finds none and starts its own
    }
    make_room();
}

Runner::~Runner() {
    auto* s = static_cast<RunnerSpares*>(spares_);
    if (s == nullptr) return;
    work.clear();
    // A list grown by a burst of steps is not kept: the thread would hold it for good.
    if (work.capacity() > s->list.capacity() && work.capacity() <= kKeptSteps) work.swap(s->list);
    std::launder(reinterpret_cast<RecyclingEntry*>(recycling_))->~RecyclingEntry();
}

Runner*& current_runner() { return tl_runner; }

void Runner::make_room() noexcept {
    if (work.capacity() - work.size() >= kStepRoom) return;
    unless_allocation_fails([&] { work.reserve(std::max(work.size() * 2, work.size() + kStepRoom)); }, [] {});
}

bool Runner::run_steps(size_t limit) {
    for (;;) {
        while (auto r = reserved.take()) run_step(r->step);
        if (next >= work.size() || next >= limit) break;
        auto f = std::move(work[next++].step);  // a step may queue more (reallocating)
        run_step(f);
    }
    return next >= work.size();
}

#if WV_STEP_GUARD
void StepOwner::enter() noexcept {
    const auto me = std::this_thread::get_id();
    std::thread::id none{};
    if (owner_.compare_exchange_strong(none, me, std::memory_order_acq_rel)) {
        depth_ = 1;
        return;
    }
    if (none == me) {
        ++depth_;
        return;
    }
    std::fprintf(stderr,
                 "wv_zelto_sdk: two threads entered the steps of task %llu at once; a task's steps must run on "
                 "one thread at a time\n",
                 static_cast<unsigned long long>(task_id_));
    std::fflush(stderr);
    std::abort();
}

void StepOwner::leave() noexcept {
    if (--depth_ == 0) owner_.store(std::thread::id{}, std::memory_order_release);
}
#endif

bool run_after_this_step(const TaskLoop* l, uint64_t id, Step& step, asio::io_context* fallback) {
    Runner* r = runner_of(l, id);
    if (r == nullptr) return false;
    r->work.push_back(Work{std::move(step), fallback});
    return true;
}

bool run_after_this_step(const TaskLoop* l, uint64_t id, ReservedPtr& r) noexcept {
    Runner* runner = runner_of(l, id);
    if (runner == nullptr) return false;
    runner->reserved.push(std::move(r));
    return true;
}

SeamCounts& seam_counts() { return g_counts; }

// C++ exceptions only: a foreign unwind (the interpreter ending this thread) passes by, as in the
// runtime's own threads.
void run_step(Step& f) {
    try {
        f();
    } catch (const std::exception& e) {
        // Without memory for the line the loop goes on all the same.
        try {
            WV_DIAG(diag::Level::Error, kDiag, "runtime handler failed: {}", e.what());
        } catch (const std::exception&) {
        }
    }
}

namespace {

// What every copy of a task's executor refers to: kept behind one pointer, so that the executor
// fits in place inside Asio's type-erased executors (a larger one is allocated each time it is
// wrapped, several times a call).
struct Site {
    Site(asio::io_context* c, uint64_t i, std::shared_ptr<TaskLoop> l) : ctx(c), id(i), loop(std::move(l)) {}
    asio::io_context* ctx;
    uint64_t id;
    // Held by the executor: a task spawned on it may outlive the call and its loop.
    std::shared_ptr<TaskLoop> loop;
#if WV_STEP_GUARD
    mutable StepOwner owner{id};
#endif
};

#if WV_STEP_GUARD
// A step of the task, with the task's owner mark set while it runs.
template <class F>
struct MarkedStep {
    std::shared_ptr<const Site> site;
    F f;
    void operator()() {
        struct Mark {
            StepOwner& o;
            explicit Mark(StepOwner& x) : o(x) { o.enter(); }
            ~Mark() { o.leave(); }
        } mark(site->owner);
        std::move(f)();
    }
};
#endif

class TaskExec {
public:
    TaskExec(std::shared_ptr<const Site> site, bool never) noexcept : site_(std::move(site)), never_(never) {}

    template <class F>
    void execute(F&& f) const {
#if WV_STEP_GUARD
        run(MarkedStep<std::decay_t<F>>{site_, std::forward<F>(f)});
#else
        run(std::forward<F>(f));
#endif
    }
    template <class F>
    void run(F&& f) const {
        const Site& s = *site_;
        Runner* r = runner_of(s.loop.get(), s.id);
        // After a hand-over the loop's tasks' steps stay with their workers until these ran them.
        if (r != nullptr && !(s.loop && s.loop->steps_with_workers())) {
            r->work.push_back(Work{Step(std::forward<F>(f)), s.ctx});
            return;
        }
        if (s.loop) {
            Step step(std::forward<F>(f));
            if (s.loop->push(step, s.ctx)) return;
            // The loop is gone: the worker goes on with it.
            g_counts.worker_steps.fetch_add(1, std::memory_order_relaxed);
            asio::post(*s.ctx, std::move(step));
            return;
        }
        // Asio's type-erased function: it names no executor of its own, so post and dispatch hand
        // it straight to the worker's context instead of through another executor.
        static_assert(std::is_same_v<asio::associated_executor_t<std::decay_t<F>, asio::io_context::executor_type>,
                                     asio::io_context::executor_type>);
        if (never_)
            asio::post(*s.ctx, std::forward<F>(f));
        else
            asio::dispatch(*s.ctx, std::forward<F>(f));
    }
    asio::io_context& query(asio::execution::context_t) const noexcept { return *site_->ctx; }
    static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
        return asio::execution::mapping.thread;
    }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                      : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    TaskExec require(asio::execution::blocking_t::never_t) const noexcept { return {site_, true}; }
    TaskExec require(asio::execution::blocking_t::possibly_t) const noexcept { return {site_, false}; }
    friend bool operator==(const TaskExec& a, const TaskExec& b) noexcept {
        return a.site_ == b.site_ && a.never_ == b.never_;
    }
#if WV_STEP_GUARD
    StepOwner& owner() const noexcept { return site_->owner; }
#endif
    // The task's loop, when this thread runs the loop's steps now: it can watch a descriptor.
    FdWaiter* waiter() const noexcept {
        const Site& s = *site_;
        return s.loop && running_steps_of(s.loop.get(), s.id) ? s.loop.get() : nullptr;
    }

private:
    std::shared_ptr<const Site> site_;
    bool never_;
};

// Kept in place by Asio's type-erased executor (its object storage: a shared pointer and a pointer).
static_assert(sizeof(TaskExec) <= sizeof(std::shared_ptr<void>) + sizeof(void*));

// The bottom of a task started in place: what co_spawn's entry point does, without moving onto
// the executor first (the task starts on it) and without a completion handler to post.
asio::awaitable<asio::detail::awaitable_thread_entry_point, Executor> task_entry(
    Task<void> task, std::shared_ptr<TaskHandle::State> st) {
    std::exception_ptr e;
    try {
        co_await std::move(task);
    } catch (...) {
        e = std::current_exception();
    }
    TaskHandle::ended(*st, e);
}

}  // namespace

FdWaiter* fd_waiter(const Executor& ex) noexcept {
    // This Asio's target<T>() casts without looking at the type: ask first.
    if (!ex || ex.target_type() != typeid(TaskExec)) return nullptr;
    return ex.target<TaskExec>()->waiter();
}

namespace {
// A task's executor is defined here: the rule's home asks through this which worker runs it.
asio::io_context* task_context(const Executor& ex) noexcept {
    if (ex.target_type() != typeid(TaskExec)) return nullptr;
    return &asio::query(*ex.target<TaskExec>(), asio::execution::context);
}
[[maybe_unused]] const bool g_home_learnt_task_context = (learn_worker_context(&task_context), true);
}  // namespace

Executor task_executor(const Executor& on, uint64_t task_id, std::shared_ptr<TaskLoop> loop) {
    const auto* io = worker_of(on);
    if (io == nullptr) return on;
    auto site = std::make_shared<const Site>(&io->context(), task_id, std::move(loop));
    return Executor(TaskExec(std::move(site), false));
}

void TaskHandle::start_here(Task<void> task) const {
    auto st = state_;
    // As co_spawn does, with Asio's own thread of awaitables (co_spawn has no form that runs in
    // place): the handle's signal reaches the task through a state of its own.
    asio::cancellation_state outer(st->signal.slot(), asio::enable_total_cancellation());
    asio::cancellation_state inner(outer.slot());
    auto entry = task_entry(std::move(task), st);
#if WV_STEP_GUARD
    // The first step, run here in place, holds the task's owner mark as every later step does.
    struct Mark {
        StepOwner* o;
        ~Mark() {
            if (o) o->leave();
        }
    } mark{st->executor.target_type() == typeid(TaskExec) ? &st->executor.target<TaskExec>()->owner() : nullptr};
    if (mark.o) mark.o->enter();
#endif
    asio::detail::awaitable_handler<Executor, void>(std::move(entry), st->executor, outer.slot(), inner).launch();
}

void TaskHandle::start(Task<void> task) const {
    auto st = state_;
    // Everything the start needs is allocated here, where a failure is thrown to the caller (the
    // task then never runs): co_spawn moves onto the executor from inside Asio's initiation, where
    // a failed allocation ends the process. The task starts in place once on its executor.
    asio::cancellation_state outer(st->signal.slot(), asio::enable_total_cancellation());
    asio::cancellation_state inner(outer.slot());
    auto entry = task_entry(std::move(task), st);
    asio::post(st->executor, [entry = std::move(entry), st, outer, inner]() mutable {
        asio::detail::awaitable_handler<Executor, void>(std::move(entry), st->executor, outer.slot(), inner).launch();
    });
}

void start_task(Task<void> task, const TaskHandle& handle, uint64_t task_id, TaskLoop* loop, const Executor& on) {
    const auto* io = worker_of(on);
    if (loop) loop->enter_steps();
    Runner runner(loop, task_id, current_runner());
    current_runner() = &runner;
    // On a worker's executor the task's executor is this call's own (task_executor), whose steps
    // this thread runs now: the task starts right here. Otherwise it moves onto its executor.
    if (io != nullptr)
        handle.start_here(std::move(task));
    else
        handle.start(std::move(task));
    runner.run_steps(kInlineSteps);
    current_runner() = runner.outer;
    if (loop) loop->leave_steps();
    // The changes to the loop's watch the task asked for, from this call's own frame.
    if (loop) loop->after_steps();
    // What is left runs later, in order: on the loop's turn, or on the worker (a future's
    // resolution, a step for the loop only, resolves from there through call_soon_threadsafe).
    for (size_t i = runner.next; i < runner.work.size(); ++i) {
        auto& w = runner.work[i];
        if (loop && loop->push(w.step, w.fallback)) continue;
        asio::post(on, std::move(w.step));
    }
}

}  // namespace wv::runtime
