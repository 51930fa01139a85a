#include <gtest/gtest.h>

#include "modbus/modbus_ctx.hpp"
#include "test_modbus_support.hpp"
#include "zelto/config.hpp"

using namespace wvtest;
using wv::log::Level;
using wv::modbus::ModbusCtx;
using wv::modbus::SharedModbusCtx;
using Regs = std::vector<uint16_t>;

namespace {

struct Bus {
    FakeSlave slave;
    SharedModbusCtx ctx;
    explicit Bus(uint32_t baud = 115200) {
        wv::zelto::ZeltoConfig::reset_for_testing();
        auto c = ModbusCtx::open_serial(slave.slave_path(), baud);
        if (!c) throw std::runtime_error(c.error().message);
        ctx = SharedModbusCtx(std::move(*c));
    }
    ~Bus() { wv::zelto::ZeltoConfig::reset_for_testing(); }
};

asio::awaitable<wv::Result<Regs>> read_holding(SharedModbusCtx ctx, uint8_t slave, uint16_t a, uint16_t n) {
    auto bus = co_await ctx.lock();
    co_return co_await bus->read_holding_registers(slave, a, n);
}
asio::awaitable<wv::Result<Regs>> read_input(SharedModbusCtx ctx, uint8_t slave, uint16_t a, uint16_t n) {
    auto bus = co_await ctx.lock();
    co_return co_await bus->read_input_registers(slave, a, n);
}
asio::awaitable<wv::Status> write_one(SharedModbusCtx ctx, uint8_t slave, uint16_t a, uint16_t v) {
    auto bus = co_await ctx.lock();
    co_return co_await bus->write_single_register(slave, a, v);
}
asio::awaitable<wv::Status> write_many(SharedModbusCtx ctx, uint8_t slave, uint16_t a, Regs v) {
    auto bus = co_await ctx.lock();
    co_return co_await bus->write_multiple_registers(slave, a, std::move(v));
}
asio::awaitable<wv::Result<uint16_t>> read_one_input(SharedModbusCtx ctx, uint8_t slave, uint16_t a) {
    auto bus = co_await ctx.lock();
    co_return co_await bus->read_input_register(slave, a);
}
asio::awaitable<wv::Result<std::string>> read_text(SharedModbusCtx ctx, uint8_t slave, uint16_t a, uint16_t n) {
    auto bus = co_await ctx.lock();
    co_return co_await bus->read_input_registers_as_string(slave, a, n);
}

}  // namespace

TEST(ModbusCtx, FourFunctionCodesRoundTrip) {
    Bus b;
    b.slave.set_holding(1, 1001, {2});
    b.slave.set_input(1, 3000, {0x4142, 0x4300});
    EXPECT_EQ(run_sync(read_holding(b.ctx, 1, 1001, 1)).value(), Regs{2});
    EXPECT_EQ(run_sync(read_input(b.ctx, 1, 3000, 2)).value(), (Regs{0x4142, 0x4300}));
    EXPECT_EQ(run_sync(read_text(b.ctx, 1, 3000, 2)).value(), "ABC");
    ASSERT_TRUE(run_sync(write_one(b.ctx, 1, 1010, 77)));
    EXPECT_EQ(b.slave.holding(1, 1010), 77);
    ASSERT_TRUE(run_sync(write_many(b.ctx, 1, 1010, {0, 1500, 1000})));
    EXPECT_EQ(b.slave.holding(1, 1011), 1500);
    EXPECT_EQ(b.slave.holding(1, 1012), 1000);
    auto reqs = b.slave.requests();
    ASSERT_EQ(reqs.size(), 5u);
    // Request bytes on the wire: slave, code, address, count, CRC low byte first.
    EXPECT_EQ(reqs[0].bytes, (std::vector<uint8_t>{1, 3, 0x03, 0xE9, 0, 1, 0x55, 0xBA}));
}

TEST(ModbusCtx, ReaddressesOnlyWhenSlaveChanges) {
    Bus b;
    b.slave.set_holding(2, 901, {3});
    ASSERT_TRUE(run_sync(read_holding(b.ctx, 1, 901, 1)));
    ASSERT_TRUE(run_sync(read_holding(b.ctx, 2, 901, 1)));
    EXPECT_EQ(b.ctx.unsafe_get()->current_slave_id, 2);
    EXPECT_EQ(run_sync(read_holding(b.ctx, 2, 901, 1)).value(), Regs{3});
    auto reqs = b.slave.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].bytes[0], 1);
    EXPECT_EQ(reqs[1].bytes[0], 2);
    EXPECT_EQ(reqs[2].bytes[0], 2);
}

TEST(ModbusCtx, SilentDeviceGivesThreeWarnLinesThenFails) {
    Bus b;
    CaptureSink sink;
    b.slave.always({Fault::Silence});
    auto start = std::chrono::steady_clock::now();
    auto r = run_sync(read_input(b.ctx, 1, 3010, 10));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "slave[1] read_input_registers(address: 3010, count: 10) failed after 3 attempts");
    EXPECT_EQ(sink.messages(Level::Warn),
              (std::vector<std::string>{
                  "slave[1] read_input_registers(address: 3010, count: 10) timeout, retry 0/3",
                  "slave[1] read_input_registers(address: 3010, count: 10) timeout, retry 1/3",
                  "slave[1] read_input_registers(address: 3010, count: 10) timeout, retry 2/3"}));
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 1000ms);
    EXPECT_EQ(b.slave.requests().size(), 3u);
    EXPECT_EQ(sink.messages(Level::Trace).front(), "slave[1] read_input_registers(address: 3010, count: 10)");
}

TEST(ModbusCtx, BadRepliesAreRetriedAndNeverTakenAsData) {
    struct Case {
        const char* name;
        Fault fault;
        const char* warn_part;
    };
    const Case cases[] = {
        {"exception", {Fault::Exception, 0, 2}, "failed with exception: IllegalDataAddress, retry 0/3"},
        {"bad crc", {Fault::BadCrc}, "failed: InvalidCrc("},
        {"short", {Fault::Short}, "timeout, retry 0/3"},
        {"garbage", {Fault::Garbage}, "failed: Invalid"},
        {"wrong slave", {Fault::WrongSlave}, "failed: InvalidSlave("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus b;
        CaptureSink sink;
        b.slave.set_holding(1, 901, {0x0102});
        b.slave.script({c.fault});
        auto r = run_sync(read_holding(b.ctx, 1, 901, 1));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, Regs{0x0102});
        auto warns = sink.messages(Level::Warn);
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_NE(warns[0].find(c.warn_part), std::string::npos) << warns[0];
        EXPECT_EQ(b.slave.requests().size(), 2u);
    }
    {
        // A reply that fails its checks is the client's error, once, without a Warn line.
        Bus b;
        CaptureSink sink;
        b.slave.script({{Fault::BadCrc}});
        auto r = run_sync(write_one(b.ctx, 1, 1009, 1));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with("crc mismatch")) << r.error().message;
        EXPECT_TRUE(sink.messages(Level::Warn).empty());
        EXPECT_EQ(b.slave.requests().size(), 1u);
    }
}

TEST(ModbusCtx, ExceptionTwiceThenData) {
    Bus b;
    CaptureSink sink;
    b.slave.set_holding(1, 1001, {1});
    b.slave.script({{Fault::Exception, 0, 6}, {Fault::Exception, 0, 12}});
    EXPECT_EQ(run_sync(read_holding(b.ctx, 1, 1001, 1)).value(), Regs{1});
    EXPECT_EQ(sink.messages(Level::Warn),
              (std::vector<std::string>{
                  "slave[1] read_holding_registers(address: 1001, count: 1) failed with exception: "
                  "ServerDeviceBusy, retry 0/3",
                  "slave[1] read_holding_registers(address: 1001, count: 1) failed with exception: Custom(12), "
                  "retry 1/3"}));
}

TEST(ModbusCtx, WriteMultipleStopsAtFirstException) {
    Bus b;
    CaptureSink sink;
    b.slave.script({{Fault::Exception, 0, 3}});
    auto r = run_sync(write_many(b.ctx, 1, 1010, {0, 1500, 1000}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Illegal data value");
    EXPECT_EQ(sink.messages(Level::Warn),
              std::vector<std::string>{"slave[1] write_multiple_registers(address: 1010, data: [0, 1500, 1000]) "
                                       "failed with exception: IllegalDataValue, retry 0/3"});
    EXPECT_EQ(b.slave.requests().size(), 1u);
}

TEST(ModbusCtx, LateReplyIsNeverTakenForTheNextAnswer) {
    Bus b;
    b.slave.set_holding(1, 901, {1});
    b.slave.set_holding(1, 1001, {3});
    // The first read's reply comes after its attempt gave up, while the retry got its answer; the
    // stale copy then sits on the line when the next read (same shape) goes out.
    b.slave.script({{Fault::Late, 80}});
    EXPECT_EQ(run_sync(read_holding(b.ctx, 1, 901, 1)).value(), Regs{1});
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(run_sync(read_holding(b.ctx, 1, 1001, 1)).value(), Regs{3});
    EXPECT_EQ(run_sync(read_holding(b.ctx, 1, 901, 1)).value(), Regs{1});
}

TEST(ModbusCtx, LateReplyInsideTheDrainWindowIsDiscarded) {
    Bus b;
    b.slave.set_holding(1, 901, {1});
    b.slave.set_holding(1, 1001, {3});
    // Silent on the first two attempts of the first read; the third attempt's reply trickles in
    // just after the give-up; the next read must still get its own answer. (A worker that wakes
    // late may take that reply as the third attempt's own: that answer is right too, so the
    // first read's outcome is not examined.)
    auto deadline = b.ctx.unsafe_get()->client->attempt_deadline(wv::modbus::Request::read_holding(901, 1));
    int late = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()) + 3;
    b.slave.script({{Fault::Silence}, {Fault::Silence}, {Fault::Late, late}});
    auto first = run_sync(read_holding(b.ctx, 1, 901, 1));
    if (first) {
        EXPECT_EQ(*first, Regs{1});
    }
    EXPECT_EQ(run_sync(read_holding(b.ctx, 1, 1001, 1)).value(), Regs{3});
}

TEST(ModbusCtx, NoRetryRegistersSendOnceWithinTheDeadline) {
    {
        Bus b;
        CaptureSink sink;
        b.slave.always({Fault::Silence});
        auto start = std::chrono::steady_clock::now();
        auto r = run_sync(write_one(b.ctx, 1, 1009, 1));
        EXPECT_TRUE(r);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        EXPECT_EQ(b.slave.requests().size(), 1u);
        auto warns = sink.messages(Level::Warn);
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_NE(warns[0].find("slave[1] write_single_register(address: 1009, value: 1) no reply within"),
                  std::string::npos);
    }
    {
        Bus b;
        b.slave.script({{Fault::Exception, 0, 5}});  // Acknowledge: taken
        EXPECT_TRUE(run_sync(write_one(b.ctx, 1, 900, 1)));
        b.slave.script({{Fault::Exception, 0, 1}});
        auto r = run_sync(write_one(b.ctx, 1, 900, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "slave[1] write_single_register(address: 900, value: 1) failed with exception: Illegal function");
        EXPECT_EQ(b.slave.requests().size(), 2u);
    }
}

TEST(ModbusCtx, FactoryKeyValuesNeverAppearInTexts) {
    Bus b;
    CaptureSink sink;
    b.slave.always({Fault::Silence});
    auto r1 = run_sync(write_many(b.ctx, 1, 908, {11, 22, 4242, 4343}));
    auto r2 = run_sync(write_one(b.ctx, 1, 915, 4444));
    ASSERT_FALSE(r1);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r1.error().message,
              "slave[1] write_multiple_registers(address: 908, data: [11, 22, <redacted>, <redacted>]) failed after 3 "
              "attempts");
    EXPECT_EQ(r2.error().message,
              "slave[1] write_single_register(address: 915, value: <redacted>) failed after 3 attempts");
    for (auto lvl : {Level::Trace, Level::Warn})
        for (auto& m : sink.messages(lvl)) {
            EXPECT_EQ(m.find("4242"), std::string::npos) << m;
            EXPECT_EQ(m.find("4444"), std::string::npos) << m;
        }
}

TEST(ModbusCtx, SingleRegisterConveniences) {
    Bus b;
    b.slave.always({Fault::Silence});
    auto r = run_sync(read_one_input(b.ctx, 1, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed, slave[1] read_input_registers(address: 10, count: 1) failed after 3 attempts");
}

TEST(ModbusCtx, AttemptDeadlineFollowsBaudRate) {
    FakeSlave s;
    auto fast = ModbusCtx::open_serial(s.slave_path(), 115200).value();
    auto slow = ModbusCtx::open_serial(s.slave_path(), 19200).value();
    auto req = wv::modbus::Request::read_input(3000, 50);  // 8 + 105 bytes on the line
    auto f = fast->client->attempt_deadline(req);
    auto sl = slow->client->attempt_deadline(req);
    EXPECT_GE(f, 50ms);
    EXPECT_LT(f, 61ms);
    // 120 characters of 10 bits at 19200 baud: 62.5 ms on top of the base.
    EXPECT_GT(sl, 110ms);
    EXPECT_LT(sl, 115ms);
}

TEST(ModbusCtx, ContextWithoutRtuClientSendsNothing) {
    wv::zelto::ZeltoConfig::reset_for_testing();
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1));
    auto r = run_sync(read_holding(ctx, 1, 901, 1));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_fatal());
    EXPECT_EQ(r.error().message, wv::modbus::kNoRtuClient);
    EXPECT_TRUE(ctx.unsafe_get()->close());
}

TEST(ModbusCtx, CloseDisconnectsAndLaterRequestsFail) {
    Bus b;
    EXPECT_TRUE(b.ctx.unsafe_get()->close());
    EXPECT_TRUE(b.ctx.unsafe_get()->close());
    auto r = run_sync(read_holding(b.ctx, 1, 901, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "slave[1] read_holding_registers(address: 901, count: 1) failed after 3 attempts");
    EXPECT_TRUE(b.slave.requests().empty());
}

TEST(ModbusCtx, OpenFailsForMissingPort) {
    auto r = ModbusCtx::open_serial("/dev/does-not-exist-wv", 115200);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("/dev/does-not-exist-wv"), std::string::npos);
}
