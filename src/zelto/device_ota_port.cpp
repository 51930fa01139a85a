#include "zelto/device_ota_port.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/bind_executor.hpp>
#include <asio/posix/descriptor_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "runtime/runtime.hpp"

namespace wv::zelto::device_ota {

Result<std::shared_ptr<UpdatePort>> UpdatePort::open(const std::string& path, uint32_t baud,
                                                     asio::any_io_executor ex,
                                                     std::unique_ptr<wv::modbus::PortUpdateHold> hold) {
    auto port = wv::serial::SerialPort::open(path, baud, ex);
    if (!port) return std::unexpected(port.error());
    return std::make_shared<UpdatePort>(std::move(*port), std::move(hold));
}

UpdatePort::UpdatePort(std::unique_ptr<wv::serial::SerialPort> port, std::unique_ptr<wv::modbus::PortUpdateHold> hold)
    : hold_(std::move(hold)), port_(std::move(port)), watch_(*port_) {}

std::function<void()> UpdatePort::closer(const std::shared_ptr<UpdatePort>& port) {
    return [weak = std::weak_ptr<UpdatePort>(port)] {
        if (auto p = weak.lock()) p->close();
    };
}

void UpdatePort::close() {
    watch_.disarm();
    (void)port_->close();
    hold_.reset();
}

asio::awaitable<Status> UpdatePort::write(std::vector<uint8_t> bytes) {
    // A command is far smaller than the driver's buffer: written at once, it costs no trip
    // through the reactor. Whatever the driver did not take goes the asynchronous way.
    auto& s = port_->stream();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(s.native_handle(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return op_error(std::error_code(errno, asio::error::get_system_category()).message());
        } else {
            break;
        }
    }
    if (done == bytes.size()) co_return Status{};
    try {
        co_await asio::async_write(s, asio::buffer(bytes.data() + done, bytes.size() - done), asio::use_awaitable);
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return op_error(e.code().message());
    }
    co_return Status{};
}

asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> UpdatePort::read_until(
    std::chrono::steady_clock::time_point until) {
    using Out = Result<std::optional<std::vector<uint8_t>>>;
    if (until <= std::chrono::steady_clock::now()) co_return Out(std::nullopt);
    auto ex = co_await asio::this_coro::executor;
    watch_.arm(ex, until);
    std::error_code ec;
    std::vector<uint8_t> buf;
    for (;;) {
        try {
            co_await port_->wait_readable(ex);
        } catch (const std::system_error& e) {
            ec = e.code();
            break;
        }
        buf.resize(wv::serial::SERIAL_READ_CHUNK);
        const ssize_t n = ::read(port_->native_handle(), buf.data(), buf.size());
        if (n > 0) {
            buf.resize(static_cast<size_t>(n));
            break;
        }
        if (n == 0) {
            ec = asio::error::eof;
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ec = std::error_code(errno, asio::error::get_system_category());
            break;
        }
    }
    watch_.disarm();
    if (ec == asio::error::operation_aborted) {
        co_await wv::runtime::throw_if_cancelled();
        co_return Out(std::nullopt);  // the deadline passed
    }
    if (ec == asio::error::eof) co_return Out(op_error("the update's port reached its end"));
    if (ec) co_return Out(op_error("failed to read from serial port: " + ec.message()));
    co_return Out(std::optional(std::move(buf)));
}

}  // namespace wv::zelto::device_ota
