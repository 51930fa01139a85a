#include "modbus/serial_link.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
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

ExchangeResult closed_link() {
    ExchangeResult m;
    m.kind = ExchangeResult::Kind::Closed;
    return m;
}
}  // namespace

const Dialect& serial_dialect() {
    static const Dialect d{
        .checksum = Dialect::Checksum::FrameEnd,
        .attempts = 3,
        .trace_reads = true,
        .addressed = true,
        .exceptions_answer = true,
        .exact_length = true,
        .crc_value = "{0:#06x}",
        .crc_mismatch = "crc mismatch: received {0}, calculated {1}",
        .short_frame = "reply of {0} bytes",
        .wrong_slave = "reply from slave {0}, expected {1}",
        .wrong_function = "reply function code {0}, expected {1}",
        .odd_count = nullptr,
        .count_mismatch = "byte count {0}, expected {1}",
        .echo_length = "reply of {0} bytes",
        .echo_mismatch = "echo address {2} word {3}, expected address {0} word {1}",
        .echo_mismatch_secret = "echo differs from the request",
        .no_reply = nullptr,  // three attempts: their error is "failed after 3 attempts"
        .no_reply_code = Error::Code::Timeout,
        .counted_as_sent = "{0} no reply within {1} ms, counted as sent",
    };
    return d;
}

std::string closed_text(const std::string& port, const char* opener) {
    return fmt::format("port {} is closed; open it again with {}", port, opener);
}

SerialLink::SerialLink(std::unique_ptr<wv::serial::SerialPort> port, wv::serial::WriteCall write_call)
    : port_(std::move(port)), baud_(port_->baud()), io_(*port_, write_call) {}

std::chrono::microseconds SerialLink::attempt_deadline(const Request& req) const {
    using namespace std::chrono;
    if (baud_ == 0) return duration_cast<microseconds>(kAttemptBase);
    const size_t request_len = req.function == Function::WriteMultiple ? 9 + 2 * req.values.size() : 8;
    const double chars = static_cast<double>(request_len + req.reply_length()) + 2 * 3.5;
    const double line_us = chars * 10.0 * 1e6 / static_cast<double>(baud_);
    return duration_cast<microseconds>(kAttemptBase) + microseconds(static_cast<int64_t>(line_us + 0.5));
}

std::chrono::microseconds SerialLink::settle_time() const {
    using namespace std::chrono;
    // A few character times, but never below what a USB adapter's latency timer holds back.
    const auto chars = baud_ ? microseconds(static_cast<int64_t>(5 * 10.0 * 1e6 / baud_)) : microseconds(0);
    return std::max<microseconds>(chars, milliseconds(20));
}

void SerialLink::lost(const std::error_code& ec) {
    if (closed()) return;
    closed_.store(true, std::memory_order_release);
    WV_ERROR(kCtxLinkTarget, "port {} failed: {}; the link is closed", port_->path(), ec.message());
    (void)port_->close();
}

namespace {
// One read of whatever arrives within `wait`: its end, or nullopt when the time ran out first.
// The timer's wait is set up where a failure throws to the caller, the read inside an initiation
// that catches.
asio::awaitable<std::optional<wv::serial::ReadEnd>> read_within(asio::posix::stream_descriptor& s,
                                                                std::span<uint8_t> buf,
                                                                std::chrono::steady_clock::duration wait) {
    // Owned by this frame alone: the timer's wake holds it weakly, so a frame destroyed while it
    // waits (a task dropped at exit) takes the timer with it, and a wake never reaches a stream
    // whose read is over or whose frame is gone. The timer is the port's, on the port's worker,
    // whose thread runs the wake at once: through the task's executor, Asio would allocate to hand
    // it over, and lose it (and with it the read's end) where that fails.
    struct Clock {
        Clock(const asio::any_io_executor& ex, asio::posix::stream_descriptor* s) : timer(ex), stream(s) {}
        asio::steady_timer timer;
        std::mutex m;                            // the wake's thread and the task's
        asio::posix::stream_descriptor* stream;  // null once the read is over
        bool fired = false;
    };
    auto clock = std::make_shared<Clock>(s.get_executor(), &s);
    clock->timer.expires_after(wait);
    clock->timer.async_wait([weak = std::weak_ptr<Clock>(clock)](std::error_code ec) {
        auto c = weak.lock();
        if (ec || !c) return;
        std::lock_guard lk(c->m);
        if (c->stream == nullptr) return;
        c->fired = true;
        std::error_code ignored;
        c->stream->cancel(ignored);
    });
    const wv::serial::ReadEnd end = co_await wv::runtime::await_end(
        [&s, buf](auto wake) { s.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(wake)); });
    bool fired = false;
    {
        std::lock_guard lk(clock->m);
        clock->stream = nullptr;
        fired = clock->fired;
    }
    clock->timer.cancel();
    if (fired && end.ec == asio::error::operation_aborted) co_return std::nullopt;
    co_return end;
}
}  // namespace

asio::awaitable<void> SerialLink::discard_until_quiet(std::chrono::steady_clock::time_point not_before,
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
        auto got = co_await read_within(port_->stream(), junk, wait);
        co_await wv::runtime::throw_if_cancelled();
        if (!got) {
            if (!in_window) break;  // quiet for a whole stretch after the window
            continue;
        }
        if (const std::error_code ec = got->ec) {
            wv::runtime::throw_if_no_memory(ec);
            // Aborted, but not by this call's cancellation (that threw above): a cancellation
            // of the port's waits meant for another operation. The window is not over for it.
            if (ec == asio::error::operation_aborted) continue;
            lost(ec);
            break;
        }
        dropped += got->n;
    }
    if (dropped) WV_DIAG(diag::Level::Debug, kDiag, "dropped {} stale bytes", dropped);
}

size_t needed_length(const Request& req, std::span<const uint8_t> got) {
    if (got.size() < 2) return 0;
    if (got[1] == (req.code() | 0x80)) return 5;
    if (got[1] != req.code()) return got.size();  // not this reply: stop reading, the check says why
    if (!req.is_read()) return 8;
    if (got.size() < 3) return 0;
    if (got[2] != 2u * req.count) return got.size();
    return 5u + got[2];
}

ExchangeResult SerialLink::unanswered(const std::error_code& ec, bool timed_out, size_t have) {
    if (ec == asio::error::operation_aborted && timed_out) {
        WV_DIAG(diag::Level::Debug, kDiag, "no complete reply in time ({} bytes received)", have);
        ExchangeResult m;
        m.kind = ExchangeResult::Kind::Silent;
        return m;
    }
    if (ec == asio::error::operation_aborted) {
        ExchangeResult m;
        m.error = ReplyError{ReplyError::Kind::Io, "exchange abandoned", Error::Code::Io};
        return m;
    }
    // The reply's wait could not be set up: the call ends with MemoryError, the port serves on.
    if (ec == std::errc::not_enough_memory) {
        ExchangeResult m;
        m.error = ReplyError{ReplyError::Kind::Io, "out of memory", Error::Code::OutOfMemory};
        return m;
    }
    lost(ec);
    return closed_link();
}

asio::awaitable<ExchangeResult> SerialLink::exchange(uint8_t slave, Request req, std::chrono::microseconds deadline) {
    if (closed() || !port_->is_open()) co_return closed_link();
    const auto frame = encode_request(slave, req);
    std::vector<uint8_t> reply(std::max<size_t>(req.reply_length(), 8));

    auto ex = co_await asio::this_coro::executor;
    // Armed before the write, so that a write that never completes ends by then too.
    io_.begin(ex, std::chrono::steady_clock::now() + deadline);

    std::chrono::steady_clock::time_point sent{};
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
        io_.expect_input(ex);
        auto rest = io_.write(frame);  // what the driver did not take at once
        if (rest) co_await std::move(*rest);
        // The reply wait runs from here: a thread held up before or in the write (pre-empted, a
        // page fault, a slow driver) must not shorten it.
        sent = std::chrono::steady_clock::now();
        io_.extend(sent + deadline);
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
            auto got = io_.read_some(ex, std::span<uint8_t>(reply).subspan(have));
            const wv::serial::ReadEnd end = co_await std::move(got);
            if (end.ec) {
                ec = end.ec;
                break;
            }
            have += end.n;
        }
    } catch (const std::system_error& e) {
        ec = e.code();
    }
    const bool timed_out = io_.end();
    // A request that never went out in full: what did go out went out before now.
    if (sent == std::chrono::steady_clock::time_point{}) [[unlikely]]
        sent = std::chrono::steady_clock::now();
    if (ec) [[unlikely]] {
        ExchangeResult m = unanswered(ec, timed_out, have);
        m.sent = sent;
        co_return m;
    }
    reply.resize(have);
    ExchangeResult m;
    m.kind = ExchangeResult::Kind::Frame;
    m.frame = std::move(reply);
    m.surplus = surplus;
    m.sent = sent;
    co_return m;
}

std::string SerialLink::closed_text() const { return wv::modbus::closed_text(port_->path()); }

Status SerialLink::close() {
    closed_.store(true, std::memory_order_release);
    return port_->close();
}

}  // namespace wv::modbus
