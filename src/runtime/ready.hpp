#pragma once
// Waiting for a descriptor on the thread that runs a task. A task awaited by an event loop runs
// its steps on that loop's thread; its wait for a reply is best watched by the loop itself (in the
// loop's own poll set), so that the reply wakes the one thread that finishes the call, rather
// than a worker that then has to wake the loop (two wake-ups in a row, on a pseudo-terminal the
// largest part of a short exchange). An event loop that runs tasks (loop_exec.hpp) is such a
// waiter; a task that runs on a worker has none and waits through the worker's reactor. The
// waiter of the thread that runs a task's step now is found with fd_waiter (loop_exec.hpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include "runtime/runtime.hpp"

namespace wv::runtime {

class FdWaiter;

// How long a step handed to a waiter's thread (a loop's) may wait there before the waiter hands
// its steps over to their workers (FdWaiter::hand_over): the step may hold the bus, or be granted
// it, and other loops' calls wait for it. The loop's scheduler and a port's deadline watch both
// use it.
inline constexpr auto kHandOverAfter = std::chrono::milliseconds(20);

// The waiters whose loops watch one open file, kept by the file's owner. A selector that still
// holds a closed descriptor's number would leave the application's next file under that number
// unwatched (epoll drops the closed file; the loop only swaps the callback), so the descriptor is
// closed only once every waiter that watches it has stopped.
class WatchedFile {
public:
    // `w` watches the file from now on (from FdWaiter::arm). What closing the file then needs is
    // made here, where a failure only leaves the file unwatched by `w`.
    void add(const std::weak_ptr<FdWaiter>& w);
    // Closes `fd`, the descriptor of the open file `source`, once every waiter watching it has let
    // go of it (at once when none does). Any thread; never calls into the waiters' loops. It
    // allocates nothing, so that a port closes from a destructor whatever memory is left.
    void close(int fd, uint64_t source) noexcept;

private:
    std::mutex m_;
    std::vector<std::weak_ptr<FdWaiter>> waiters_;
    // The descriptor's hold, made with the first waiter; close() puts the descriptor in it.
    std::shared_ptr<int> hold_;
};

// Keeps a descriptor open while a waiter still watches it; the last copy closes it.
using FdHold = std::shared_ptr<const int>;

class FdWaiter {
public:
    // The end of one wait. complete() runs on the waiter's thread, or on another when the waiter
    // gives its waits up (a worker's at a hand-over, the closing thread's when the loop goes), and
    // hands the outcome on to the waiting task's own executor, never running the task in place.
    // It cannot fail: what handing on needs when memory has run out is made with the wait.
    class Done {
    public:
        virtual ~Done() = default;
        virtual void complete(std::error_code ec) noexcept = 0;
    };

    // Watches `fd`, the descriptor of the open file `source` (a number no other open file of the
    // process has had), for the coming wait, and enters itself in `file`; false when it cannot be
    // watched here (the task then waits on its worker).
    virtual bool arm(int fd, uint64_t source, WatchedFile& file) noexcept = 0;
    // The file `source` under `fd` is being closed: the waiter stops watching it and then drops
    // `hold`. Any thread.
    virtual void let_go(int fd, uint64_t source, FdHold hold) noexcept = 0;
    // Completes `done` once the armed descriptor `fd` is readable, or with operation_aborted once
    // cancel_wait(fd) is called or `slot` is emitted, or at once with no_memory() when it has no
    // room for the wait.
    virtual void wait_readable(int fd, std::unique_ptr<Done> done, asio::cancellation_slot slot) = 0;
    // Ends the wait for `fd`, if any, with operation_aborted. On the thread that runs the waiting
    // task's steps: the waiter's own, or the task's worker once the waiter has handed its steps
    // over (hand_over ended the wait already: none is found).
    virtual void cancel_wait(int fd) noexcept = 0;
    // From any thread, when the waiter's thread has not taken a step handed to it for a while (a
    // wait's end at its deadline, a lock grant, a blocking call's result; an event loop busy, idle
    // between run_until_complete calls, or ended with its futures kept): its waits and the steps
    // handed to it go on on their workers until it runs again and the workers have run every step
    // handed to them (a task's steps never run on two threads at once), so that a port's lock is
    // not held for as long as that thread does not turn. A waiter busy running steps keeps them.
    virtual void hand_over() noexcept = 0;

protected:
    ~FdWaiter() = default;
};

}  // namespace wv::runtime
