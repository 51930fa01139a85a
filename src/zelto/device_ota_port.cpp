/*
 * Opens and drives the update's serial port. open() wraps a new SerialPort and the registry hold
 * into a shared UpdatePort. write() and read_until() go through the PortIo member. close() ends
 * PortIo, closes the port and then drops the hold. Port failures come back as errors, while
 * operation_aborted from a write, failed allocations and task cancellation are thrown instead.
 */
#include "zelto/device_ota_port.hpp"

#include <system_error>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "runtime/runtime.hpp"

namespace wv::zelto::device_ota {

Result<std::shared_ptr<UpdatePort>> UpdatePort::open(const std::string& path, uint32_t baud,
                                                     asio::any_io_executor ex,
                                                     std::unique_ptr<wv::modbus::PortUpdateHold> hold) {
    auto port = wv::serial::SerialPort::open(path, baud, ex);
    if (!port) return std::unexpected(port.error());
    return std::make_shared<UpdatePort>(std::move(*port), std::move(hold));
}

// hold_, port_ and io_ initialise in declaration order, so port_ is already set when io_ binds to
// *port_.
UpdatePort::UpdatePort(std::unique_ptr<wv::serial::SerialPort> port, std::unique_ptr<wv::modbus::PortUpdateHold> hold)
    : hold_(std::move(hold)), port_(std::move(port)), io_(*port_) {}

std::function<void()> UpdatePort::closer(const std::shared_ptr<UpdatePort>& port) {
    // Only a weak reference is captured: the closer never keeps the port alive, and it does
    // nothing once the port is gone.
    return [weak = std::weak_ptr<UpdatePort>(port)] {
        if (auto p = weak.lock()) p->close();
    };
}

void UpdatePort::close() {
    io_.end();
    (void)port_->close();
    hold_.reset();
}

asio::awaitable<Status> UpdatePort::write(std::vector<uint8_t> bytes) {
    try {
        auto rest = io_.write(bytes);  // what the driver did not take at once
        if (rest) co_await std::move(*rest);
    } catch (const std::system_error& e) {
        // Cancellation propagates to the task instead of becoming an error Status.
        if (e.code() == asio::error::operation_aborted) throw;
        wv::runtime::throw_if_no_memory(e.code());  // a failed allocation, not a port that failed
        co_return op_error(e.code().message());
    }
    co_return Status{};
}

asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> UpdatePort::read_until(
    std::chrono::steady_clock::time_point until) {
    using Out = Result<std::optional<std::vector<uint8_t>>>;
    // A deadline already past returns nullopt, like a timeout, without touching the port.
    if (until <= std::chrono::steady_clock::now()) co_return Out(std::nullopt);
    auto ex = co_await asio::this_coro::executor;
    io_.begin(ex, until);
    std::error_code ec;
    std::vector<uint8_t> buf(wv::serial::SERIAL_READ_CHUNK);
    try {
        // Errors thrown here are caught into ec, so io_.end() below runs on every path.
        auto got = io_.read_some(ex, buf);
        const wv::serial::ReadEnd end = co_await std::move(got);
        ec = end.ec;
        buf.resize(end.n);
    } catch (const std::system_error& e) {
        ec = e.code();
    }
    io_.end();
    wv::runtime::throw_if_no_memory(ec);  // the wait could not be set up: not the port's failure
    if (ec == asio::error::operation_aborted) {
        co_await wv::runtime::throw_if_cancelled();
        co_return Out(std::nullopt);  // the deadline passed
    }
    if (ec == asio::error::eof) co_return Out(op_error("the update's port reached its end"));
    if (ec) co_return Out(op_error("failed to read from serial port: " + ec.message()));
    co_return Out(std::optional(std::move(buf)));
}

}  // namespace wv::zelto::device_ota
