// The serial link alone, over a pseudo-terminal whose far end the test reads and writes by hand:
// the time an attempt and the settling may take, what is taken as the reply and what is not, how
// the wait for a quiet line ends, and what a port failing under the link does to it. Each task
// runs on an io_context stepped by the test, so that an interleaving is forced, not hoped for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "modbus/serial_link.hpp"
#include "serial/serialport.hpp"
#include "test_held_write.hpp"
#include "test_modbus_support.hpp"
#include "test_pty.hpp"
#include "utils/crc.hpp"

namespace test_serial_link {

using namespace std::chrono_literals;
using wv::modbus::ExchangeResult;
using wv::modbus::Request;
using Bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

namespace {

// A pseudo-terminal: the link opens the near end by its path, the test plays the hand on the far
// end.
class Line {
public:
    const std::string& path() const { return pty_.path; }
    void put(const Bytes& b) const { (void)!::write(pty_.master, b.data(), b.size()); }
    // The next `n` bytes the link sent; fewer when nothing more came for 5 s.
    Bytes take(size_t n) const {
        Bytes out;
        while (out.size() < n) {
            pollfd p{pty_.master, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            uint8_t buf[64];
            const ssize_t r = ::read(pty_.master, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // The device is gone (an adapter unplugged): the far end closes for good.
    void vanish() { pty_.close_master(); }

private:
    HeldPty pty_;
};

std::unique_ptr<wv::serial::SerialPort> open_port(const Line& line, asio::io_context& io, uint32_t baud = 115200) {
    auto opened = wv::serial::SerialPort::open(line.path(), baud, io.get_executor());
    if (!opened) throw std::runtime_error(opened.error().message);
    return std::move(*opened);
}

// A read reply of slave 1 carrying `words`, checksum low byte first.
Bytes read_reply(uint8_t function, std::vector<uint16_t> words) {
    Bytes b{1, function, static_cast<uint8_t>(2 * words.size())};
    for (const uint16_t w : words) {
        b.push_back(static_cast<uint8_t>(w >> 8));
        b.push_back(static_cast<uint8_t>(w & 0xFF));
    }
    const uint16_t c = wv::utils::crc16_modbus(b);
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

using Ended = wvtest::Ended<ExchangeResult>;
using wvtest::spawn_noted;

// Runs `io` until `end` is reached; generous, so that only a task that never ends fails it.
void finish(asio::io_context& io, const Ended& end) {
    const auto give_up = clock_type::now() + 20s;
    while (!end.done && clock_type::now() < give_up) {
        io.restart();
        io.run_for(100ms);
    }
}

ExchangeResult exchange(asio::io_context& io, wv::modbus::SerialLink& link, const Request& req,
                        std::chrono::microseconds deadline) {
    Ended end;
    spawn_noted(io, link.exchange(1, req, deadline), nullptr, &end);
    finish(io, end);
    if (!end.done) throw std::runtime_error("the exchange never ended");
    if (end.error) std::rethrow_exception(end.error);
    return end.result;
}

}  // namespace

// One attempt may take 50 ms plus the line time of request and reply at 10 bits a byte, plus a
// 3.5-character gap before each frame; the settling waits five characters, or the 20 ms a USB
// adapter's latency timer holds input back, whichever is longer. Figures worked out by hand.
TEST(SerialLink, AttemptAndSettleTimesFollowTheRate) {
    struct Case {
        const char* what;
        uint32_t baud;
        Request req;
        int64_t attempt_us;
        int64_t settle_us;
    };
    const Case cases[] = {
        // (8 + 7 + 7) chars * 10 bits / 9600 = 22916.7 us
        {"one register at 9600", 9600, Request::read_holding(0, 1), 72917, 20000},
        // (8 + 25 + 7) * 10 / 115200 = 3472.2 us
        {"ten registers at 115200", 115200, Request::read_input(0, 10), 53472, 20000},
        // (9 + 8 + 8 + 7) * 10 / 19200 = 16666.7 us
        {"four values written at 19200", 19200, Request::write_multiple(0, {1, 2, 3, 4}), 66667, 20000},
        // (8 + 8 + 7) * 10 / 1200 = 191666.7 us; five characters: 41666.7 us
        {"one value written at 1200", 1200, Request::write_single(0, 1), 241667, 41666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Line line;
        asio::io_context io;
        wv::modbus::SerialLink link(open_port(line, io, c.baud));
        EXPECT_EQ(link.attempt_deadline(c.req).count(), c.attempt_us);
        EXPECT_EQ(link.settle_time().count(), c.settle_us);
    }
}

// Whatever the line held before the request went out (a duplicated reply, a second responder)
// is no answer to it: the link takes the reply that came after.
TEST(SerialLink, InputBeforeTheRequestIsNoAnswerToIt) {
    Line line;
    asio::io_context io;
    auto port = open_port(line, io);
    const int near = port->native_handle();
    wv::modbus::SerialLink link(std::move(port));
    const Bytes stale = read_reply(3, {999}), fresh = read_reply(3, {7});
    line.put(stale);
    pollfd p{near, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the stale reply never reached the port";

    std::thread hand([&] {
        if (line.take(8).size() == 8) line.put(fresh);
    });
    const ExchangeResult got = exchange(io, link, Request::read_holding(5, 1), 2s);
    hand.join();
    ASSERT_EQ(got.kind, ExchangeResult::Kind::Frame);
    EXPECT_EQ(got.frame, fresh);
    EXPECT_FALSE(got.surplus);
}

// Bytes that follow the reply are reported, not taken into it: something else is on the line.
TEST(SerialLink, BytesBeyondTheReplyAreReported) {
    struct Case {
        const char* what;
        Request req;
        Bytes reply;
        Bytes after;
    };
    const Bytes exception_reply = [] {
        Bytes b{1, 0x83, 2};
        const uint16_t c = wv::utils::crc16_modbus(b);
        b.push_back(static_cast<uint8_t>(c & 0xFF));
        b.push_back(static_cast<uint8_t>(c >> 8));
        return b;
    }();
    const Case cases[] = {
        {"the reply alone", Request::read_holding(5, 1), read_reply(3, {7}), {}},
        {"one byte more", Request::read_holding(5, 1), read_reply(3, {7}), {0x00}},
        {"three bytes more", Request::read_holding(5, 1), read_reply(3, {7}), {0xDE, 0xAD, 0x01}},
        {"bytes after an exception reply", Request::read_holding(5, 1), exception_reply, {0x11, 0x22}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Line line;
        asio::io_context io;
        wv::modbus::SerialLink link(open_port(line, io));
        std::thread hand([&] {
            Bytes all = c.reply;
            all.insert(all.end(), c.after.begin(), c.after.end());
            if (line.take(8).size() == 8) line.put(all);  // in one write: it arrives as one
        });
        const ExchangeResult got = exchange(io, link, c.req, 2s);
        hand.join();
        ASSERT_EQ(got.kind, ExchangeResult::Kind::Frame);
        EXPECT_EQ(got.frame, c.reply);
        EXPECT_EQ(got.surplus, !c.after.empty());
    }
}

// A write held up (the thread pre-empted, a slow driver) does not eat into the reply wait: the
// hand answers well inside the deadline counted from when the request went out, but after the
// deadline counted from when the exchange began.
TEST(SerialLink, TheReplyWaitRunsFromTheRequestHavingGoneOut) {
    constexpr auto kHold = 300ms, kDeadline = 400ms, kAnswerAfter = 200ms;
    Line line;
    asio::io_context io;
    wv::modbus::SerialLink link(open_port(line, io), &wvtest::held_write);
    const Bytes reply = read_reply(3, {7});
    std::thread hand([&] {
        if (line.take(8).size() != 8) return;
        std::this_thread::sleep_for(kAnswerAfter);
        line.put(reply);
    });
    const auto began = clock_type::now();
    const ExchangeResult got = [&] {
        wvtest::HeldWrite held(kHold);
        return exchange(io, link, Request::read_holding(5, 1), kDeadline);
    }();
    hand.join();
    ASSERT_EQ(got.kind, ExchangeResult::Kind::Frame) << "the wait counted the held write";
    EXPECT_EQ(got.frame, reply);
    EXPECT_GE(got.sent - began, kHold) << "the request counted as sent before its write";
}

// The device vanishes, before a request or while its reply is awaited: the exchange reports the
// link closed, the link says so from then on, and one Error line names the port.
TEST(SerialLink, APortThatFailsClosesTheLink) {
    for (const bool while_waiting : {false, true}) {
        SCOPED_TRACE(while_waiting ? "gone while the reply is awaited" : "gone before the request");
        wvtest::CaptureSink sink;
        Line line;
        asio::io_context io;
        wv::modbus::SerialLink link(open_port(line, io));
        std::thread hand([&] {
            if (while_waiting) line.take(8);
            line.vanish();
        });
        if (!while_waiting) hand.join();
        const ExchangeResult got = exchange(io, link, Request::read_holding(5, 1), 5s);
        if (while_waiting) hand.join();
        EXPECT_EQ(got.kind, ExchangeResult::Kind::Closed);
        EXPECT_TRUE(link.closed());
        EXPECT_EQ(exchange(io, link, Request::read_holding(5, 1), 5s).kind, ExchangeResult::Kind::Closed);
        const auto errors = sink.messages(wv::log::Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("port " + line.path() + " failed"), std::string::npos) << errors[0];
    }
}

// An exchange whose read is ended as cancelled before its deadline (its own task's cancellation,
// or another operation's cancellation of the port's waits) was abandoned: it is no silence, so it
// is not retried as one.
TEST(SerialLink, AnExchangeCancelledBeforeItsDeadlineIsAbandoned) {
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "its own cancellation" : "another operation's");
        Line line;
        asio::io_context io;
        auto port = open_port(line, io);
        wv::serial::SerialPort* raw = port.get();
        wv::modbus::SerialLink link(std::move(port));
        asio::cancellation_signal sig;
        Ended end;
        spawn_noted(io, link.exchange(1, Request::read_holding(5, 1), 10s), &sig, &end);
        io.poll();  // the request goes out
        ASSERT_EQ(line.take(8).size(), 8u);
        io.poll();  // the exchange waits in its read
        ASSERT_FALSE(end.done);
        if (own)
            sig.emit(asio::cancellation_type::terminal);
        else
            raw->cancel_worker_wait();
        finish(io, end);
        ASSERT_TRUE(end.done);
        ASSERT_FALSE(end.error);
        EXPECT_EQ(end.result.kind, ExchangeResult::Kind::Failed);
        EXPECT_EQ(end.result.error.message, "exchange abandoned");
        EXPECT_FALSE(link.closed());
    }
}

namespace {
// The wait for a quiet line under a caller that may turn off Asio's own check of cancellation.
asio::awaitable<void> drain(wv::modbus::SerialLink* link, bool asio_checks, clock_type::time_point not_before,
                            std::chrono::microseconds quiet) {
    if (!asio_checks) co_await asio::this_coro::throw_if_cancelled(false);
    co_await link->discard_until_quiet(not_before, quiet);
}
}  // namespace

// Cancelled while it waits out the window, the wait for a quiet line ends at once as cancelled,
// whether or not its caller kept Asio's check.
TEST(SerialLink, TheQuietWaitEndsAtItsOwnCancellation) {
    for (const bool asio_checks : {true, false}) {
        SCOPED_TRACE(asio_checks ? "caller with Asio's check" : "caller without Asio's check");
        Line line;
        asio::io_context io;
        wv::modbus::SerialLink link(open_port(line, io));
        asio::cancellation_signal sig;
        Ended end;
        spawn_noted(io, drain(&link, asio_checks, clock_type::now() + 2s, 20ms), &sig, &end);
        io.poll();  // in the drain's read
        ASSERT_FALSE(end.done);
        sig.emit(asio::cancellation_type::terminal);
        finish(io, end);
        ASSERT_TRUE(end.done);
        EXPECT_TRUE(wvtest::aborted(end.error)) << "the wait ran on past its cancellation";
    }
}

// Once the window has passed, the port's waits cancelled for another operation do not end the
// quiet stretch: the line must still be quiet for the whole of it after that.
TEST(SerialLink, AForeignCancellationIsNoQuiet) {
    constexpr auto kQuiet = 300ms;
    Line line;
    asio::io_context io;
    auto port = open_port(line, io);
    wv::serial::SerialPort* raw = port.get();
    wv::modbus::SerialLink link(std::move(port));
    Ended end;
    spawn_noted(io, drain(&link, true, clock_type::now(), kQuiet), nullptr, &end);
    io.poll();  // past the window, in the quiet stretch's read
    ASSERT_FALSE(end.done);
    const auto cancelled = clock_type::now();
    raw->cancel_worker_wait();
    finish(io, end);
    ASSERT_TRUE(end.done);
    EXPECT_FALSE(end.error);
    EXPECT_GE(clock_type::now() - cancelled, kQuiet) << "the cancellation counted as quiet";
}

}  // namespace test_serial_link
