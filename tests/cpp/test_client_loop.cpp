#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "modbus/canfd_link.hpp"
#include "modbus/client_loop.hpp"
#include "modbus/serial_link.hpp"
#include "test_run_sync.hpp"
#include "utils/crc.hpp"

using namespace std::chrono_literals;
using wv::modbus::Moved;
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
    asio::awaitable<Moved> exchange(uint8_t, Request, std::chrono::microseconds deadline) override {
        events.push_back("x");
        window_end = std::chrono::steady_clock::now() + deadline;
        Moved m;
        m.kind = Moved::Kind::Silent;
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
    std::deque<Moved> script;
    std::vector<std::string> events;
    std::chrono::steady_clock::time_point window_end{};
};

Moved frame(Bytes b, bool surplus = false) {
    Moved m;
    m.kind = Moved::Kind::Frame;
    m.frame = std::move(b);
    m.surplus = surplus;
    return m;
}
Moved of_kind(Moved::Kind k) {
    Moved m;
    m.kind = k;
    m.error = {wv::modbus::ReplyError::Kind::Io, "exchange abandoned", wv::Error::Code::Io};
    return m;
}

}  // namespace

// The loop, not the link, decides when the line must be waited out: after an exchange that was
// abandoned, went unanswered, brought a frame that failed its checks or had bytes after it; never
// after a clean answer. The same rule on both links (CAN FD's wait does nothing).
TEST(ClientLoop, QuietLineWaitFollowsTheOutcomeNotTheLink) {
    // Read holding register 1001 of slave 1, answered 10: checksum low byte first (serial) or
    // high byte first (CAN FD); the same bytes with the checksum swapped fail the check.
    const Bytes serial_good{1, 3, 2, 0, 10, 0x38, 0x43}, canfd_good{1, 3, 2, 0, 10, 0x43, 0x38};
    struct Case {
        const char* name;
        bool canfd;
        Moved first;
        const char* events;  // of two reads, the first answered by `first`, then by a good frame
    };
    const Case cases[] = {
        {"clean answer", false, frame(serial_good), "x x"},
        {"answer with bytes after it", false, frame(serial_good, true), "x q x"},
        {"refused frame, retried", false, frame(canfd_good), "x q x x"},
        {"silence, retried", false, of_kind(Moved::Kind::Silent), "x q x x"},
        {"abandoned, retried", false, of_kind(Moved::Kind::Failed), "x q x x"},
        {"CAN FD clean answer", true, frame(canfd_good), "x x"},
        {"CAN FD refused frame", true, frame(serial_good), "x q x"},
        {"CAN FD silence", true, of_kind(Moved::Kind::Silent), "x q x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link(c.canfd);
        const Bytes& good = c.canfd ? canfd_good : serial_good;
        link.script = {c.first, frame(good), frame(good)};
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
    auto exception = [](bool canfd, uint8_t code) {
        Bytes b{1, 0x86, code};
        const uint16_t c = wv::utils::crc16_modbus(b);
        b.push_back(static_cast<uint8_t>(canfd ? c >> 8 : c & 0xFF));
        b.push_back(static_cast<uint8_t>(canfd ? c & 0xFF : c >> 8));
        return frame(b);
    };
    struct Case {
        bool canfd;
        Moved reply;
        const char* error;  // nullptr: counted as sent
    };
    const Case cases[] = {
        {false, of_kind(Moved::Kind::Silent), nullptr},
        {true, of_kind(Moved::Kind::Silent), nullptr},
        {false, exception(false, 5), nullptr},
        {true, exception(true, 5), nullptr},
        {false, exception(false, 4),
         "slave[1] write_single_register(address: 900, value: 1) failed with exception: Server device failure"},
        {true, exception(true, 4), "Invalid function code"},
        {false, of_kind(Moved::Kind::Failed), "exchange abandoned"},
        {true, of_kind(Moved::Kind::Failed), "exchange abandoned"},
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
