#pragma once
// Serial ports: opening raw 8N1 with DTR raised, enumeration from sysfs (root injectable for
// tests), and the stream reader that feeds a byte-stream parser.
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

#include "runtime/async_mutex.hpp"
#include "utils/error.hpp"

namespace wv::serial {

inline constexpr const char* kTarget = "wv_zelto_sdk::serial::serialport";
inline constexpr size_t SERIAL_READ_CHUNK = 1024;

// Opens `path` raw (8 data bits, no parity, 1 stop bit, no flow control) at `baud`, for exclusive
// use; raises DTR when baud is not 0 (a pseudo-terminal refuses that: not an error); then
// releases exclusive use so other programs may open the port too. Returns a non-blocking fd.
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
// own rate. Reads go through stream(), asynchronously, on the worker of the executor it was opened
// with. The RTU link writes a request with a plain write on the thread that runs the exchange
// (for the first request of a hand call, the caller's thread) and hands only what does not fit at
// once to stream().
class SerialPort {
public:
    static Result<std::unique_ptr<SerialPort>> open(std::string path, uint32_t baud, const asio::any_io_executor& ex);
    SerialPort(std::string path, uint32_t baud, asio::posix::stream_descriptor stream)
        : path_(std::move(path)), baud_(baud), stream_(std::move(stream)) {}

    const std::string& path() const { return path_; }
    uint32_t baud() const { return baud_; }
    bool is_open() const { return stream_.is_open(); }
    // The device of the open descriptor.
    std::optional<DeviceId> device_id() { return is_open() ? device_id_of_fd(stream_.native_handle()) : std::nullopt; }
    asio::posix::stream_descriptor& stream() { return stream_; }
    // Drops what the driver holds as input (tcflush), without waiting for more.
    void discard_pending_input();
    Status close();

private:
    std::string path_;
    uint32_t baud_;
    asio::posix::stream_descriptor stream_;
};

// The deadline of one operation at a time on a port: when it passes first, the port's pending
// operations are cancelled. Its handler runs on the executor of the operation's coroutine and
// acts only while that operation is still in progress. One timer serves every operation (an
// exchange or a read per reply, thousands of them).
class DeadlineWatch {
public:
    explicit DeadlineWatch(asio::posix::stream_descriptor& stream)
        : stream_(&stream), timer_(stream.get_executor()) {}

    // Arms the watch for the operation about to start on `ex`.
    void arm(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point until) {
        state_ = std::make_shared<State>();
        timer_.expires_at(until);
        timer_.async_wait(asio::bind_executor(ex, [state = state_, stream = stream_](std::error_code ec) {
            if (ec || state->done) return;
            state->fired = true;
            std::error_code ignored;
            stream->cancel(ignored);
        }));
    }
    // The operation has ended: true when it was the deadline that cancelled it.
    bool disarm() {
        if (!state_) return false;
        state_->done = true;
        timer_.cancel();
        return std::exchange(state_, nullptr)->fired;
    }

private:
    struct State {
        bool done = false;
        bool fired = false;
    };
    asio::posix::stream_descriptor* stream_;
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

enum class PortType { Usb, Pci, Bluetooth, Unknown };

struct UsbPortInfo {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
};

struct SerialPortInfo {
    std::string port_name;
    PortType port_type = PortType::Unknown;
    UsbPortInfo usb;  // meaningful for PortType::Usb

    // The detailed form used in log lines.
    std::string debug() const;
};

std::string debug_list(std::span<const SerialPortInfo> ports);

// Every serial port under `sysfs_root`/class/tty that has a device behind it, sorted by name,
// named as `dev_root`/<name>. Fails when the class directory cannot be read.
Result<std::vector<SerialPortInfo>> available_ports(const std::string& sysfs_root = "/sys",
                                                    const std::string& dev_root = "/dev");

// The sysfs root used by list_usb_serial_ports: "/sys", or the WV_ZELTO_SYSFS_ROOT environment
// variable when set (test fixtures).
std::string sysfs_root();

// Ports of USB type, in enumeration order; never fails (logs and returns empty instead).
std::vector<SerialPortInfo> list_usb_serial_ports();

// Two halves of one open stream, each behind its own lock. The halves use separate descriptors
// of the same port, so reading and writing proceed independently. Both are served by one runtime
// worker: spawn the reader task on `reader->stream.get_executor()` to keep reads on that thread.
struct SerialHalf {
    explicit SerialHalf(asio::posix::stream_descriptor d) : stream(std::move(d)) {}
    wv::runtime::AsyncMutex lock;
    asio::posix::stream_descriptor stream;
};
using SharedSerialReader = std::shared_ptr<SerialHalf>;
using SharedSerialWriter = std::shared_ptr<SerialHalf>;

Result<std::pair<SharedSerialReader, SharedSerialWriter>> open_serial_stream(const std::string& path, uint32_t baud);

// What the reader feeds: the framed-message parser implements this.
class StreamParser {
public:
    virtual ~StreamParser() = default;
    virtual void receive_data(std::span<const uint8_t> data, const std::string& device_id) = 0;
};

// Reads until end of stream or a read error, handing every chunk to the parser.
asio::awaitable<void> listen_serial_stream(SharedSerialReader reader, std::shared_ptr<StreamParser> parser,
                                           std::string device_id);

}  // namespace wv::serial
