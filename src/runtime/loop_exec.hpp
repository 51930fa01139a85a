#pragma once
// Running a task's steps on an event loop's thread. A hand call's task is started inside the
// call, on the caller's thread (an event loop's), and runs there until it waits for something
// outside. Its later steps run on that loop's thread too, through the loop's scheduler (a
// `TaskLoop`: loop_scheduler.hpp, over the selector that the Python face provides): a reply the
// task waits for wakes the loop, which reads it and resolves the call in the same turn. Its I/O
// objects (timers, the port) belong to the worker `on`, whose reactor serves the waits that the
// loop does not watch itself. A loop that has not taken a step for kHandOverAfter (busy, or idle
// between runs) hands its tasks' steps and waits over to their workers: they run there until the
// loop turns again and the workers have run every step handed to them. A loop without a
// scheduler, or one that has gone, leaves the task's steps to the worker.
//
// Everything here that reaches into Asio's detail namespace (the in-place start, the recycling
// entry of a loop's thread) is in loop_exec.cpp, with the range of releases it was checked against.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "runtime/ready.hpp"
#include "runtime/runtime.hpp"

namespace wv::runtime {

// One piece of work: a move-only callable (Asio's handlers cannot be copied; not every standard
// library has std::move_only_function yet). A small one, such as the type-erased function Asio
// posts, is kept in place: a hand call queues several steps, and each would cost an allocation.
class Step {
public:
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, Step>)
    explicit Step(F&& f) {
        using D = std::decay_t<F>;
        if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<D>) {
            ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
            ops_ = &kInlineOps<D>;
        } else {
            *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
            ops_ = &kHeapOps<D>;
        }
    }
    Step(Step&& o) noexcept : ops_(o.ops_) {
        if (ops_ != nullptr) ops_->move(buf_, o.buf_);
        o.ops_ = nullptr;
    }
    Step& operator=(Step&& o) noexcept {
        if (this != &o) {
            reset();
            ops_ = o.ops_;
            if (ops_ != nullptr) ops_->move(buf_, o.buf_);
            o.ops_ = nullptr;
        }
        return *this;
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() { reset(); }
    void operator()() { ops_->call(buf_); }

private:
    static constexpr size_t kInline = 32;
    struct Ops {
        void (*call)(void*);
        void (*move)(void* to, void* from) noexcept;  // leaves `from` destroyed
        void (*destroy)(void*) noexcept;
    };
    template <class D>
    static constexpr Ops kInlineOps{
        [](void* p) { (*static_cast<D*>(p))(); },
        [](void* to, void* from) noexcept {
            ::new (to) D(std::move(*static_cast<D*>(from)));
            static_cast<D*>(from)->~D();
        },
        [](void* p) noexcept { static_cast<D*>(p)->~D(); },
    };
    template <class D>
    static constexpr Ops kHeapOps{
        [](void* p) { (**static_cast<D**>(p))(); },
        [](void* to, void* from) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
        [](void* p) noexcept { delete *static_cast<D**>(p); },
    };
    void reset() noexcept {
        if (ops_ != nullptr) ops_->destroy(buf_);
        ops_ = nullptr;
    }

    alignas(std::max_align_t) unsigned char buf_[kInline];
    const Ops* ops_ = nullptr;
};

// A step and the worker that runs it when the loop that was to run it cannot (nullptr: a step for
// the loop only, such as resolving a future).
struct Work {
    Step step;
    asio::io_context* fallback = nullptr;
    std::chrono::steady_clock::time_point since{};  // when another thread queued it
};

// A step whose room is taken before it is needed (when a call starts, where a failed allocation
// ends only that call): queueing it later allocates nothing, so a call's last step, the one that
// resolves its future, is queued even when memory has run out by then.
struct Reserved {
    Step step{[] {}};
    Reserved* next = nullptr;
};
using ReservedPtr = std::unique_ptr<Reserved>;

// Reserved steps in order; owns them until they are taken.
class ReservedQueue {
public:
    ReservedQueue() = default;
    ReservedQueue(const ReservedQueue&) = delete;
    ReservedQueue& operator=(const ReservedQueue&) = delete;
    ~ReservedQueue() {
        while (take()) {
        }
    }
    bool empty() const noexcept { return head_ == nullptr; }
    void push(ReservedPtr r) noexcept {
        Reserved* p = r.release();
        p->next = nullptr;
        (tail_ != nullptr ? tail_->next : head_) = p;
        tail_ = p;
    }
    ReservedPtr take() noexcept {
        Reserved* p = head_;
        if (p == nullptr) return nullptr;
        head_ = p->next;
        if (head_ == nullptr) tail_ = nullptr;
        return ReservedPtr(p);
    }
    void append(ReservedQueue& o) noexcept {
        while (auto r = o.take()) push(std::move(r));
    }

private:
    Reserved* head_ = nullptr;
    Reserved* tail_ = nullptr;
};

// An event loop that runs its tasks' steps on its own thread and watches the descriptors they
// wait for in its own selector.
class TaskLoop : public FdWaiter {
public:
    // Queues work for the loop's thread, waking it when it sleeps. `fallback`: the worker that
    // runs the step instead once the loop is gone or handed its work over (nullptr: a step for
    // the loop only, dropped once the loop is gone). False when the step is not taken; `step` is
    // left as it was.
    virtual bool push(Step& step, asio::io_context* fallback) = 0;
    // Queues a reserved step for the loop only, waking it when it sleeps; allocates nothing.
    // False once the loop is gone; `r` is left as it was.
    virtual bool push_reserved(ReservedPtr& r) noexcept = 0;
    // From the top frame of a call that ran steps on the loop's thread, after them: makes the
    // changes to the loop's watch that the steps asked for.
    virtual void after_steps() = 0;
    // Whether the loop's tasks' steps are with their workers now (handed over, not all run yet):
    // a step queued from the loop's own thread then goes through push() too.
    virtual bool steps_with_workers() const noexcept = 0;
    // Around the steps that a call starting a task runs on the loop's thread outside the loop's
    // turn: the loop hands nothing over meanwhile.
    virtual void enter_steps() noexcept = 0;
    virtual void leave_steps() noexcept = 0;

protected:
    ~TaskLoop() = default;
};

// The steps that this thread runs right now, in order: those of every task of `loop` (inside the
// loop's reader, or inside a call that starts a task), or, for a loop without a scheduler, those of
// the one task `task_id` that a call is starting. Work queued for them while they run is appended
// here and run in turn, with no wake-up. While one runs, the coroutine frames and handlers of the
// steps recycle their memory as on a worker's thread.
struct Runner {
    // Its work list is one a finished runner of this thread left (each call starts one).
    Runner(TaskLoop* l, uint64_t id, Runner* out);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    TaskLoop* loop = nullptr;
    uint64_t task_id = 0;
    std::vector<Work> work;
    size_t next = 0;
    // Reserved steps queued while the steps run: each runs right after the step that queued it.
    ReservedQueue reserved;
    Runner* outer = nullptr;

    bool serves(const TaskLoop* l, uint64_t id) const { return l != nullptr ? loop == l : task_id == id; }
    // Runs the queued steps in order, those they queue meanwhile too, until none is left or
    // `limit` steps of the list have run; true when none is left.
    bool run_steps(size_t limit);
    // Makes room in the work list for the steps that the first step queues: that step runs in
    // place inside the call that starts the task, and queues them from inside Asio's noexcept
    // initiations, where growing the list could not fail safely. Without memory for the room the
    // step runs all the same.
    void make_room() noexcept;

private:
    // This thread's spares, when it has them, and then Asio's recycling entry for the thread
    // (their types are Asio's detail: see loop_exec.cpp).
    void* spares_ = nullptr;
    alignas(void*) unsigned char recycling_[3 * sizeof(void*)];
};
Runner*& current_runner();
// Runs one step; a C++ exception it throws is logged, never passed on.
void run_step(Step& f);
// The runner of this thread when it is running the steps of `l`'s loop (or, with no loop, of
// task `id`) now, else nullptr. Every question of that kind is asked here.
inline Runner* runner_of(const TaskLoop* l, uint64_t id) {
    Runner* r = current_runner();
    return r != nullptr && r->serves(l, id) ? r : nullptr;
}
inline bool running_steps_of(const TaskLoop* l, uint64_t id) { return runner_of(l, id) != nullptr; }
// When this thread runs the steps of `l`'s loop (or of task `id`) now: queues `step` to run
// after the current one, from the runner's own frame, and true. Else false, `step` left as it was.
bool run_after_this_step(const TaskLoop* l, uint64_t id, Step& step, asio::io_context* fallback);
// The same with a reserved step: allocates nothing.
bool run_after_this_step(const TaskLoop* l, uint64_t id, ReservedPtr& r) noexcept;

// Sanitizer builds check the rule that a task's steps run on one thread at a time.
#if defined(WV_SANITIZE) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WV_STEP_GUARD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WV_STEP_GUARD 1
#endif
#endif
#ifndef WV_STEP_GUARD
#define WV_STEP_GUARD 0
#endif

#if WV_STEP_GUARD
// The owner mark of one task's steps: set while one of them runs (steps may nest on one thread).
// A second thread that enters a step of the task meanwhile aborts the process with a message.
class StepOwner {
public:
    explicit StepOwner(uint64_t task_id) : task_id_(task_id) {}
    void enter() noexcept;
    void leave() noexcept;

private:
    const uint64_t task_id_;
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;  // the owner's only
};
#endif

// Counts of what moves a call off its loop's thread (read by a test-only function).
struct SeamCounts {
    std::atomic<uint64_t> pushes{0};        // work queued to a loop outside its turn (another thread's)
    std::atomic<uint64_t> wakes{0};         // a loop woken through its eventfd
    std::atomic<uint64_t> worker_steps{0};  // a task's steps that a worker ran instead of its loop
};
SeamCounts& seam_counts();

// The waiter of the thread that runs a step of the task with executor `ex` right now: the event
// loop whose thread runs it (an executor of task_executor), else nullptr.
FdWaiter* fd_waiter(const Executor& ex) noexcept;

// The executor of the task `task_id` that belongs to the worker `on`, awaited by `loop` (null: a
// loop that is served without a scheduler). fd_waiter() of it is `loop` while this thread runs the
// loop's steps.
Executor task_executor(const Executor& on, uint64_t task_id, std::shared_ptr<TaskLoop> loop);
// Starts the task on the caller's thread and runs it there until it waits for something outside
// (what is left after a bounded number of steps goes to the loop's scheduler, or to `on`). A task
// that finishes meanwhile has resolved its future before this returns.
void start_task(Task<void> task, const TaskHandle& handle, uint64_t task_id, TaskLoop* loop, const Executor& on);

}  // namespace wv::runtime
