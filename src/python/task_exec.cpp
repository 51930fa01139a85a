#include "python/task_exec.hpp"

#include <typeinfo>
#include <utility>

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "runtime/ready.hpp"

namespace wv::python::bridge {
namespace {

// A task that keeps queueing work without ever waiting leaves its caller after this many steps,
// so a call never holds its caller for long.
constexpr size_t kInlineSteps = 256;

class TaskExec {
public:
    TaskExec(asio::io_context* ctx, uint64_t id, bool never, std::shared_ptr<LoopQueue> q) noexcept
        : ctx_(ctx), id_(id), never_(never), q_(std::move(q)) {}

    template <class F>
    void execute(F&& f) const {
        if (Runner* r = current_runner(); r != nullptr && r->serves(q_.get(), id_)) {
            r->work.push_back(Work{Step(std::forward<F>(f)), ctx_});
            return;
        }
        if (q_) {
            Step step(std::forward<F>(f));
            if (q_->push(step, ctx_)) return;
            asio::post(*ctx_, std::move(step));  // the loop is gone: the worker goes on with it
            return;
        }
        if (never_)
            asio::execution::execute(asio::require(ctx_->get_executor(), asio::execution::blocking.never),
                                     std::forward<F>(f));
        else
            asio::execution::execute(ctx_->get_executor(), std::forward<F>(f));
    }
    asio::io_context& query(asio::execution::context_t) const noexcept { return *ctx_; }
    static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
        return asio::execution::mapping.thread;
    }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                      : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    TaskExec require(asio::execution::blocking_t::never_t) const noexcept { return {ctx_, id_, true, q_}; }
    TaskExec require(asio::execution::blocking_t::possibly_t) const noexcept { return {ctx_, id_, false, q_}; }
    friend bool operator==(const TaskExec& a, const TaskExec& b) noexcept {
        return a.ctx_ == b.ctx_ && a.id_ == b.id_ && a.never_ == b.never_ && a.q_ == b.q_;
    }
    // The loop's queue, when this thread runs the loop's steps now: it can watch a descriptor.
    wv::runtime::FdWaiter* waiter() const noexcept {
        return q_ && running_steps_of(q_.get(), id_) ? q_.get() : nullptr;
    }

private:
    asio::io_context* ctx_;
    uint64_t id_;
    bool never_;
    // Held by the executor: a task spawned on it may outlive the call and its loop.
    std::shared_ptr<LoopQueue> q_;
};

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
    return wv::runtime::Executor(TaskExec(&io->context(), task_id, false, std::move(loop)));
}

void start_task(wv::runtime::Task<void> task, const wv::runtime::TaskHandle& handle, uint64_t task_id,
                const std::shared_ptr<LoopQueue>& loop, const wv::runtime::Executor& on) {
    Runner runner{loop.get(), task_id, {}, 0, current_runner()};
    runner.work.reserve(8);
    current_runner() = &runner;
    handle.start(std::move(task));
    while (runner.next < runner.work.size() && runner.next < kInlineSteps) {
        auto f = std::move(runner.work[runner.next++].step);  // a step may queue more (reallocating)
        run_step(f);
    }
    current_runner() = runner.outer;
    // What is left runs later, in order: on the loop's turn, or on the worker.
    const auto* io = wv::runtime::worker_of(on);
    asio::io_context* worker = io != nullptr ? &io->context() : nullptr;
    for (size_t i = runner.next; i < runner.work.size(); ++i) {
        auto& w = runner.work[i];
        if (loop && loop->push(w.step, w.fallback != nullptr ? w.fallback : worker)) continue;
        asio::post(on, std::move(w.step));
    }
}

}  // namespace wv::python::bridge
