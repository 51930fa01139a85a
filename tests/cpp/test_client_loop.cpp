#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "modbus/canfd_link.hpp"
#include "modbus/client_loop.hpp"
#include "modbus/serial_link.hpp"
#include "test_run_sync.hpp"
#include "utils/crc.hpp"

namespace test_client_loop {

using namespace std::chrono_literals;
using wv::modbus::ExchangeResult;
using wv::modbus::Request;
using Bytes = std::vector<uint8_t>;

namespace {

// A link that answers from a script (silence once it runs out) and writes down what the loop
// asks of it: "x" an exchange, "q" a wait for the quiet line.
class ScriptedLink : public wv::modbus::Link {
public:
    explicit ScriptedLink(bool canfd) : canfd_(canfd) {}
    Kind kind() const override { return canfd_ ? Kind::CanFd : Kind::Serial; }
    const wv::modbus::Dialect& dialect() const override {
        return canfd_ ? wv::modbus::canfd_dialect() : wv::modbus::serial_dialect();
    }
    std::chrono::microseconds attempt_deadline(const Request&) const override { return canfd_ ? 0ms : 50ms; }
    std::chrono::microseconds settle_time() const override { return 20ms; }
    asio::awaitable<ExchangeResult> exchange(uint8_t, Request, std::chrono::microseconds deadline) override {
        events.push_back("x");
        window_end = std::chrono::steady_clock::now() + deadline;
        ExchangeResult m;
        m.kind = ExchangeResult::Kind::Silent;
        if (!script.empty()) {
            m = script.front();
            script.pop_front();
        }
        co_return m;
    }
    asio::awaitable<void> discard_until_quiet(std::chrono::steady_clock::time_point not_before,
                                              std::chrono::microseconds quiet) override {
        events.push_back("q");
        // The whole answer window of the exchange that left the line unsettled, then quiet.
        EXPECT_LE(not_before, window_end);
        EXPECT_GT(not_before, window_end - 1s);
        EXPECT_EQ(quiet, settle_time());
        co_return;
    }
    std::string closed_text() const override { return "closed"; }
    wv::Status close() override { return {}; }
    bool closed() const override { return false; }

    bool canfd_;
    std::deque<ExchangeResult> script;
    std::vector<std::string> events;
    std::chrono::steady_clock::time_point window_end{};
};

ExchangeResult frame(Bytes b, bool surplus = false) {
    ExchangeResult m;
    m.kind = ExchangeResult::Kind::Frame;
    m.frame = std::move(b);
    m.surplus = surplus;
    return m;
}
ExchangeResult of_kind(ExchangeResult::Kind k) {
    ExchangeResult m;
    m.kind = k;
    m.error = {wv::modbus::ReplyError::Kind::Io, "exchange abandoned", wv::Error::Code::Io};
    return m;
}

// An exception reply of slave 1 to `function` (high bit set), with its checksum in each link's
// byte order.
ExchangeResult exception_frame(bool canfd, uint8_t function, uint8_t code) {
    Bytes b{1, static_cast<uint8_t>(function | 0x80), code};
    const uint16_t c = wv::utils::crc16_modbus(b);
    b.push_back(static_cast<uint8_t>(canfd ? c >> 8 : c & 0xFF));
    b.push_back(static_cast<uint8_t>(canfd ? c & 0xFF : c >> 8));
    return frame(b);
}

// Slave 1's reply to a read of one holding register, on the serial road (checksum low byte first).
Bytes serial_reply(uint16_t value) {
    Bytes b{1, 3, 2, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
    const uint16_t c = wv::utils::crc16_modbus(b);
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

// A serial line with a device on it, in order of events rather than time. Every request is
// answered with its register's value, in the same reply shape, either within its answer window
// or late: just after the quiet wait that follows the window has ended, as the next request
// goes out. A reply still in flight when a request goes out is taken as that request's answer
// (it arrives after the request's flush: nothing in its bytes says whose it is); a wait for the
// quiet line drops every reply due within its window.
class WireLink : public ScriptedLink {
public:
    enum class Timing { OnTime, Late, Never };
    WireLink() : ScriptedLink(false) {}

    asio::awaitable<ExchangeResult> exchange(uint8_t slave, Request req, std::chrono::microseconds deadline) override {
        auto noted = ScriptedLink::exchange(slave, req, deadline);
        (void)co_await std::move(noted);
        for (auto& r : in_flight) r.late = false;  // late replies land now, after this request
        const Timing t = timings.empty() ? Timing::OnTime : timings.front();
        if (!timings.empty()) timings.pop_front();
        if (t != Timing::Never) in_flight.push_back({serial_reply(registers.at(req.address)), t == Timing::Late});
        for (auto it = in_flight.begin(); it != in_flight.end(); ++it) {
            if (it->late) continue;
            ExchangeResult m = frame(it->bytes);
            in_flight.erase(it);
            co_return m;
        }
        co_return of_kind(ExchangeResult::Kind::Silent);
    }
    asio::awaitable<void> discard_until_quiet(std::chrono::steady_clock::time_point not_before,
                                              std::chrono::microseconds quiet) override {
        auto noted = ScriptedLink::discard_until_quiet(not_before, quiet);
        co_await std::move(noted);
        std::erase_if(in_flight, [](const InFlight& r) { return !r.late; });
    }

    struct InFlight {
        Bytes bytes;
        bool late;
    };
    std::map<uint16_t, uint16_t> registers;
    std::deque<Timing> timings;  // per request, in order; on time once it runs out
    std::deque<InFlight> in_flight;
};

}  // namespace

// The loop, not the link, decides when the line must be waited out: after an exchange that was
// abandoned, went unanswered, brought a frame that failed its checks or had bytes after it, or
// left an attempt unanswered before a later one was answered; never after a clean answer. Between
// the attempts of one exchange, only after the attempt before went unanswered or was refused. The
// same rule on both links (CAN FD's wait does nothing).
TEST(ClientLoop, QuietLineWaitFollowsTheOutcomeNotTheLink) {
    // Read holding register 1001 of slave 1, answered 10: checksum low byte first (serial) or
    // high byte first (CAN FD); the same bytes with the checksum swapped fail the check.
    const Bytes serial_good{1, 3, 2, 0, 10, 0x38, 0x43}, canfd_good{1, 3, 2, 0, 10, 0x43, 0x38};
    const ExchangeResult silent = of_kind(ExchangeResult::Kind::Silent), busy = exception_frame(false, 3, 6);
    struct Case {
        const char* name;
        bool canfd;
        std::vector<ExchangeResult> first;  // the first read's attempts, up to its answer
        const char* events;        // of two reads, the second answered by a good frame
    };
    const Case cases[] = {
        {"clean answer", false, {frame(serial_good)}, "x x"},
        {"answer with bytes after it", false, {frame(serial_good, true)}, "x q x"},
        {"refused frame, retried", false, {frame(canfd_good)}, "x q x x"},
        {"silence, retried", false, {silent}, "x q x q x"},
        {"abandoned, retried", false, {of_kind(ExchangeResult::Kind::Failed)}, "x q x q x"},
        {"silence, then refused by exceptions", false, {silent, busy, busy}, "x q x x q x"},
        {"exception, then silence, retried", false, {busy, silent}, "x x q x q x"},
        {"exceptions, retried", false, {busy, busy}, "x x x x"},
        {"CAN FD clean answer", true, {frame(canfd_good)}, "x x"},
        {"CAN FD refused frame", true, {frame(serial_good)}, "x q x"},
        {"CAN FD silence", true, {silent}, "x q x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link(c.canfd);
        const Bytes& good = c.canfd ? canfd_good : serial_good;
        link.script.assign(c.first.begin(), c.first.end());
        link.script.push_back(frame(good));
        link.script.push_back(frame(good));
        wv::modbus::ClientLoop loop;
        (void)wvtest::run_sync(loop.run(&link, 1, Request::read_holding(1001, 1), ""));
        auto second = wvtest::run_sync(loop.run(&link, 1, Request::read_holding(1001, 1), ""));
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(*second, std::vector<uint16_t>{10});
        std::string seen;
        for (const auto& e : link.events) seen += (seen.empty() ? "" : " ") + e;
        EXPECT_EQ(seen, c.events);
        EXPECT_EQ(loop.unsettled_until().has_value(), false);
    }
}

// Registers 900 and 1009 go out once on either link: no reply or Acknowledge counts as sent,
// any other outcome is the attempt's own error, and nothing is retried.
TEST(ClientLoop, NoRetryRegistersOnBothLinks) {
    const Request enter = Request::write_single(900, 1);
    // Exception replies (function 0x86) with their checksums, in each link's byte order.
    auto exception = [](bool canfd, uint8_t code) { return exception_frame(canfd, 6, code); };
    struct Case {
        bool canfd;
        ExchangeResult reply;
        const char* error;  // nullptr: counted as sent
    };
    const Case cases[] = {
        {false, of_kind(ExchangeResult::Kind::Silent), nullptr},
        {true, of_kind(ExchangeResult::Kind::Silent), nullptr},
        {false, exception(false, 5), nullptr},
        {true, exception(true, 5), nullptr},
        {false, exception(false, 4),
         "slave[1] write_single_register(address: 900, value: 1) failed with exception: Server device failure"},
        {true, exception(true, 4), "Invalid function code"},
        {false, of_kind(ExchangeResult::Kind::Failed), "exchange abandoned"},
        {true, of_kind(ExchangeResult::Kind::Failed), "exchange abandoned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.canfd ? "CAN FD " : "serial ") << (c.error ? c.error : "sent"));
        ScriptedLink link(c.canfd);
        link.script = {c.reply};
        wv::modbus::ClientLoop loop;
        auto r = wvtest::run_sync(loop.run(&link, 1, enter, "slave[1] write_single_register(address: 900, value: 1)"));
        EXPECT_EQ(link.events, std::vector<std::string>{"x"});
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        } else {
            EXPECT_TRUE(r) << r.error().message;
        }
    }
}

// A reply that comes just as the wait after an abandoned attempt ends is taken by the retry (the
// same request: harmless), but the retry's own reply is then still on its way. The exchange ends
// with the line unsettled, so the next request, of another register in the same reply shape,
// waits it out instead of taking that reply for its own answer.
TEST(ClientLoop, ALateReplyNeverShiftsLaterAnswers) {
    using T = WireLink::Timing;
    struct Case {
        const char* name;
        std::vector<T> first;  // the attempts of the first read
    };
    const Case cases[] = {
        {"first attempt answered late", {T::Late}},
        {"first unanswered, second answered late", {T::Never, T::Late}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireLink link;
        link.registers = {{1001, 1958}, {1002, 1931}, {1003, 7}, {1004, 1958 ^ 0xFF}};
        link.timings.assign(c.first.begin(), c.first.end());
        wv::modbus::ClientLoop loop;
        for (const auto& [address, value] : link.registers) {
            auto got = wvtest::run_sync(loop.run(&link, 1, Request::read_holding(address, 1), ""));
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, std::vector<uint16_t>{value}) << "read of register " << address;
        }
        EXPECT_FALSE(loop.unsettled_until().has_value());
    }
}

}  // namespace test_client_loop
