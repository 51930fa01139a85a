#include "modbus/rtu_client.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <termios.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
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
constexpr const char* kCtxLinkTarget = "wv_zelto_sdk::modbus::modbus_ctx";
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
    r.error = RtuError{k, std::move(msg), k == RtuError::Kind::Io ? Error::Code::Io : Error::Code::Decode};
    return r;
}

uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
}  // namespace

std::string RtuError::debug() const { return fmt::format("{}(\"{}\")", kind_name(kind), message); }

std::string closed_text(const std::string& port, const char* opener) {
    return fmt::format("port {} is closed; open it again with {}", port, opener);
}

RtuClient::RtuClient(std::unique_ptr<wv::serial::SerialPort> port)
    : port_(std::move(port)), baud_(port_->baud()), watch_(*port_) {}

std::chrono::microseconds RtuClient::attempt_deadline(const Request& req) const {
    using namespace std::chrono;
    if (baud_ == 0) return duration_cast<microseconds>(kAttemptBase);
    const size_t request_len = req.function == Function::WriteMultiple ? 9 + 2 * req.values.size() : 8;
    const double chars = static_cast<double>(request_len + req.reply_length()) + 2 * 3.5;
    const double line_us = chars * 10.0 * 1e6 / static_cast<double>(baud_);
    return duration_cast<microseconds>(kAttemptBase) + microseconds(static_cast<int64_t>(line_us + 0.5));
}

std::chrono::microseconds RtuClient::settle_time() const {
    using namespace std::chrono;
    // A few character times, but never below what a USB adapter's latency timer holds back.
    const auto chars = baud_ ? microseconds(static_cast<int64_t>(5 * 10.0 * 1e6 / baud_)) : microseconds(0);
    return std::max<microseconds>(chars, milliseconds(20));
}

void RtuClient::lost(const std::error_code& ec) {
    if (closed()) return;
    closed_.store(true, std::memory_order_release);
    WV_ERROR(kCtxLinkTarget, "port {} failed: {}; the link is closed", port_->path(), ec.message());
    (void)port_->close();
}

namespace {
// One read of whatever has arrived; an error of the port comes back as its code.
asio::awaitable<size_t> read_some(asio::posix::stream_descriptor* s, std::array<uint8_t, 256>* b,
                                  std::error_code* ec) {
    try {
        co_return co_await s->async_read_some(asio::buffer(*b), asio::use_awaitable);
    } catch (const std::system_error& e) {
        *ec = e.code();
        co_return 0;
    }
}
}  // namespace

asio::awaitable<void> RtuClient::discard_until_quiet(std::chrono::steady_clock::time_point not_before,
                                                     std::chrono::microseconds quiet) {
    using clock = std::chrono::steady_clock;
    std::array<uint8_t, 256> junk{};
    size_t dropped = 0;
    // Past the window, a line that keeps talking still ends the wait after this long.
    const auto give_up = std::max(clock::now(), not_before) + kDrainLimit;
    // Until the window has passed, whatever arrives is dropped; after it, the line must stay quiet
    // for `quiet` in one stretch.
    while (port_->is_open()) {
        const auto now = clock::now();
        const bool in_window = now < not_before;
        if (!in_window && now >= give_up) break;
        const clock::duration wait = in_window ? clock::duration(not_before - now) : clock::duration(quiet);
        std::error_code ec;
        auto one = read_some(&port_->stream(), &junk, &ec);
        auto timed = wv::runtime::with_deadline(std::move(one), wait);
        auto got = co_await std::move(timed);
        co_await wv::runtime::throw_if_cancelled();
        if (!got) {
            if (!in_window) break;  // quiet for a whole stretch after the window
            continue;
        }
        if (ec) {
            if (ec != asio::error::operation_aborted) lost(ec);
            break;
        }
        dropped += *got;
    }
    if (dropped) WV_DIAG(diag::Level::Debug, kDiag, "dropped {} stale bytes", dropped);
}

asio::awaitable<void> RtuClient::prepare() {
    if (closed() || !port_->is_open() || !dirty_) co_return;
    const auto not_before = window_end_;
    auto settle = discard_until_quiet(not_before, settle_time());
    co_await std::move(settle);
    dirty_ = false;
}

RtuReply check_reply(uint8_t slave, const Request& req, std::span<const uint8_t> f) {
    if (f.size() < 5) return transport(RtuError::Kind::InvalidLength, fmt::format("reply of {} bytes", f.size()));
    const uint16_t got_crc = static_cast<uint16_t>(f[f.size() - 2] | (f[f.size() - 1] << 8));
    const uint16_t calc = utils::crc16_modbus(f.first(f.size() - 2));
    if (got_crc != calc) {
        // The checksum of a frame that carries a secret value gives the value away.
        if (touches_secret(req))
            return transport(RtuError::Kind::InvalidCrc,
                             fmt::format("crc mismatch: received {0}, calculated {0}", utils::kRedacted));
        return transport(RtuError::Kind::InvalidCrc,
                         fmt::format("crc mismatch: received {:#06x}, calculated {:#06x}", got_crc, calc));
    }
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

asio::awaitable<RtuReply> RtuClient::exchange(uint8_t slave, Request req, std::chrono::microseconds deadline) {
    if (closed() || !port_->is_open()) {
        RtuReply r = transport(RtuError::Kind::NotConnected, closed_text(port_->path()));
        r.error.code = Error::Code::Closed;
        co_return r;
    }
    // Until the reply has been read in full and checked, the exchange counts as abandoned, and
    // its answer window is what the next request waits out.
    dirty_ = true;
    window_end_ = std::chrono::steady_clock::now() + deadline;
    const auto frame = encode_request(slave, req);
    std::vector<uint8_t> reply(std::max<size_t>(req.reply_length(), 8));

    auto ex = co_await asio::this_coro::executor;
    const int fd = port_->native_handle();
    watch_.arm(ex, std::chrono::steady_clock::now() + deadline);

    std::error_code ec;
    size_t have = 0;
    bool surplus = false;  // bytes beyond the reply: something else is on the line
    try {
        // Sizes only: write payloads may hold checked values.
        WV_DIAG(diag::Level::Trace, kDiag, "send {} bytes to slave {}, function {:#04x}", frame.size(),
                frame.empty() ? 0 : frame[0], frame.size() > 1 ? frame[1] : 0);
        // Whatever arrived before the request (a duplicated reply, a second responder, an echo)
        // is no answer to it.
        port_->discard_pending_input();
        // The request goes out with a plain write on this thread: a request frame never waits for
        // room on an idle line. What does not fit goes out asynchronously.
        size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t w = ::write(fd, frame.data() + sent, frame.size() - sent);
            if (w > 0) {
                sent += static_cast<size_t>(w);
            } else if (w == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
                auto rest = asio::async_write(port_->stream(), asio::buffer(frame.data() + sent, frame.size() - sent),
                                              asio::use_awaitable);
                co_await std::move(rest);
                sent = frame.size();
            } else if (errno != EINTR) {
                throw std::system_error(std::error_code(errno, asio::error::get_system_category()));
            }
        }
        for (;;) {
            size_t need = needed_length(req, std::span<const uint8_t>(reply.data(), have));
            if (need != 0 && have >= need) {
                if (have > need) {
                    surplus = true;  // dropped here; the line is settled before the next request
                    have = need;
                }
                break;
            }
            if (need > reply.size()) reply.resize(need);
            // The reply cannot be there yet right after the request: wait until the port is
            // readable, then take what has arrived.
            co_await port_->wait_readable();
            const ssize_t n = ::read(fd, reply.data() + have, reply.size() - have);
            if (n > 0) {
                have += static_cast<size_t>(n);
            } else if (n == 0) {
                throw std::system_error(asio::error::eof);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                throw std::system_error(std::error_code(errno, asio::error::get_system_category()));
            }
        }
    } catch (const std::system_error& e) {
        ec = e.code();
    }
    const bool timed_out = watch_.disarm();
    if (ec) {
        if (ec == asio::error::operation_aborted && timed_out) {
            WV_DIAG(diag::Level::Debug, kDiag, "no complete reply in time ({} bytes received)", have);
            RtuReply r;
            r.kind = RtuReply::Kind::Timeout;
            co_return r;
        }
        if (ec == asio::error::operation_aborted) co_return transport(RtuError::Kind::Io, "exchange abandoned");
        lost(ec);
        RtuReply r = transport(RtuError::Kind::NotConnected, closed_text(port_->path()));
        r.error.code = Error::Code::Closed;
        co_return r;
    }
    auto checked = check_reply(slave, req, std::span<const uint8_t>(reply.data(), have));
    if (checked.kind != RtuReply::Kind::Transport && !surplus) dirty_ = false;
    co_return checked;
}

Status RtuClient::close() {
    closed_.store(true, std::memory_order_release);
    return port_->close();
}

}  // namespace wv::modbus
