/*
 * Exercises the CAN FD Modbus road against scripted host callables. A FakeHost records each
 * transmitted frame and answers each receive call from a queue of identifier and byte pairs. Tests
 * open a SharedModbusCtx or a bare CanFdLink over it and drive register calls through run_sync.
 * Most tests first install a global CAN FD configuration through CanFdConfig and reset it
 * afterwards, because that configuration decides which road a context may take. Held and timed
 * hosts block one callable on a condition variable, which forces the link's deadline paths while
 * the callable still runs on another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "modbus/canfd_link.hpp"
#include "modbus/client_loop.hpp"
#include "modbus/modbus_ctx.hpp"
#include "test_bus_calls.hpp"
#include "test_modbus_support.hpp"
#include "zelto/api/identity.hpp"
#include "zelto/config.hpp"

namespace test_canfd {

using namespace wvtest;
using namespace std::chrono_literals;
using wv::log::Level;
using wv::modbus::ModbusCtx;
using wv::modbus::SharedModbusCtx;
using Bytes = std::vector<uint8_t>;
using Regs = std::vector<uint16_t>;

namespace {

// One transmit call as the host saw it; frame holds a copy of the span's bytes, padding included.
struct Sent {
    uint8_t slave;
    uint32_t can_id;
    Bytes frame;
};

// The host's callables: records what is sent and answers from a script.
class FakeHost : public wv::modbus::CanFdHooks {
public:
    // Copies the frame because the span only views the link's buffer for the length of the call;
    // the mutex is there because callables can run on another thread than the test.
    wv::Status transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> frame) override {
        std::lock_guard lk(m);
        sent.push_back({slave, can_id, Bytes(frame.begin(), frame.end())});
        return {};
    }
    // Notes which slave each receive was for, then hands out the oldest scripted reply; with
    // nothing scripted it returns an error instead of a frame.
    wv::Result<std::pair<uint32_t, Bytes>> receive(uint8_t slave) override {
        std::lock_guard lk(m);
        rx_slaves.push_back(slave);
        if (replies.empty()) return wv::op_error("TimeoutError: no frame");
        auto r = replies.front();
        replies.pop_front();
        return r;
    }
    // Replies are served first in, first out, one per receive call, so a test scripts them in the
    // order its calls will read them.
    void reply(uint32_t id, Bytes b) { replies.emplace_back(id, std::move(b)); }

    std::mutex m;
    std::vector<Sent> sent;
    std::vector<uint8_t> rx_slaves;
    std::deque<std::pair<uint32_t, Bytes>> replies;
};

// A write's echo: its six bytes and their checksum, low byte first (or high byte first).
Bytes echo(Bytes six, bool high_first = false) {
    // For the bytes 1, 6, 0x03, 0xF2, 0, 5 the checksum is 0x7EE8, so the default order appends
    // 0xE8, 0x7E and high_first appends 0x7E, 0xE8.
    const uint16_t c = wv::utils::crc16_modbus(six);
    six.push_back(static_cast<uint8_t>(high_first ? c >> 8 : c & 0xFF));
    six.push_back(static_cast<uint8_t>(high_first ? c & 0xFF : c >> 8));
    return six;
}

// Resets, then installs V2Basic firmware on the CAN FD protocol for the test's scope; the
// destructor resets again so the next test does not inherit a global configuration.
struct CanFdConfig {
    CanFdConfig() {
        wv::zelto::ZeltoConfig::reset_for_testing();
        (void)wv::zelto::ZeltoConfig::init(wv::zelto::ZeltoFirmwareType::V2Basic, wv::zelto::ZeltoProtocolType::CanFd,
                                           1024);
    }
    ~CanFdConfig() { wv::zelto::ZeltoConfig::reset_for_testing(); }
};

// One exchange that hands back the whole reply frame, after the identifier checks only.
wv::Result<Bytes> send_raw(FakeHost& host, uint8_t slave, const Bytes& b) {
    // The driver flag is passed as true; the same call with false is refused before anything is
    // transmitted, as DriverFlagFalseFailsBeforeTransmit shows.
    return wv::modbus::canfd_transact(&host, true, slave, b);
}

// A read reply from slave 1, function 3, byte count 2, the value 10, then the checksum 0x4338
// carried high byte first.
const Bytes kWorkedReply{0x01, 0x03, 0x02, 0x00, 0x0A, 0x43, 0x38};

}  // namespace

// Each payload length maps up to the smallest CAN FD frame length that holds it (0 to 8, then 12,
// 16, 20, 24, 32, 48, 64): 9 goes to 12 and 33 to 48, while 0 and anything over 64 give 0.
TEST(CanFd, FrameLengths) {
    const std::pair<size_t, size_t> table[] = {{1, 1}, {8, 8}, {9, 12}, {13, 16}, {20, 20}, {21, 24},
                                               {25, 32}, {33, 48}, {49, 64}, {64, 64}, {0, 0}, {65, 0}};
    for (auto [n, len] : table) EXPECT_EQ(wv::modbus::canfd_frame_length(n), len) << n;
}

TEST(CanFd, WorkedExampleThroughTheHostCallables) {
    CanFdConfig cfg;
    FakeHost host;
    CaptureSink sink;
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, &host));
    host.reply(65800, kWorkedReply);
    EXPECT_EQ(run_sync(read_holding(ctx, 1, 1001, 1)).value(), Regs{10});
    ASSERT_EQ(host.sent.size(), 1u);
    // The sent identifier is 65536 + 256 + 8; its low byte is the payload length, as the 33-byte
    // write (65536 + 256 + 33) and the 13-byte one (65805) below also show.
    EXPECT_EQ(host.sent[0].can_id, 65800u);
    // Address 1001 goes out as 0x03, 0xE9 and the count as 0x00, 0x01, followed by two checksum
    // bytes.
    EXPECT_EQ(host.sent[0].frame, (Bytes{0x01, 0x03, 0x03, 0xE9, 0x00, 0x01, 0x55, 0xBA}));
    EXPECT_EQ(host.rx_slaves, Bytes{1});
    EXPECT_TRUE(sink.messages(Level::Trace).empty());  // reads log no operation text on this road
    // The Debug line lists the same bytes in decimal; len is the payload length and dlc the padded
    // frame length, both 8 here.
    EXPECT_EQ(sink.messages(Level::Debug),
              std::vector<std::string>{"canfd send, can_id: 65800, data: [1, 3, 3, 233, 0, 1, 85, 186], len: 8, dlc: 8"});

    // The worked reply with its checksum bytes swapped: read high byte first the carried checksum
    // is 0x3843 = 14403, while the computed one stays 0x4338 = 17208, so the read fails and names
    // both.
    host.reply(65800, {0x01, 0x03, 0x02, 0x00, 0x0A, 0x38, 0x43});
    auto r = run_sync(read_holding(ctx, 1, 1001, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "crc check failed, expected: 14403, calculated: 17208");
}

// Each case feeds one scripted reply to a fresh one-register read; every reply passes the checks
// before the one its message names.
TEST(CanFd, ReplyChecksInOrder) {
    CanFdConfig cfg;
    FakeHost host;
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, &host));
    struct Case {
        uint32_t id;
        Bytes reply;
        const char* error;  // nullptr: success
    };
    // The worked reply padded with zeros to 12 bytes, a valid frame length: padding after the
    // checksum does not fail the read.
    Bytes zero_filled = kWorkedReply;
    zero_filled.resize(12, 0);
    // 0x10208 differs from 65800 (0x10108) in its second byte and trips the master check, 0x20108
    // differs in its top byte and trips the slave check. Identifier 0 and an empty reply both
    // count as no response. A byte count of 4 needs 3 header bytes, 4 data bytes and 2 checksum
    // bytes, 9 in all.
    const Case cases[] = {
        {0x10208, kWorkedReply, "Invalid master ID"},
        {0x20108, kWorkedReply, "Invalid slave ID"},
        {0, kWorkedReply, "No response from slave"},
        {65800, {}, "No response from slave"},
        {65800, {1, 3, 2, 0}, "Invalid data length, expected at least 5 bytes, got 4"},
        {65800, {2, 3, 2, 0, 10, 0, 0}, "Invalid device ID"},
        {65800, {1, 0x83, 2, 0xC0, 0xF1}, "Invalid function code"},
        {65800, {1, 3, 3, 0, 10, 1, 0, 0}, "Invalid byte count, expected even number, got 3"},
        {65800, {1, 3, 4, 0, 10, 0}, "Invalid data length, byte count 4 needs 9 bytes, got 6"},
        {65800, zero_filled, nullptr},
    };
    // The host and context are shared across cases; each case scripts one reply and its read takes
    // it, so nothing leaks into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "ok");
        host.reply(c.id, c.reply);
        auto r = run_sync(read_holding(ctx, 1, 1001, 1));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, Regs{10});
        }
    }
}

// Asks for 10 registers while the reply carries a byte count of 4: the result has two values, so
// the count comes from the reply, not the request.
TEST(CanFd, ReadReturnsWhatTheReplyCarries) {
    CanFdConfig cfg;
    FakeHost host;
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, &host));
    Bytes reply{1, 3, 4, 0, 1, 0, 2};
    uint16_t crc = wv::utils::crc16_modbus(reply);
    reply.push_back(static_cast<uint8_t>(crc >> 8));  // this link carries the reply CRC high byte first
    reply.push_back(static_cast<uint8_t>(crc & 0xFF));
    host.reply(65800, reply);
    EXPECT_EQ(run_sync(read_holding(ctx, 1, 1001, 10)).value(), (Regs{1, 2}));
}

// Reads one register of either table under the bus lock, through the single-register calls whose
// failure names the address.
asio::awaitable<wv::Result<uint16_t>> read_one(SharedModbusCtx ctx, bool input, uint16_t a) {
    auto bus = co_await ctx.lock();
    if (input) {
        auto r = co_await bus->read_input_register(1, a);
        co_return r;
    }
    auto r = co_await bus->read_holding_register(1, a);
    co_return r;
}

// Scripts a reply with byte count 0 for function 4 (input) or 3 (holding), with its checksum high
// byte first, so the read passes the frame checks and fails only for carrying no values.
TEST(CanFd, ReplyWithoutRegistersNamesTheAddress) {
    CanFdConfig cfg;
    FakeHost host;
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, &host));
    auto reply_without_data = [&](uint8_t code) {
        Bytes reply{1, code, 0};
        uint16_t crc = wv::utils::crc16_modbus(reply);
        reply.push_back(static_cast<uint8_t>(crc >> 8));
        reply.push_back(static_cast<uint8_t>(crc & 0xFF));
        host.reply(65800, reply);
    };
    const std::string sentence = "No values returned when reading register at address ";
    struct Case {
        bool input;
        uint16_t address;
        const char* where;
    };
    // Holding registers in decimal; input registers in hexadecimal, four characters with the 0x.
    const Case cases[] = {{false, 901, "901"}, {true, 2025, "0x7e9"}, {true, 10, "0x0a"}};
    // 2025 prints as 0x7e9 and 10 as 0x0a: lowercase digits, padded to at least two.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        reply_without_data(c.input ? 4 : 3);
        auto r = run_sync(read_one(ctx, c.input, c.address));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, sentence + c.where + " from slave 1");
    }
    // get_sku_type wraps the same failure in its own prefix; the message shows it reads holding
    // register 901.
    reply_without_data(3);
    auto sku = run_sync(wv::zelto::api::get_sku_type(ctx, 1));
    ASSERT_FALSE(sku);
    EXPECT_EQ(sku.error().message, "Error getting sku type: " + sentence + "901 from slave 1");
}

// Twelve registers make 7 header bytes, 24 data bytes and 2 checksum bytes, 33 in all, which go
// out as one 48-byte frame whose 15 padding bytes are zero; the identifier's low byte carries 33,
// not 48.
TEST(CanFd, LongWriteGoesInOneZeroFilledFrame) {
    CanFdConfig cfg;
    FakeHost host;
    CaptureSink sink;
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, &host));
    // The echo names address 1010 as 0x03, 0xF2 and the count 12.
    host.reply(65536 + 256 + 8, echo({1, 16, 0x03, 0xF2, 0, 12}));
    ASSERT_TRUE(run_sync(write_many(ctx, 1, 1010, Regs(12, 7))));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].can_id, 65536u + 256 + 33);
    EXPECT_EQ(host.sent[0].frame.size(), 48u);
    EXPECT_TRUE(std::all_of(host.sent[0].frame.begin() + 33, host.sent[0].frame.end(), [](uint8_t b) { return b == 0; }));
    auto dbg = sink.messages(Level::Debug);
    ASSERT_EQ(dbg.size(), 1u);
    EXPECT_NE(dbg[0].find("len: 33, dlc: 48"), std::string::npos);
    EXPECT_EQ(sink.messages(Level::Trace).size(), 1u);  // writes log their operation text first
}

// Two refusals before any traffic: a context with no host callables, and a write of 28 registers,
// which needs 7 + 56 + 2 = 65 bytes, one more than the largest frame.
TEST(CanFd, WritesReportTheExchangeError) {
    CanFdConfig cfg;
    {
        SharedModbusCtx bare(ModbusCtx::canfd(5000, 1, nullptr));  // no host callables at all
        auto r = run_sync(write_one(bare, 1, 1010, 5));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "CAN FD write callback not set");
    }
    FakeHost host;
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, &host));
    {
        auto r = run_sync(write_many(ctx, 1, 1010, Regs(28, 1)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Data length exceeds 64 bytes");
        EXPECT_TRUE(host.sent.empty());
    }
    struct Case {
        Bytes reply;
        const char* error;
    };
    // The first two cases show an echo checksum is accepted in either byte order; the failure
    // messages read the carried checksum low byte first, so 0xE8, 0x7F becomes 0x7FE8 = 32744
    // against the computed 0x7EE8 = 32488.
    const Case cases[] = {
        {echo({1, 6, 0x03, 0xF2, 0, 5}), nullptr},
        {echo({1, 6, 0x03, 0xF2, 0, 5}, true), nullptr},
        {echo({1, 6, 0x03, 0xF3, 0, 5}), "Invalid write echo, expected address 1010 and 5, got address 1011 and 5"},
        {echo({1, 6, 0x03, 0xF2, 0, 6}), "Invalid write echo, expected address 1010 and 5, got address 1010 and 6"},
        {{1, 0x86, 2, 0, 0}, "Invalid function code"},
        {{1, 6, 0x03, 0xF2, 0}, "Invalid data length, expected at least 8 bytes, got 5"},
        {{1, 6, 0x03, 0xF2, 0, 5, 0xE8}, "Invalid data length, expected at least 8 bytes, got 7"},
        // A corrupted echo is no confirmation (the checksum of the six bytes is 0x7EE8).
        {{1, 6, 0x03, 0xF2, 0, 5, 0, 0}, "crc check failed, expected: 0, calculated: 32488"},
        {{1, 6, 0x03, 0xF2, 0, 5, 0xE8, 0x7F}, "crc check failed, expected: 32744, calculated: 32488"},
        {{1, 6, 0x03, 0xF2, 0, 4, 0xE8, 0x7E}, "crc check failed, expected: 32488, calculated: 48681"},
    };
    // Each case scripts one reply and writes 5 to register 1010 with a single-register write.
    for (const auto& c : cases) {
        host.reply(65800, c.reply);
        auto r = run_sync(write_one(ctx, 1, 1010, 5));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        } else {
            EXPECT_TRUE(r) << r.error().message;
        }
    }
}

// For register 1009 a reply with identifier 0 and no bytes counts as sent and logs one Warn line;
// for register 900 an exception reply with code 5 (acknowledge in Modbus) counts as sent while
// code 4 fails; register 1010 gets no such allowance.
TEST(CanFd, RestartRegistersCountSilenceAndAcknowledgeAsSent) {
    CanFdConfig cfg;
    FakeHost host;
    CaptureSink sink;
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, &host));
    host.reply(0, {});
    EXPECT_TRUE(run_sync(write_one(ctx, 1, 1009, 1)));
    EXPECT_EQ(sink.messages(Level::Warn),
              std::vector<std::string>{"slave[1] write_single_register(address: 1009, value: 1) no reply, counted as sent"});
    host.reply(65800, {1, 0x86, 5, 0, 0});
    EXPECT_TRUE(run_sync(write_one(ctx, 1, 900, 1)));
    host.reply(65800, {1, 0x86, 4, 0, 0});
    EXPECT_FALSE(run_sync(write_one(ctx, 1, 900, 1)));
    host.reply(0, {});
    EXPECT_FALSE(run_sync(write_one(ctx, 1, 1010, 1)));  // other registers: no reply is an error
}

// The Debug line keeps its form; the bytes of checked values (factory key, reset confirmation)
// and the checksum that would give them away read "<redacted>".
TEST(CanFd, CheckedValuesStayOutOfTheDebugLine) {
    CanFdConfig cfg;
    FakeHost host;
    CaptureSink sink;
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, &host));
    // Address 910 is 0x038E; the two registers go out as a 13-byte frame, so its Debug line shows
    // identifier 65805 and dlc 16, with the four value bytes and the two checksum bytes redacted.
    host.reply(65800, echo({1, 16, 0x03, 0x8E, 0, 2}));
    ASSERT_TRUE(run_sync(write_many(ctx, 1, 910, {0x1234, 0x5678})));
    // The echo for 902 carries a different value, and the failure message names only the address,
    // neither value.
    host.reply(65800, echo({1, 6, 0x03, 0x86, 0x11, 0x11}));  // an echo that differs
    auto reset = run_sync(write_one(ctx, 1, 902, 42405));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message, "Invalid write echo for address 902");
    // A bad checksum on the echo of a checked value shows neither checksum.
    Bytes corrupted = echo({1, 6, 0x03, 0x86, 0xA5, 0xA5});
    // Flipping one bit of the echo's second checksum byte makes the checksum check fail; the
    // message then hides both checksums, since either could give the value away.
    corrupted[7] ^= 0x40;
    host.reply(65800, corrupted);
    auto reset_crc = run_sync(write_one(ctx, 1, 902, 42405));
    ASSERT_FALSE(reset_crc);
    EXPECT_EQ(reset_crc.error().message, "crc check failed, expected: <redacted>, calculated: <redacted>");
    auto debug = sink.messages(Level::Debug);
    // Three Debug lines, one per transmit; the third belongs to the corrupted-checksum write and
    // its text is not checked here.
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0],
              "canfd send, can_id: 65805, data: [1, 16, 3, 142, 0, 2, 4, <redacted>, <redacted>, <redacted>, "
              "<redacted>, <redacted>, <redacted>], len: 13, dlc: 16");
    EXPECT_EQ(debug[1],
              "canfd send, can_id: 65800, data: [1, 6, 3, 134, <redacted>, <redacted>, <redacted>, <redacted>], "
              "len: 8, dlc: 8");
    // Scans every captured level for the written values in decimal and for the reset value's bytes
    // as they would appear in a byte list.
    for (auto lvl : {Level::Debug, Level::Trace, Level::Warn})
        for (auto& m : sink.messages(lvl)) {
            EXPECT_EQ(m.find("4660"), std::string::npos) << m;  // 0x1234
            EXPECT_EQ(m.find("42405"), std::string::npos) << m;
            EXPECT_EQ(m.find("165, 165"), std::string::npos) << m;
        }
}

// send_raw returns the reply bytes as they came, without Modbus checks; an empty payload has frame
// length 0 and is refused with that length named.
TEST(CanFd, RawModeReturnsTheWholeFrame) {
    CanFdConfig cfg;
    FakeHost host;
    host.reply(65800, {9, 8, 7, 6});
    EXPECT_EQ(send_raw(host, 1, {0xAA, 0xBB}).value(), (Bytes{9, 8, 7, 6}));
    auto r = send_raw(host, 1, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid can_dlc length, expected 0~64 bytes, got 0");
}

// The configuration says CAN FD but the context is a serial one given the configuration's
// question, so the read fails with kNoCanFdDriver and get_sku_type wraps it after "Failed, ";
// neither the host nor the serial fake sees a request.
TEST(CanFd, SerialContextCannotTakeTheCanFdRoad) {
    CanFdConfig cfg;
    FakeHost host;
    FakeSlave slave;
    SharedModbusCtx ctx(
        ModbusCtx::open_serial(slave.slave_path(), 115200, &wv::zelto::ZeltoConfig::is_canfd).value());
    auto raw = run_sync(read_holding(ctx, 1, 901, 1));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, wv::modbus::kNoCanFdDriver);
    auto r = run_sync(wv::zelto::api::get_sku_type(ctx, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("Error getting sku type: Failed, ") + wv::modbus::kNoCanFdDriver);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(slave.requests().empty());
}

// A register operation on a link that is not the configured road logs what that road logs (a
// write its operation text; a read only on the serial road), then fails without traffic.
TEST(CanFd, MismatchedLinkLogsAsTheConfiguredRoadThenRefuses) {
    // configured_canfd pairs a CAN FD configuration with a serial context, otherwise Modbus with a
    // CAN FD one; a Trace line is expected for writes in both pairings and for reads only when the
    // configured road is serial.
    struct Case {
        bool configured_canfd;  // the client is then a serial one; otherwise a CAN FD one
        bool write;
        bool trace;
    };
    const Case cases[] = {{true, false, false}, {true, true, true}, {false, false, true}, {false, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "canfd configured: " << c.configured_canfd << ", write: " << c.write);
        // The configuration is global, so each case resets and reinitialises it, here V1Touch with
        // the protocol the case names.
        wv::zelto::ZeltoConfig::reset_for_testing();
        (void)wv::zelto::ZeltoConfig::init(wv::zelto::ZeltoFirmwareType::V1Touch,
                                           c.configured_canfd ? wv::zelto::ZeltoProtocolType::CanFd
                                                              : wv::zelto::ZeltoProtocolType::Modbus,
                                           1024);
        FakeHost host;
        FakeSlave slave;
        SharedModbusCtx ctx(c.configured_canfd
                                ? ModbusCtx::open_serial(slave.slave_path(), 115200, &wv::zelto::ZeltoConfig::is_canfd).value()
                                : ModbusCtx::canfd(5000, 1, &host, &wv::zelto::ZeltoConfig::is_canfd));
        CaptureSink sink;
        wv::Status st;
        if (c.write) {
            st = run_sync(write_one(ctx, 1, 1001, 7));
        } else if (auto r = run_sync(read_holding(ctx, 1, 1001, 1)); !r) {
            // A failed read is turned into a Status so both kinds of call share the checks below.
            st = std::unexpected(r.error());
        }
        ASSERT_FALSE(st);
        // The refusal names the road the configuration wanted: no CAN FD driver on a serial
        // context, no RTU client on a CAN FD one.
        EXPECT_EQ(st.error().message, c.configured_canfd ? wv::modbus::kNoCanFdDriver : wv::modbus::kNoRtuClient);
        const auto traces = sink.messages(Level::Trace);
        if (c.trace) {
            ASSERT_EQ(traces.size(), 1u);
            EXPECT_EQ(traces[0], c.write ? "slave[1] write_single_register(address: 1001, value: 7)"
                                         : "slave[1] read_holding_registers(address: 1001, count: 1)");
        } else {
            EXPECT_TRUE(traces.empty());
        }
        EXPECT_TRUE(host.sent.empty());
        EXPECT_TRUE(slave.requests().empty());
    }
    // Leaves the global configuration reset for the tests after this one, since the loop's last
    // case installed one.
    wv::zelto::ZeltoConfig::reset_for_testing();
}

// Two contexts over two hosts with the same slave and identifiers; each reply reaches only the
// context opened with that host, so b reads 11, a reads 10, and each host sends one frame.
TEST(CanFd, EachLinkReachesTheCallablesItWasOpenedWith) {
    CanFdConfig cfg;
    FakeHost first, second;
    SharedModbusCtx a(ModbusCtx::canfd(5000, 1, &first));
    SharedModbusCtx b(ModbusCtx::canfd(5000, 1, &second));
    first.reply(65800, kWorkedReply);
    second.reply(65800, {0x01, 0x03, 0x02, 0x00, 0x0B, 0x83, 0xF9});
    EXPECT_EQ(run_sync(read_holding(b, 1, 1001, 1)).value(), Regs{11});
    EXPECT_EQ(run_sync(read_holding(a, 1, 1001, 1)).value(), Regs{10});
    EXPECT_EQ(first.sent.size(), 1u);
    EXPECT_EQ(second.sent.size(), 1u);
}

// Without the configuration's question the road is the link's; with it, a register operation
// whose link is not the configured one sends nothing.
TEST(CanFd, RoadFollowsTheLinkUnlessTheConfigurationSaysOtherwise) {
    // Only a reset, no init, so the configuration reads as Modbus. A context without the question
    // takes its link's CAN FD road and succeeds; one with the question is refused with
    // kNoRtuClient, which is why host.sent stays at the one frame of the first read.
    wv::zelto::ZeltoConfig::reset_for_testing();  // Modbus, when first read
    FakeHost host;
    host.reply(65800, kWorkedReply);
    SharedModbusCtx plain(ModbusCtx::canfd(5000, 1, &host));
    EXPECT_EQ(run_sync(read_holding(plain, 1, 1001, 1)).value(), Regs{10});
    SharedModbusCtx asked(ModbusCtx::canfd(5000, 1, &host, &wv::zelto::ZeltoConfig::is_canfd));
    auto raw = run_sync(read_holding(asked, 1, 1001, 1));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, wv::modbus::kNoRtuClient);
    auto r = run_sync(wv::zelto::api::get_sku_type(asked, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("Error getting sku type: Failed, ") + wv::modbus::kNoRtuClient);
    EXPECT_EQ(host.sent.size(), 1u);
    wv::zelto::ZeltoConfig::reset_for_testing();
}

// close on one copy marks the shared link closed for every copy, returns true when repeated, and
// makes reads and writes fail with code Closed before any callable runs.
TEST(CanFd, ClosedLinkFailsAtOnceForEveryClientUntilReopened) {
    CanFdConfig cfg;
    FakeHost host;
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, &host));
    SharedModbusCtx other = ctx;  // a second client of the one link
    ASSERT_FALSE(ctx.unsafe_get()->closed());
    EXPECT_TRUE(ctx.unsafe_get()->close());
    EXPECT_TRUE(ctx.unsafe_get()->close());  // again: still no fault
    EXPECT_TRUE(other.unsafe_get()->closed());
    const std::string closed = "port CAN FD is closed; open it again with canfd_open";
    auto r = run_sync(read_holding(other, 1, 1001, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, closed);
    EXPECT_EQ(r.error().code, wv::Error::Code::Closed);
    auto w = run_sync(write_one(ctx, 1, 1009, 1));  // not even the no-retry registers count as sent
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, closed);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.rx_slaves.empty());
}

// A callable that throws fails that call with what it threw (its text where it has one), and the
// link serves the next call.
TEST(CanFd, ACallableThatThrowsFailsThatCall) {
    CanFdConfig cfg;
    // std::exchange clears fail before calling it, so each armed failure fires on one transmit
    // only and the base transmit is skipped just for that call.
    struct Throwing final : FakeHost {
        std::function<void()> fail;
        wv::Status transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> frame) override {
            if (fail) std::exchange(fail, nullptr)();
            return FakeHost::transmit(slave, can_id, frame);
        }
    } host;
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, &host));
    struct Case {
        std::function<void()> fail;
        const char* error;
    };
    // A std::exception fails the call with its what() text; anything else, here an int, gives
    // "exchange failed". The second case reaching transmit at all shows the link took a call after
    // the first one threw.
    for (const Case& c : {Case{[] { throw std::runtime_error("driver said no"); }, "driver said no"},
                          Case{[] { throw 42; }, "exchange failed"}}) {
        host.fail = c.fail;
        auto r = run_sync(write_one(ctx, 1, 1010, 5));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
}

// With the driver flag false a well-formed read is refused before transmit, yet a 65-byte payload
// is refused for its length instead, so the length check comes first.
TEST(CanFd, DriverFlagFalseFailsBeforeTransmit) {
    FakeHost host;
    wv::modbus::Request req = wv::modbus::Request::read_holding(1001, 1);
    auto payload = wv::modbus::encode_modbus_request_canfd(req, 1);
    auto r = wv::modbus::canfd_transact(&host, false, 1, payload, &req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Driver not initialized");
    // A payload no frame can carry is refused for its length first.
    const Bytes too_long(65, 0);
    auto l = wv::modbus::canfd_transact(&host, false, 1, too_long, nullptr);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message, "Data length exceeds 64 bytes");
    EXPECT_TRUE(host.sent.empty());
}

namespace {
// A host whose transmit or receive callable, once armed, does not return until released.
class HeldHost : public FakeHost {
public:
    // hold_receive picks which callable the armed hold applies to; the other one runs straight
    // through.
    explicit HeldHost(bool hold_receive) : hold_receive_(hold_receive) {}
    // Counts the call before any hold, so a test can see a callable was entered while it is still
    // blocked; returned is set only once a held call completes.
    wv::Status transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> frame) override {
        ++transmits;
        const bool held = !hold_receive_ && hold();
        auto r = FakeHost::transmit(slave, can_id, frame);
        if (held) returned = true;
        return r;
    }
    wv::Result<std::pair<uint32_t, Bytes>> receive(uint8_t slave) override {
        ++receives;
        const bool held = hold_receive_ && hold();
        auto r = FakeHost::receive(slave);
        if (held) returned = true;
        return r;
    }
    void arm() { armed_ = true; }
    void release() {
        std::lock_guard lk(hm_);
        released_ = true;
        cv_.notify_all();
    }
    std::atomic<int> transmits{0}, receives{0};
    std::atomic<bool> returned{false};

private:
    // Consumes the arm, so only the first callable after arm() blocks; it waits for release(), and
    // because released_ stays true, an arm after release does not block.
    bool hold() {
        if (!armed_.exchange(false)) return false;
        std::unique_lock lk(hm_);
        cv_.wait(lk, [&] { return released_; });
        return true;
    }
    // armed_ and the counters are atomic because arm() and the checks run on the test thread while
    // the held callable runs on the link's.
    bool hold_receive_;
    std::atomic<bool> armed_{false};
    std::mutex hm_;
    std::condition_variable cv_;
    bool released_ = false;
};
}  // namespace

// A callable that has not returned by the exchange's deadline fails the exchange then, and every
// exchange after it at once, without calling anything, until it returns; what it brings back is
// dropped (a late transmit is not followed by its receive), and the link serves again.
TEST(CanFd, CallableThatDoesNotReturnFailsAtTheDeadlineAndHoldsNothingUp) {
    // Runs once with the receive held and once with the transmit held, each against a link whose
    // callable deadline is 100 ms.
    for (const bool hold_receive : {true, false}) {
        SCOPED_TRACE(hold_receive ? "receive" : "transmit");
        const std::string stuck = std::string("CAN FD ") + (hold_receive ? "receive" : "transmit") +
                                  " callable did not return within 100 ms";
        CaptureSink sink;
        HeldHost host(hold_receive);
        wv::modbus::CanFdLink link(&host, {}, 100ms);
        wv::modbus::ClientLoop loop;
        auto read = [&] { return run_sync(loop.run(&link, 1, wv::modbus::Request::read_holding(1001, 1), "")); };
        host.arm();
        host.reply(65800, kWorkedReply);  // what the held exchange would have got
        const auto t0 = std::chrono::steady_clock::now();
        auto first = read();
        // The first read waits out the full 100 ms, then fails with the stuck message while the
        // held callable still has not returned.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message, stuck);
        EXPECT_FALSE(host.returned);
        // Snapshots the counters so the second read can be shown to call neither callable: it is
        // refused at once while the first call is still held.
        const int transmits = host.transmits, receives = host.receives;
        auto second = read();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message, stuck);
        EXPECT_EQ(host.transmits, transmits);
        EXPECT_EQ(host.receives, receives);
        // Only the first failure logs a Warn; the immediate refusals after it do not.
        ASSERT_EQ(sink.at(Level::Warn).size(), 1u);
        EXPECT_EQ(sink.at(Level::Warn)[0].message, stuck);

        host.release();
        // The link serves again once the held call has returned (the mark goes right after).
        wv::Result<Regs> again = wv::op_error("not tried");
        // Polls up to 200 times 5 ms for the held call to return, then retries the read, since the
        // link may still refuse briefly after returned is set. The queue is emptied first so a
        // reply the held exchange left unread cannot stand in for the fresh one.
        for (int i = 0; i < 200 && !again; ++i) {
            if (host.returned) {
                host.replies.clear();
                host.reply(65800, kWorkedReply);
                again = read();
            }
            if (!again) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, Regs{10});
        // With the transmit held, its late return is not followed by a receive, so receives rose
        // only by the one exchange that worked.
        if (!hold_receive) {
            EXPECT_EQ(host.receives, receives + 1);  // only the exchange that worked
        }
    }
}

namespace {
// A held host that notes when its callables began and returned (nanoseconds of the steady clock).
class TimedHost : public HeldHost {
public:
    using HeldHost::HeldHost;
    // Notes times around the held transmit; finished is set last, so a test that sees it can let
    // the host go.
    wv::Status transmit(uint8_t slave, uint32_t can_id, std::span<const uint8_t> frame) override {
        transmit_began = now_ns();
        auto r = HeldHost::transmit(slave, can_id, frame);
        transmit_returned = now_ns();
        finished = true;  // the last touch of this object
        return r;
    }
    wv::Result<std::pair<uint32_t, Bytes>> receive(uint8_t slave) override {
        // finished is cleared first because the transmit set it earlier in the same exchange and
        // this receive still has to touch the object.
        finished = false;
        receive_began = now_ns();
        auto r = HeldHost::receive(slave);
        finished = true;
        return r;
    }
    // Steady-clock counts as plain integers so atomics can hold them; ns_of turns the exchange's
    // time points into the same units.
    static int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
    std::atomic<int64_t> transmit_began{0}, transmit_returned{0}, receive_began{0};
    std::atomic<bool> finished{false};
};

int64_t ns_of(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }
}  // namespace

// An exchange given up at its deadline says when its request went out, which the answer window
// runs from: with the receive callable stuck, when the transmit callable returned; with the
// transmit callable stuck, no earlier than it was called (whatever it sends goes out before the
// give-up).
TEST(CanFd, AGivenUpExchangeDatesItsRequest) {
    // Calls exchange directly on the link with the request's own attempt deadline, rather than
    // through a client loop, so the test can read got.sent.
    for (const bool hold_receive : {true, false}) {
        SCOPED_TRACE(hold_receive ? "receive" : "transmit");
        TimedHost host(hold_receive);
        wv::modbus::CanFdLink link(&host, {}, 100ms);
        const auto req = wv::modbus::Request::read_holding(1001, 1);
        host.arm();
        // No reply can arrive while a callable is held, so got.kind must not be Frame.
        const auto got = run_sync(link.exchange(1, req, link.attempt_deadline(req)));
        const auto back = std::chrono::steady_clock::now();
        EXPECT_NE(got.kind, wv::modbus::ExchangeResult::Kind::Frame);
        // Receive held: the sent time lies between the transmit's return and the receive's start.
        // Transmit held: no earlier than the transmit began and no later than the exchange came
        // back.
        if (hold_receive) {
            EXPECT_GE(ns_of(got.sent), host.transmit_returned.load());
            EXPECT_LE(ns_of(got.sent), host.receive_began.load()) << "dated from the give-up, not the transmit";
        } else {
            EXPECT_GE(ns_of(got.sent), host.transmit_began.load());
            EXPECT_LE(got.sent, back);
        }
        host.release();
        // After release the held callable finishes on another thread; waits up to 400 times 5 ms
        // for its last touch before host goes out of scope.
        for (int i = 0; i < 400 && !host.finished; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(host.finished);
    }
}

}  // namespace test_canfd
