#pragma once
// One event loop's queue: the work that other threads hand to the loop's thread (a task's next
// step, a finished call's result), and the descriptors that tasks running on the loop wait for.
// The loop's own selector watches them (add_reader): an eventfd, which other threads write when
// they queue work, and each port that a task of the loop waits for, from its first wait on for as
// long as the loop's tasks keep using it. The reader then runs, on the loop's thread with the
// interpreter lock held, what became ready: so a reply wakes exactly the thread that finishes the
// call, as directly as a plain asyncio client's reader is woken.
//
// Every call into Python that the queue makes for its tasks (add_reader, remove_reader, a future's
// resolution) is made from the top frame of the module's code on the loop's thread (the reader
// call, or the call that starts a task), never under a task's coroutine frame: the interpreter
// may end the thread inside such a call at exit, and a KeyboardInterrupt raised there must reach
// the program.
#include <chrono>
#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "python/py/python.hpp"
#include "runtime/fork.hpp"
#include "runtime/loop_exec.hpp"

namespace wv::python::bridge {

// What the module's own calls into Python on a loop's thread met of a KeyboardInterrupt or a
// SystemExit: kept until the top frame of the module's code there (the loop's reader call, a
// call that starts a task), which hands it on to the loop or the caller. Interpreter lock held.
// With a Python error set: true when it is one of those, now kept (the error cleared); false with
// the error left as it was.
bool keep_if_exit_request();
// Sets the kept exception as the Python error; false when none was kept.
bool raise_kept();

class LoopQueue final : public wv::runtime::TaskLoop, public std::enable_shared_from_this<LoopQueue> {
public:
    explicit LoopQueue(int event_fd);
    ~LoopQueue();
    LoopQueue(const LoopQueue&) = delete;
    LoopQueue& operator=(const LoopQueue&) = delete;

    // Hands its tasks' steps over to their workers when it has not taken one for a short while;
    // a finished call's result (a step for the loop only) is dropped once the loop is gone.
    bool push(wv::runtime::Step& step, asio::io_context* fallback) override;

    // On the loop's thread, interpreter lock held: runs the work queued for the loop (the eventfd
    // was readable), or the wait for the port `fd` and what follows from it (the port was).
    void run_ready();
    void port_ready(int fd);
    // The loop's selector dropped our reader: no more work is taken. Waits end as cancelled, and
    // queued steps go to their workers (or are dropped).
    void close();

    // On the loop's thread, interpreter lock held, from the top frame of the module's code there
    // (never under a task's step): makes the changes of the selector's watch that the tasks asked
    // for meanwhile (add_reader for a port armed, remove_reader for a port let go).
    void after_steps() override;

    bool arm(int fd, uint64_t source, wv::runtime::WatchedFile& file) noexcept override;
    void let_go(int fd, uint64_t source, wv::runtime::FdHold hold) noexcept override;
    void wait_readable(int fd, std::unique_ptr<Done> done, asio::cancellation_slot slot) override;
    void cancel_wait(int fd) noexcept override;
    void hand_over() noexcept override;

    int event_fd() const { return efd_; }
    bool inherited() const { return generation_ != wv::runtime::fork_generation(); }

    // With the interpreter lock held only:
    PyObject* loop_ref = nullptr;  // weak reference to the loop
    bool usable = true;            // false: the loop cannot watch a descriptor; never retried
    PyObject* reader = nullptr;    // the reader the loop's selector holds (borrowed; null once closed)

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
    };
    struct LetGo {
        int fd;
        uint64_t source;
        wv::runtime::FdHold hold;
    };
    // Takes the wait for `fd` out of the list (m_ not held).
    std::unique_ptr<Done> take_wait(int fd);
    void wake();
    // One turn on the loop's thread: the wait for the port `port_fd` (none: -1), then the queue.
    void turn(int port_fd);
    // The loop's selector stops watching the port `fd` (interpreter lock held, top frame).
    void forget_port(int fd);
    // loop.add_reader / loop.remove_reader for a port (interpreter lock held, top frame).
    bool call_reader(bool add, int fd);
    // Steps with a worker that wait in the queue are handed over once the loop has not taken them
    // for a while (m_ held; `fallback` the worker whose timer watches).
    void watch_stale(asio::io_context* fallback, std::chrono::steady_clock::time_point first);
    void on_stale_timer();

    int efd_;
    // A child of fork() shares the eventfd with the parent: it never reads or
    // changes them.
    const uint64_t generation_ = wv::runtime::fork_generation();
    std::mutex m_;
    std::vector<wv::runtime::Work> items_;  // guarded by m_
    std::vector<Wait> waits_;    // guarded by m_
    bool closed_ = false;        // guarded by m_
    bool running_ = false;       // guarded by m_: the loop's thread is running steps; no wake-up needed
    bool handed_over_ = false;   // guarded by m_: steps with a worker go there until the loop runs again
    std::vector<LetGo> let_go_;  // guarded by m_: ports being closed, to be dropped from the selector
    std::atomic<bool> let_go_asked_{false};
    // The timer that hands steps over when the loop does not take them (guarded by m_).
    std::unique_ptr<asio::steady_timer> stale_timer_;
    bool stale_pending_ = false;
    // The ports the loop's selector watches for us (loop's thread only, interpreter lock held).
    std::vector<Port> ports_;
    bool ports_asked_ = false;  // loop's thread only: ports_ has entries Asked or Stale
    std::vector<wv::runtime::Work> batch_;  // loop's thread only: the spare buffer
};

// The loop's queue, made on its first call (interpreter lock held); nullptr when the loop is
// served without one (it cannot watch a descriptor, or is not weakly referenceable). Never fails
// with an error set.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop);

}  // namespace wv::python::bridge
