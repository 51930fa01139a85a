#pragma once
// Serial ports: opening raw 8N1 with DTR raised, the port the hand's link and the firmware update
// use, and its deadline watch. Enumeration is in serial/enumerate.hpp, the stream reader in
// serial/stream.hpp.
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/ready.hpp"
#include "utils/error.hpp"

namespace wv::serial {

inline constexpr const char* kTarget = "wv_zelto_sdk::serial::serialport";
inline constexpr size_t SERIAL_READ_CHUNK = 1024;

// Opens `path` raw (8 data bits, no parity, 1 stop bit, no flow control) at `baud`, for exclusive
// use; raises DTR when baud is not 0 (a pseudo-terminal refuses that: not an error); then
// releases exclusive use so other programs may open the port too. Returns a non-blocking fd. A
// path that is no terminal (a directory, a file, /dev/null) fails with "{path} is not a serial
// port ({reason})".
Result<int> open_raw_fd(const std::string& path, uint32_t baud);

// What a port is, whatever name it was opened by: the device number of a character device (so two
// nodes of one device are one port), or the file system's device and inode of anything else.
struct DeviceId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    auto operator<=>(const DeviceId&) const = default;
};
// Of the file `path` names (symlinks followed); nullopt when it cannot be examined.
std::optional<DeviceId> device_id_of(const std::string& path);
// Of an open descriptor.
std::optional<DeviceId> device_id_of_fd(int fd);

// One open serial port, raw as open_raw_fd sets it up. The hand's RTU link runs over it; the
// firmware update closes that link and opens the port again, as a SerialPort of its own, at its
// own rate. The port belongs to the worker of the executor it was opened with, and a wait for
// input goes through that worker's reactor, except for a task that runs on an event loop's
// thread: the loop watches the port itself (runtime/ready.hpp), and the port then leaves the
// worker's reactor, so that its input no longer wakes the worker. Requests are written with a
// plain write on the thread that runs the exchange; only what does not fit at once goes through
// stream().
class SerialPort {
public:
    static Result<std::unique_ptr<SerialPort>> open(std::string path, uint32_t baud, const asio::any_io_executor& ex);
    SerialPort(std::string path, uint32_t baud, asio::posix::stream_descriptor stream);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& path() const { return path_; }
    uint32_t baud() const { return baud_; }
    bool is_open() const { return fd_.load(std::memory_order_acquire) >= 0; }
    int native_handle() const { return fd_.load(std::memory_order_acquire); }
    // The worker the port belongs to.
    const asio::any_io_executor& executor() const { return home_; }
    // The device of the open descriptor.
    std::optional<DeviceId> device_id() { return is_open() ? device_id_of_fd(native_handle()) : std::nullopt; }
    // The port as an Asio stream on its worker (back in the worker's reactor if it had left it).
    asio::posix::stream_descriptor& stream();
    // Waits until input is there (throws operation_aborted when cancelled): on the thread of the
    // task that waits when that thread can watch the port itself, else on the port's worker. `ex`
    // is the waiting task's executor; the wait is set up by this call, on the task's thread.
    asio::awaitable<void> wait_readable(const asio::any_io_executor& ex);
    // Sets up the next wait_readable of the task running on `ex` before its request goes out, so
    // that nothing is left to do between writing the request and sleeping: the pseudo-terminal's
    // work on the write runs on this processor once the thread sleeps.
    void expect_input(const asio::any_io_executor& ex);
    // The operation using the port from now on has had no cancellation asked.
    void begin_operation() {
        cancel_asked_.store(false, std::memory_order_release);
        watched_by_.store(nullptr, std::memory_order_release);
    }
    // The operation has ended: no waiter watches the port for it any more.
    void end_operation() { watched_by_.store(nullptr, std::memory_order_release); }
    // Asks the operation in progress to end: from then on its wait_readable fails with
    // operation_aborted, including one it has not begun yet. Any thread.
    void ask_cancel() { cancel_asked_.store(true, std::memory_order_release); }
    // Asks, and ends the wait_readable in progress. On the waiting task's executor.
    void cancel_wait();
    // The waiter watching the port for the operation in progress, if any.
    wv::runtime::FdWaiter* watched_by() const { return watched_by_.load(std::memory_order_acquire); }
    // Drops what the driver holds as input (tcflush), without waiting for more.
    void discard_pending_input();
    Status close();

private:
    std::string path_;
    uint32_t baud_;
    uint64_t source_;  // this open file, among every port this process opens
    asio::any_io_executor home_;
    std::atomic<int> fd_;
    asio::posix::stream_descriptor stream_;  // holds fd_ while the port is in the worker's reactor
    // The waiter of the operation's last wait (kept until the operation ends, while the task
    // that waits keeps the waiter alive).
    std::atomic<wv::runtime::FdWaiter*> watched_by_{nullptr};
    std::atomic<bool> cancel_asked_{false};
    // A watch set up by expect_input for the next wait (the operation's thread only).
    wv::runtime::FdWaiter* armed_by_ = nullptr;
    // The loops that watch the port: it is closed once they have stopped.
    wv::runtime::WatchedFile watchers_;
};

// The deadline of one operation at a time on a port: when it passes first, the port's wait in
// progress is cancelled on the operation's executor. One timer on the port's worker serves every
// operation (an exchange or a read per reply, thousands of them), and it is never set back for an
// operation that ends in time: when it fires, it moves on to the deadline of the operation then
// in progress, if any. So a call that gets its reply costs the timer nothing, on whichever
// thread it runs.
class DeadlineWatch {
public:
    explicit DeadlineWatch(SerialPort& port);
    ~DeadlineWatch();
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    // Arms the watch for the operation about to start on `ex`.
    void arm(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point until);
    // The operation has ended: true when it was the deadline that cancelled it.
    bool disarm();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace wv::serial
