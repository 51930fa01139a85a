#pragma once
// Moving bytes through a serial port, one operation at a time: a request written, then its
// reply read as it arrives, under a deadline. The hand's RTU link and the firmware update's port
// both move their bytes through this.
//
// A request goes out with plain writes on the thread that runs the operation (a request never
// waits for room on an idle line); only what the driver does not take at once goes through the
// port's worker. A read first waits until the port is readable: on the thread of the task that
// reads, when that thread can watch the port itself (an event loop's: runtime/ready.hpp), else
// on the port's worker; then it takes what has arrived.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <sys/types.h>
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "runtime/out_of_memory.hpp"
#include "runtime/ready.hpp"
#include "serial/serialport.hpp"

namespace wv::serial {

class PortIo;

// How a read ended, as a value (`n`: the count read, never 0 without an error).
using ReadEnd = wv::runtime::WaitEnd;
// How a write ended, as a value (`n`: the count written).
using WriteEnd = wv::runtime::WaitEnd;

// Writes all of `bytes` to `stream` through its worker. Ends with the count written, or with the
// port's error, ENOMEM when one of its steps cannot be set up, or operation_aborted when cancelled
// (with the count written until then). The stream and the bytes outlive the write.
asio::awaitable<WriteEnd> write_all(asio::posix::stream_descriptor* stream, std::span<const uint8_t> bytes);

// The plain write a request goes out with: ::write, or a slower one that a test hands in to hold
// a request back the way a pre-empted thread or a slow driver does.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t n);

// The deadline of one operation at a time on a port: when it passes first, the port's wait in
// progress is cancelled on the operation's executor. One timer on the port's worker serves every
// operation (an exchange or a read per reply, thousands of them), and it is never set back for an
// operation that ends in time: when it fires, it moves on to the deadline of the operation then
// in progress, if any. So a call that gets its reply costs the timer nothing, on whichever
// thread it runs.
class DeadlineWatch {
public:
    explicit DeadlineWatch(PortIo& io);
    ~DeadlineWatch();
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    // Arms the watch for the operation about to start on `ex`.
    void arm(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point until);
    // Moves the deadline of the operation in progress on to `until`, if later and not yet passed.
    void extend(std::chrono::steady_clock::time_point until);
    // The operation has ended: true when it was the deadline that cancelled it.
    bool disarm();

private:
    struct State;
    std::shared_ptr<State> state_;
};

class PortIo {
public:
    // `port` outlives this; requests go out through `write_call`.
    explicit PortIo(SerialPort& port, WriteCall write_call = &::write);
    PortIo(const PortIo&) = delete;
    PortIo& operator=(const PortIo&) = delete;

    SerialPort& port() const { return port_; }

    // An operation starts on the task with executor `ex` and must end by `until`; from then on,
    // until end(), it is the one the port's waits and cancellations are for.
    void begin(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point until) { watch_.arm(ex, until); }
    // Moves the operation's deadline on to `until` (later only), unless it has passed already.
    void extend(std::chrono::steady_clock::time_point until) { watch_.extend(until); }
    // The operation has ended: true when its deadline ended it.
    bool end() { return watch_.disarm(); }

    // Sets up the wait of the operation's next read before its request goes out, so that nothing
    // is left to do between writing the request and sleeping: the pseudo-terminal's work on the
    // write runs on this processor once the thread sleeps. On the task's thread.
    void expect_input(const asio::any_io_executor& ex);

    // Writes `bytes` with plain writes on this thread as far as the driver takes them (EINTR:
    // again), and returns the write of the rest through the port's worker, to be awaited, when
    // the driver did not take them all. A write that fails throws its system_error, as does the
    // returned one (operation_aborted when cancelled).
    std::optional<asio::awaitable<std::size_t>> write(std::span<const uint8_t> bytes);

    // Waits until the port is readable, then reads what has arrived into `buf` (nothing there
    // after all: waits again). Ends with the count read (never 0), or with eof at the end of the
    // stream, the port's error, ENOMEM when the wait cannot be set up, or operation_aborted when
    // cancelled; a cancellation asked before it began (between two reads of the operation) throws
    // operation_aborted here. The wait is set up by this call, on the task's thread; `ex` is the
    // task's executor.
    asio::awaitable<ReadEnd> read_some(const asio::any_io_executor& ex, std::span<uint8_t> buf);

private:
    friend class DeadlineWatch;
    // One read: the wait, then the read, then again while nothing was there (.cpp).
    template <class Handler>
    class ReadStep;

    // Asks the operation in progress to end: from then on its read_some fails with
    // operation_aborted, including one it has not begun yet. Any thread.
    void ask_cancel() { cancel_asked_.store(true, std::memory_order_release); }
    bool cancel_asked() const { return cancel_asked_.load(std::memory_order_acquire); }
    // Asks, and ends the wait in progress. On the operation's executor.
    void cancel_wait();
    // The waiter watching the port for the operation in progress, if any.
    wv::runtime::FdWaiter* watched_by() const { return watched_by_.load(std::memory_order_acquire); }
    // The operation using the port from now on has had no cancellation asked.
    void begin_operation() {
        cancel_asked_.store(false, std::memory_order_release);
        watched_by_.store(nullptr, std::memory_order_release);
    }
    // The operation has ended: no waiter watches the port for it any more.
    void end_operation() { watched_by_.store(nullptr, std::memory_order_release); }
    // The waiter that watches the port's descriptor `fd` for the coming wait of the task with
    // executor `ex` (the loop of the thread that runs the task's step), or nullptr: the wait goes
    // to the port's worker. On the task's thread.
    wv::runtime::FdWaiter* waiter_for(const asio::any_io_executor& ex, int fd);
    // Starts the wait of `step` for `fd`, through `w` or (nullptr) on the port's worker; `made`:
    // the end of a wait through `w`, made before the task suspended (else made here).
    template <class Step>
    void start_wait(wv::runtime::FdWaiter* w, int fd, Step&& step,
                    std::unique_ptr<wv::runtime::FdWaiter::Done> made = nullptr);

    SerialPort& port_;
    const WriteCall write_call_;
    // The waiter of the operation's last wait (kept until the operation ends, while the task
    // that waits keeps the waiter alive).
    std::atomic<wv::runtime::FdWaiter*> watched_by_{nullptr};
    std::atomic<bool> cancel_asked_{false};
    // A watch set up by expect_input for the next wait (the operation's thread only).
    wv::runtime::FdWaiter* armed_by_ = nullptr;
    DeadlineWatch watch_;  // last: its timer refers to the state above
};

}  // namespace wv::serial
