#pragma once
// The scheduler of one event loop's tasks: the steps other threads queue for the loop's thread,
// the loop's turn that runs them, the hand-over of a loop's steps to their workers when the loop
// does not take them, the waits for descriptors that the loop's selector watches, and the let-go
// of a port being closed. The event loop itself is reached through a small selector interface
// (LoopSelector): wake the loop, watch and unwatch a descriptor; the loop calls back with
// run_ready() or port_ready(fd), on its own thread.
//
// The rule: a task's steps never run on two threads at once. A step of a task runs on its loop's
// thread, or on its worker once the loop has handed the task's steps over (the loop busy or idle
// for kHandOverAfter, or gone); after a hand-over the loop's tasks' steps stay with the workers
// until they have run every one handed to them, and only then come back to the loop's thread.
// Each worker is one thread, so the steps it is handed run one after another. In the sanitizer
// build each task carries an owner mark, set while one of its steps runs: a second thread that
// enters a step of the same task aborts the process with a message (loop_exec.cpp).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/fork.hpp"
#include "runtime/loop_exec.hpp"

namespace wv::runtime {

// The event loop's side, which the loop's owner (the Python face) implements and hands to the
// loop's scheduler.
class LoopSelector {
public:
    // Any thread: the loop is to call LoopScheduler::run_ready() on its thread soon.
    virtual void wake() noexcept = 0;
    // On the loop's thread, outside every step: watch `fd` for input and call
    // LoopScheduler::port_ready(fd) when it is readable; false when the loop cannot.
    virtual bool watch(int fd) = 0;
    // On the loop's thread, outside every step: stop watching `fd`.
    virtual void unwatch(int fd) = 0;

protected:
    ~LoopSelector() = default;
};

class LoopScheduler final : public TaskLoop, public std::enable_shared_from_this<LoopScheduler> {
public:
    // Keeps `selector` for as long as it lives: any thread may wake the loop until then.
    explicit LoopScheduler(std::shared_ptr<LoopSelector> selector);
    ~LoopScheduler();
    LoopScheduler(const LoopScheduler&) = delete;
    LoopScheduler& operator=(const LoopScheduler&) = delete;

    // Hands its tasks' steps over to their workers when it has not taken one for a short while;
    // a finished call's result (a step for the loop only) is dropped once the loop is gone.
    bool push(Step& step, asio::io_context* fallback) override;
    bool push_reserved(ReservedPtr& r) noexcept override;
    // On the loop's thread, from the top frame of a call that ran steps there (never under a
    // step): makes the changes of the selector's watch that the tasks asked for meanwhile (watch
    // for a port armed, unwatch for a port let go).
    void after_steps() override;
    bool arm(int fd, uint64_t source, WatchedFile& file) noexcept override;
    void let_go(int fd, uint64_t source, FdHold hold) noexcept override;
    void wait_readable(int fd, std::unique_ptr<Done> done, asio::cancellation_slot slot) override;
    void cancel_wait(int fd) noexcept override;
    void hand_over() noexcept override;
    bool steps_with_workers() const noexcept override;
    void enter_steps() noexcept override;
    void leave_steps() noexcept override;

    // The loop calls back, on its thread: the work queued for it (after a wake), or the wait for
    // the port `fd` and what follows from it (the port was readable).
    void run_ready();
    void port_ready(int fd);
    // The loop's selector is gone: no more work is taken. Queued steps go to their workers (or
    // are dropped), then waits end as cancelled, in that order on each worker. On the loop's
    // thread, or once it runs no more.
    void close();

    // Made by the parent of this process (fork()): never run, never changed.
    bool inherited() const { return generation_ != fork_generation(); }
    // The waits that the loop's selector serves now.
    size_t open_waits();

private:
    struct Wait {
        int fd;
        std::unique_ptr<Done> done;
    };
    // A port the loop's selector watches, or is to watch, for us.
    struct Port {
        enum class State { Asked, Watched, Refused, Stale };
        int fd;
        uint64_t source;  // the open file it is
        State state;
        FdHold hold = {};  // a stale entry's descriptor, closed once the selector let go of it
    };
    struct LetGo {
        int fd;
        uint64_t source;
        FdHold hold;
    };
    // Takes the wait for `fd` out of the list (m_ not held).
    std::unique_ptr<Done> take_wait(int fd);
    void wake();
    // One turn on the loop's thread: the wait for the port `port_fd` (none: -1), then the queue.
    void turn(int port_fd);
    // The loop's selector stops watching the port `fd` (top frame).
    void forget_port(int fd);
    // The selector stopped watching `fd` (or is gone); false when it could not for want of memory.
    bool unwatched(int fd);
    // Steps with a worker that wait in the queue are handed over once the loop has not taken them
    // for a while (m_ held; `fallback` the worker whose timer watches).
    void arm_stale_timer(asio::io_context* fallback, std::chrono::steady_clock::time_point first) noexcept;
    void on_stale_timer();
    struct Handed;
    void worker_step_done() noexcept;

    const std::shared_ptr<LoopSelector> selector_;
    // A child of fork() shares the parent's selector: it never reads or changes it.
    const uint64_t generation_ = fork_generation();
    std::mutex m_;
    std::vector<Work> items_;    // guarded by m_
    ReservedQueue reserved_;     // guarded by m_: steps for the loop only, run at its turn first
    std::vector<Wait> waits_;    // guarded by m_
    bool closed_ = false;        // guarded by m_
    bool running_ = false;       // guarded by m_: the loop's thread is running steps; no wake-up needed
    bool handed_over_ = false;   // guarded by m_: steps with a worker go there until the loop runs again
    size_t on_workers_ = 0;      // guarded by m_: steps handed to workers that have not run yet
    unsigned inline_runs_ = 0;   // guarded by m_: calls running steps on the loop's thread outside a turn
    std::atomic<bool> with_workers_{false};  // handed_over_ || on_workers_ > 0, written under m_
    std::vector<LetGo> let_go_;  // guarded by m_: ports being closed, to be dropped from the selector
    std::atomic<bool> let_go_asked_{false};
    // The timer that hands steps over when the loop does not take them (guarded by m_).
    std::unique_ptr<asio::steady_timer> stale_timer_;
    bool stale_pending_ = false;
    // The ports the loop's selector watches for us (loop's thread only).
    std::vector<Port> ports_;
    bool ports_asked_ = false;     // loop's thread only: ports_ has entries Asked or Stale
    bool selector_gone_ = false;   // loop's thread only: close() ran
};

}  // namespace wv::runtime
