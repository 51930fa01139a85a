#include "serial/stream.hpp"

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include "runtime/outage.hpp"
#include "runtime/runtime.hpp"
#include "serial/os_error.hpp"
#include "serial/port_io.hpp"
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
    wv::runtime::AsyncMutex::Guard guard;
    // One buffer for the task's life: a read takes no memory of its own.
    std::vector<uint8_t> buf;
    wv::runtime::Outage outage;
    const auto dropping = [] { WV_WARN(kTarget, "serial_read: out of memory, dropping what arrives until memory returns"); };
    const auto back = [](uint64_t bytes) {
        WV_WARN(kTarget, "serial_read: memory returned, delivering again ({} bytes dropped)", bytes);
    };
    for (;;) {
        // A failed allocation, the task's own set-up included, costs at most the chunk in hand
        // (nothing when it was the read's own set-up, which has taken no byte): the reader
        // pauses and reads on.
        ReadEnd end;
        bool out_of_memory = false;
        try {
            if (outage.pause_due()) {
                co_await wv::runtime::sleep_for(wv::runtime::Outage::kPause);
                outage.paused();
            }
            if (!guard.owns_lock()) {
                auto locking = reader->lock.lock();
                guard = co_await std::move(locking);
            }
            if (buf.empty()) buf.resize(SERIAL_READ_CHUNK);
            auto reading = wv::runtime::await_end(
                [&reader, &buf](auto wake) { reader->stream.async_read_some(asio::buffer(buf), std::move(wake)); });
            end = co_await std::move(reading);
            wv::runtime::throw_if_no_memory(end.ec);
            if (!end.ec && end.n > 0) {
                WV_TRACE(kTarget, "serial_read, {} bytes", end.n);
                parser->receive_data(std::span<const uint8_t>(buf.data(), end.n), device_id);
                outage.delivered(dropping, back);
                continue;
            }
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        if (out_of_memory) {
            if (outage.failed(end.n, dropping)) continue;
            // The runtime stopped while the reader waited for memory: it ends, saying why.
            try {
                WV_ERROR(kTarget, "failed to read from serial port: {}", wv::runtime::no_memory().message());
                WV_INFO(kTarget, "listen_serial_stream, end of loop");
            } catch (const std::exception&) {
            }
            break;
        }
        if (end.ec == asio::error::operation_aborted) throw std::system_error(end.ec);
        if (end.ec == asio::error::eof || !end.ec) {
            WV_WARN(kTarget, "serial_read EOF, end of stream");
        } else {
            // A read error (an adapter unplugged: EIO) is no end of stream: it is named.
            WV_ERROR(kTarget, "failed to read from serial port: {}", end.ec.message());
        }
        WV_INFO(kTarget, "listen_serial_stream, end of loop");
        break;
    }
}

}  // namespace wv::serial
