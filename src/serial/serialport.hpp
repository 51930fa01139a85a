#pragma once
// Serial ports: opening raw 8N1 with DTR raised, and the port the hand's link and the firmware
// update use. Moving bytes through it is serial/port_io.hpp's; enumeration is in
// serial/enumerate.hpp, the stream reader in serial/stream.hpp.
#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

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
// input goes through that worker's reactor (stream()), except for a task that runs on an event
// loop's thread: the loop watches the port itself (hand_to_loop), and the port then leaves the
// worker's reactor, so that its input no longer wakes the worker. A port that loops have watched
// is closed once they have all let go of its descriptor.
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
    // Hands the descriptor to `w`, whose loop then watches the port (out of the worker's reactor
    // first: there every input would wake the worker too); false when it cannot. On the thread
    // of the task whose wait it is for, with no wait of the port's worker pending.
    bool hand_to_loop(wv::runtime::FdWaiter& w);
    // Ends the wait for input on the port's worker, if any, as cancelled.
    void cancel_worker_wait();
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
    // The loops that watch the port: it is closed once they have stopped.
    wv::runtime::WatchedFile watchers_;
};

}  // namespace wv::serial
