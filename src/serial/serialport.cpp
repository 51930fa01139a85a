/*
 * Opens a path as a raw, non-blocking serial descriptor and wraps it as a SerialPort whose
 * descriptor moves between its worker's Asio reactor and an event loop's watch. open_raw_fd
 * validates the rate, opens, configures under exclusive access, then releases that and flushes;
 * SerialPort::open puts the result in a stream on the given executor. hand_to_loop takes the
 * descriptor out of the stream without closing it, and stream() assigns it back. close() clears
 * fd_ once and leaves the final close to the watching loops.
 */
#include "serial/serialport.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "serial/os_error.hpp"
#include "utils/log.hpp"

namespace wv::serial {

namespace {

// A path that opens but is no serial port: the path and the system's reason.
std::string not_a_port_text(const std::string& path, int err) {
    return fmt::format("{} is not a serial port ({})", path, os_error_text(err));
}

// Only these rates have a termios constant; any other, say 100000, gives nullopt and open_raw_fd
// fails before opening anything.
std::optional<speed_t> speed_of(uint32_t baud) {
    switch (baud) {
        case 0: return B0;
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 3000000: return B3000000;
        case 4000000: return B4000000;
        default: return std::nullopt;
    }
}

// A character device is known by its device number alone (ino 0), so two nodes of one device
// compare equal; anything else by file system device and inode.
DeviceId device_id_from(const struct stat& st) {
    if (S_ISCHR(st.st_mode)) return DeviceId{static_cast<uint64_t>(st.st_rdev), 0};
    return DeviceId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<DeviceId> device_id_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return device_id_from(st);
}

std::optional<DeviceId> device_id_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return device_id_from(st);
}

Result<int> open_raw_fd(const std::string& path, uint32_t baud) {
    auto speed = speed_of(baud);
    if (!speed) return op_error(fmt::format("Unsupported baud rate: {}", baud));
    // O_NONBLOCK makes an empty read fail with EAGAIN instead of blocking; O_NOCTTY keeps the port
    // from becoming the process's controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // Opening a directory read-write fails with EISDIR, reported as a path that is no port.
        if (err == EISDIR) return op_error(not_a_port_text(path, err));
        return op_error(errno_text(path.c_str(), err));
    }
    // errno is taken before close() can change it, and every failed step after the open closes the
    // descriptor, so none leaks.
    auto fail = [&](const char* what) {
        int err = errno;
        ::close(fd);
        // A terminal request refused: the path is no terminal at all (a file, /dev/null).
        if (err == ENOTTY) return op_error(not_a_port_text(path, err));
        return op_error(errno_text(what, err));
    };
    // Exclusive use is held only while the settings are applied and is released further down.
    if (::ioctl(fd, TIOCEXCL) != 0) return fail("exclusive access");
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail("tcgetattr");
    ::cfmakeraw(&tio);
    // Clears character size, parity, two stop bits and hardware flow control, so the next line
    // sets exactly 8N1.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // VMIN 1: with 0 an empty non-blocking read returns 0 (taken as end of file), not EAGAIN.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, *speed);
    ::cfsetospeed(&tio, *speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr");
    // At baud 0 DTR is left as it is.
    if (baud != 0) {
        int bits = TIOCM_DTR;
        // Pseudo-terminals and some adapters have no modem lines: not an error.
        if (::ioctl(fd, TIOCMBIS, &bits) != 0 && errno != ENOTTY && errno != EINVAL)
            return fail("raise DTR");
    }
    if (::ioctl(fd, TIOCNXCL) != 0) return fail("release exclusive access");
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

Result<std::unique_ptr<SerialPort>> SerialPort::open(std::string path, uint32_t baud,
                                                     const asio::any_io_executor& ex) {
    auto fd = open_raw_fd(path, baud);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<SerialPort>(std::move(path), baud, asio::posix::stream_descriptor(ex, *fd));
}

namespace {
uint64_t next_source() {
    static std::atomic<uint64_t> n{1};
    return n.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// fd_ is -1 when the stream handed in is not open, so is_open() is false from the start.
SerialPort::SerialPort(std::string path, uint32_t baud, asio::posix::stream_descriptor stream)
    : path_(std::move(path)),
      baud_(baud),
      source_(next_source()),
      home_(stream.get_executor()),
      fd_(stream.is_open() ? stream.native_handle() : -1),
      stream_(std::move(stream)) {}

SerialPort::~SerialPort() { (void)close(); }

asio::posix::stream_descriptor& SerialPort::stream() {
    const int fd = native_handle();
    // The descriptor is still open after hand_to_loop released it; assigning it puts it back in
    // the worker's reactor. On failure this logs and returns the stream unopened.
    if (fd >= 0 && !stream_.is_open()) {
        std::error_code ec;
        stream_.assign(fd, ec);
        if (ec) WV_ERROR(kTarget, "port {}: cannot watch it on its worker: {}", path_, ec.message());
    }
    return stream_;
}

bool SerialPort::hand_to_loop(wv::runtime::FdWaiter& w) {
    const int fd = native_handle();
    if (fd < 0) return false;
    // release(), not close(): the descriptor stays open for the loop to watch.
    if (stream_.is_open()) (void)stream_.release();
    return w.arm(fd, source_, watchers_);
}

void SerialPort::cancel_worker_wait() {
    std::error_code ignored;
    if (stream_.is_open()) stream_.cancel(ignored);
}

void SerialPort::discard_pending_input() {
    if (const int fd = native_handle(); fd >= 0) ::tcflush(fd, TCIFLUSH);
}

Status SerialPort::close() {
    // Only the first caller gets the descriptor; the destructor's call or any later one returns at
    // once.
    const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd < 0) return {};
    // Out of the worker's reactor (its pending waits end as cancelled), then closed once no
    // loop's selector holds the number any more.
    if (stream_.is_open()) (void)stream_.release();
    watchers_.close(fd, source_);
    return {};
}

}  // namespace wv::serial
