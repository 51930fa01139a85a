#include "serial/stream.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "serial/os_error.hpp"
#include "serial/serialport.hpp"
#include "utils/log.hpp"

namespace wv::serial {

Result<std::pair<SharedSerialReader, SharedSerialWriter>> open_serial_stream(const std::string& path, uint32_t baud) {
    auto fd = open_raw_fd(path, baud);
    if (!fd) return std::unexpected(fd.error());
    int wfd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
    if (wfd < 0) {
        int err = errno;
        ::close(*fd);
        return op_error(errno_text("dup", err));
    }
    WV_INFO(kTarget, "Connected to port: {}", path);
    auto home = wv::runtime::next_worker();
    auto reader = std::make_shared<SerialHalf>(asio::posix::stream_descriptor(home, *fd));
    auto writer = std::make_shared<SerialHalf>(asio::posix::stream_descriptor(home, wfd));
    return std::make_pair(std::move(reader), std::move(writer));
}

asio::awaitable<void> listen_serial_stream(SharedSerialReader reader, std::shared_ptr<StreamParser> parser,
                                           std::string device_id) {
    auto guard = co_await reader->lock.lock();
    for (;;) {
        std::vector<uint8_t> buf(SERIAL_READ_CHUNK, 0);
        std::error_code ec;
        size_t n = 0;
        try {
            n = co_await reader->stream.async_read_some(asio::buffer(buf), asio::use_awaitable);
        } catch (const std::system_error& e) {
            ec = e.code();
        }
        if (ec == asio::error::eof || (!ec && n == 0)) {
            WV_WARN(kTarget, "serial_read EOF, end of stream");
            WV_INFO(kTarget, "listen_serial_stream, end of loop");
            break;
        }
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        if (ec) {
            // A read error (an adapter unplugged: EIO) is no end of stream: it is named.
            WV_ERROR(kTarget, "failed to read from serial port: {}", ec.message());
            WV_INFO(kTarget, "listen_serial_stream, end of loop");
            break;
        }
        WV_TRACE(kTarget, "serial_read, {} bytes", n);
        parser->receive_data(std::span<const uint8_t>(buf.data(), n), device_id);
    }
}

}  // namespace wv::serial
