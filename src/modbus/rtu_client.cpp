#include "modbus/rtu_client.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <termios.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "utils/crc.hpp"
#include "utils/diag.hpp"

namespace wv::modbus {
namespace {
constexpr const char* kDiag = "wv_zelto_sdk::modbus::rtu";
constexpr auto kAttemptBase = std::chrono::milliseconds(50);
// A drain ends after this much continuous noise at the latest.
constexpr auto kDrainLimit = std::chrono::milliseconds(200);

const char* kind_name(RtuError::Kind k) {
    switch (k) {
        case RtuError::Kind::NotConnected: return "NotConnected";
        case RtuError::Kind::Io: return "Io";
        case RtuError::Kind::InvalidCrc: return "InvalidCrc";
        case RtuError::Kind::InvalidSlave: return "InvalidSlave";
        case RtuError::Kind::InvalidFunction: return "InvalidFunction";
        case RtuError::Kind::InvalidLength: return "InvalidLength";
        case RtuError::Kind::InvalidEcho: return "InvalidEcho";
    }
    return "Io";
}

RtuReply transport(RtuError::Kind k, std::string msg) {
    RtuReply r;
    r.kind = RtuReply::Kind::Transport;
    r.error = RtuError{k, std::move(msg)};
    return r;
}

uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
}  // namespace

std::string RtuError::debug() const { return fmt::format("{}(\"{}\")", kind_name(kind), message); }

RtuClient::RtuClient(int fd, uint32_t baud_rate, const asio::any_io_executor& ex)
    : stream_(ex, fd), baud_(baud_rate) {}

std::chrono::microseconds RtuClient::attempt_deadline(const Request& req) const {
    using namespace std::chrono;
    if (baud_ == 0) return duration_cast<microseconds>(kAttemptBase);
    const size_t request_len = req.function == Function::WriteMultiple ? 9 + 2 * req.values.size() : 8;
    const double chars = static_cast<double>(request_len + req.reply_length()) + 2 * 3.5;
    const double line_us = chars * 10.0 * 1e6 / static_cast<double>(baud_);
    return duration_cast<microseconds>(kAttemptBase) + microseconds(static_cast<int64_t>(line_us + 0.5));
}

std::chrono::microseconds RtuClient::quiet_time() const {
    using namespace std::chrono;
    // A few character times, but never below what OS scheduling and USB adapters (which deliver
    // in bursts) make observable.
    const auto chars = baud_ ? microseconds(static_cast<int64_t>(5 * 10.0 * 1e6 / baud_)) : microseconds(0);
    return std::max<microseconds>(chars, milliseconds(3));
}

std::chrono::microseconds RtuClient::settle_time() const {
    return std::max<std::chrono::microseconds>(quiet_time(), std::chrono::milliseconds(20));
}

void RtuClient::discard_pending() {
    if (!stream_.is_open()) return;
    int fd = stream_.native_handle();
    ::tcflush(fd, TCIFLUSH);
    std::array<uint8_t, 256> junk{};
    for (int i = 0; i < 64; ++i) {
        ssize_t n = ::read(fd, junk.data(), junk.size());
        if (n <= 0) break;
    }
}

asio::awaitable<void> RtuClient::drain(std::chrono::microseconds quiet) {
    auto start = std::chrono::steady_clock::now();
    std::array<uint8_t, 256> junk{};
    size_t dropped = 0;
    while (std::chrono::steady_clock::now() - start < kDrainLimit) {
        auto read_some = [](asio::posix::stream_descriptor* s, std::array<uint8_t, 256>* b) -> asio::awaitable<size_t> {
            try {
                co_return co_await s->async_read_some(asio::buffer(*b), asio::use_awaitable);
            } catch (const std::system_error&) {
                co_return 0;
            }
        };
        auto one = read_some(&stream_, &junk);
        auto timed = wv::runtime::with_deadline(std::move(one), quiet);
        auto got = co_await std::move(timed);
        co_await wv::runtime::throw_if_cancelled();
        if (!got) break;  // quiet
        if (*got == 0) break;
        dropped += *got;
    }
    if (dropped) WV_DIAG(diag::Level::Debug, kDiag, "dropped {} stale bytes", dropped);
}

asio::awaitable<void> RtuClient::prepare(bool new_request) {
    if (!stream_.is_open()) co_return;
    // A retry that succeeded after an abandoned attempt may still have that attempt's reply in
    // flight: the line counts as unsettled until a new request has waited it out.
    if (dirty_) unsettled_ = true;
    if (new_request && unsettled_) {
        co_await drain(settle_time());
        unsettled_ = false;
        dirty_ = false;
    } else if (dirty_) {
        co_await drain(quiet_time());
        dirty_ = false;
    }
    discard_pending();
}

RtuReply check_reply(uint8_t slave, const Request& req, std::span<const uint8_t> f) {
    if (f.size() < 5) return transport(RtuError::Kind::InvalidLength, fmt::format("reply of {} bytes", f.size()));
    const uint16_t got_crc = static_cast<uint16_t>(f[f.size() - 2] | (f[f.size() - 1] << 8));
    const uint16_t calc = utils::crc16_modbus(f.first(f.size() - 2));
    if (got_crc != calc)
        return transport(RtuError::Kind::InvalidCrc,
                         fmt::format("crc mismatch: received {:#06x}, calculated {:#06x}", got_crc, calc));
    if (f[0] != slave)
        return transport(RtuError::Kind::InvalidSlave, fmt::format("reply from slave {}, expected {}", f[0], slave));
    if (f[1] == (req.code() | 0x80)) {
        RtuReply r;
        r.kind = RtuReply::Kind::Exception;
        r.exception_code = f[2];
        return r;
    }
    if (f[1] != req.code())
        return transport(RtuError::Kind::InvalidFunction,
                         fmt::format("reply function code {}, expected {}", f[1], req.code()));
    RtuReply r;
    r.kind = RtuReply::Kind::Data;
    if (req.is_read()) {
        const size_t n = f[2];
        if (n != 2u * req.count || f.size() != 5 + n)
            return transport(RtuError::Kind::InvalidLength,
                             fmt::format("byte count {}, expected {}", n, 2u * req.count));
        r.registers.reserve(n / 2);
        for (size_t i = 0; i < n; i += 2) r.registers.push_back(be16(f, 3 + i));
        return r;
    }
    if (f.size() != 8) return transport(RtuError::Kind::InvalidLength, fmt::format("reply of {} bytes", f.size()));
    const uint16_t addr = be16(f, 2), word = be16(f, 4);
    if (addr != req.address || word != req.echo_word()) {
        if (is_secret_register(req.address))
            return transport(RtuError::Kind::InvalidEcho, "echo differs from the request");
        return transport(RtuError::Kind::InvalidEcho,
                         fmt::format("echo address {} word {}, expected address {} word {}", addr, word, req.address,
                                     req.echo_word()));
    }
    return r;
}

// Bytes needed for the reply given what has arrived; 0 while the header is incomplete.
size_t needed_length(const Request& req, std::span<const uint8_t> got) {
    if (got.size() < 2) return 0;
    if (got[1] == (req.code() | 0x80)) return 5;
    if (got[1] != req.code()) return got.size();  // not this reply: stop reading, the check says why
    if (!req.is_read()) return 8;
    if (got.size() < 3) return 0;
    if (got[2] != 2u * req.count) return got.size();
    return 5u + got[2];
}

asio::awaitable<RtuReply> RtuClient::call(Request req, std::chrono::microseconds deadline) {
    if (!stream_.is_open()) co_return transport(RtuError::Kind::NotConnected, "port is not connected");
    // Until the reply has been read in full and checked, the exchange counts as abandoned.
    dirty_ = true;
    const auto frame = encode_request(slave_, req);
    std::vector<uint8_t> reply(std::max<size_t>(req.reply_length(), 8));

    // The deadline cancels the port's pending operations; the timer's handler runs on this
    // coroutine's executor and only acts while the exchange is still in progress.
    struct Watch {
        bool done = false;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    auto* port = &stream_;
    timer.async_wait(asio::bind_executor(ex, [watch, port](std::error_code ec) {
        if (ec || watch->done) return;
        watch->fired = true;
        std::error_code ignored;
        port->cancel(ignored);
    }));

    std::error_code ec;
    size_t have = 0;
    bool surplus = false;  // bytes beyond the reply: something else is on the line
    try {
        // Sizes only: write payloads may hold the factory key.
        WV_DIAG(diag::Level::Trace, kDiag, "send {} bytes to slave {}, function {:#04x}", frame.size(),
                frame.empty() ? 0 : frame[0], frame.size() > 1 ? frame[1] : 0);
        co_await asio::async_write(stream_, asio::buffer(frame), asio::use_awaitable);
        for (;;) {
            size_t need = needed_length(req, std::span<const uint8_t>(reply.data(), have));
            if (need != 0 && have >= need) {
                if (have > need) {
                    surplus = true;  // dropped here; the line is drained before the next request
                    have = need;
                }
                break;
            }
            if (need > reply.size()) reply.resize(need);
            have += co_await stream_.async_read_some(asio::buffer(reply.data() + have, reply.size() - have),
                                                     asio::use_awaitable);
        }
    } catch (const std::system_error& e) {
        ec = e.code();
    }
    watch->done = true;
    timer.cancel();
    if (ec) {
        if (ec == asio::error::operation_aborted && watch->fired) {
            WV_DIAG(diag::Level::Debug, kDiag, "no complete reply in time ({} bytes received)", have);
            RtuReply r;
            r.kind = RtuReply::Kind::Timeout;
            co_return r;
        }
        if (ec == asio::error::operation_aborted) co_return transport(RtuError::Kind::Io, "exchange abandoned");
        co_return transport(RtuError::Kind::Io, ec.message());
    }
    auto checked = check_reply(slave_, req, std::span<const uint8_t>(reply.data(), have));
    if (checked.kind != RtuReply::Kind::Transport && !surplus) dirty_ = false;
    co_return checked;
}

Status RtuClient::disconnect() {
    if (!stream_.is_open()) return {};
    std::error_code ec;
    stream_.close(ec);
    if (ec) return op_error(ec.message());
    return {};
}

}  // namespace wv::modbus
