#include "zelto/device_ota_port.hpp"

#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "runtime/runtime.hpp"

namespace wv::zelto::device_ota {
namespace {
// One read, its failure as a value (a deadline race needs both sides to report by value).
asio::awaitable<std::pair<std::error_code, size_t>> read_once(asio::posix::stream_descriptor* s,
                                                              std::vector<uint8_t>* buf) {
    std::error_code ec;
    size_t n = 0;
    try {
        n = co_await s->async_read_some(asio::buffer(*buf), asio::use_awaitable);
    } catch (const std::system_error& e) {
        ec = e.code();
    }
    co_return std::make_pair(ec, n);
}
}  // namespace

Result<std::unique_ptr<UpdatePort>> UpdatePort::open(const std::string& path, uint32_t baud,
                                                     asio::any_io_executor ex) {
    auto port = wv::serial::SerialPort::open(path, baud, ex);
    if (!port) return std::unexpected(port.error());
    return std::make_unique<UpdatePort>(std::move(*port));
}

asio::awaitable<Status> UpdatePort::write(std::vector<uint8_t> bytes) {
    try {
        co_await asio::async_write(port_->stream(), asio::buffer(bytes), asio::use_awaitable);
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return op_error(e.code().message());
    }
    co_return Status{};
}

asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> UpdatePort::read_until(
    std::chrono::steady_clock::time_point until) {
    using Out = Result<std::optional<std::vector<uint8_t>>>;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return Out(std::nullopt);
    std::vector<uint8_t> buf(wv::serial::SERIAL_READ_CHUNK);
    auto op = wv::runtime::with_deadline(read_once(&port_->stream(), &buf), left);
    auto got = co_await std::move(op);
    if (!got) co_return Out(std::nullopt);
    auto [ec, n] = *got;
    if (ec == asio::error::operation_aborted) {
        co_await wv::runtime::throw_if_cancelled();
        co_return Out(std::nullopt);
    }
    if (ec == asio::error::eof || (!ec && n == 0)) co_return Out(op_error("the update's port reached its end"));
    if (ec) co_return Out(op_error("failed to read from serial port: " + ec.message()));
    buf.resize(n);
    co_return Out(std::optional(std::move(buf)));
}

}  // namespace wv::zelto::device_ota
