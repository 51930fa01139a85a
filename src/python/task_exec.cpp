#include "python/task_exec.hpp"

#include <type_traits>
#include <typeinfo>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "runtime/ready.hpp"

namespace wv::python::bridge {
namespace {

// A task that keeps queueing work without ever waiting leaves its caller after this many steps,
// so a call never holds its caller for long.
constexpr size_t kInlineSteps = 256;

// What every copy of a task's executor refers to: kept behind one pointer, so that the executor
// fits in place inside Asio's type-erased executors (a larger one is allocated each time it is
// wrapped, several times a call).
struct Site {
    asio::io_context* ctx;
    uint64_t id;
    // Held by the executor: a task spawned on it may outlive the call and its loop.
    std::shared_ptr<LoopQueue> q;
};

class TaskExec {
public:
    TaskExec(std::shared_ptr<const Site> site, bool never) noexcept : site_(std::move(site)), never_(never) {}

    template <class F>
    void execute(F&& f) const {
        const Site& s = *site_;
        if (Runner* r = current_runner(); r != nullptr && r->serves(s.q.get(), s.id)) {
            r->work.push_back(Work{Step(std::forward<F>(f)), s.ctx});
            return;
        }
        if (s.q) {
            Step step(std::forward<F>(f));
            if (s.q->push(step, s.ctx)) return;
            // The loop is gone, or handed its tasks over: the worker goes on with it.
            seam_counts().worker_steps.fetch_add(1, std::memory_order_relaxed);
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
    // The loop's queue, when this thread runs the loop's steps now: it can watch a descriptor.
    wv::runtime::FdWaiter* waiter() const noexcept {
        const Site& s = *site_;
        return s.q && running_steps_of(s.q.get(), s.id) ? s.q.get() : nullptr;
    }

private:
    std::shared_ptr<const Site> site_;
    bool never_;
};

// Kept in place by Asio's type-erased executor (its object storage: a shared pointer and a pointer).
static_assert(sizeof(TaskExec) <= sizeof(std::shared_ptr<void>) + sizeof(void*));

wv::runtime::FdWaiter* waiter_of(const wv::runtime::Executor& ex) noexcept {
    // This Asio's target<T>() casts without looking at the type: ask first.
    if (!ex || ex.target_type() != typeid(TaskExec)) return nullptr;
    return ex.target<TaskExec>()->waiter();
}

}  // namespace

wv::runtime::Executor task_executor(const wv::runtime::Executor& on, uint64_t task_id,
                                    std::shared_ptr<LoopQueue> loop) {
    const auto* io = wv::runtime::worker_of(on);
    if (io == nullptr) return on;
    static const bool installed = (wv::runtime::set_fd_waiter_lookup(&waiter_of), true);
    (void)installed;
    auto site = std::make_shared<const Site>(Site{&io->context(), task_id, std::move(loop)});
    return wv::runtime::Executor(TaskExec(std::move(site), false));
}

void start_task(wv::runtime::Task<void> task, const wv::runtime::TaskHandle& handle, uint64_t task_id,
                const std::shared_ptr<LoopQueue>& loop, const wv::runtime::Executor& on) {
    const auto* io = wv::runtime::worker_of(on);
    Runner runner(loop.get(), task_id, current_runner());
    current_runner() = &runner;
    // On a worker's executor the task's executor is this call's own (task_executor), whose steps
    // this thread runs now: the task starts right here. Otherwise it moves onto its executor.
    if (io != nullptr)
        handle.start_here(std::move(task));
    else
        handle.start(std::move(task));
    while (runner.next < runner.work.size() && runner.next < kInlineSteps) {
        auto f = std::move(runner.work[runner.next++].step);  // a step may queue more (reallocating)
        run_step(f);
    }
    current_runner() = runner.outer;
    // The selector's changes the task asked for, from this call's own frame.
    if (loop) loop->apply_readers();
    // What is left runs later, in order: on the loop's turn, or on the worker (a future's
    // resolution, a step for the loop only, resolves from there through the loop's own queue).
    for (size_t i = runner.next; i < runner.work.size(); ++i) {
        auto& w = runner.work[i];
        if (loop && loop->push(w.step, w.fallback)) continue;
        asio::post(on, std::move(w.step));
    }
}

}  // namespace wv::python::bridge
