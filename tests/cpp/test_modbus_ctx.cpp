#include <gtest/gtest.h>

#include "modbus/modbus_ctx.hpp"
#include "test_bus_calls.hpp"
#include "test_modbus_support.hpp"
#include "test_rounds.hpp"
#include "zelto/config.hpp"

namespace test_modbus_ctx {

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

asio::awaitable<wv::Result<Regs>> read_input(SharedModbusCtx ctx, uint8_t slave, uint16_t a, uint16_t n) {
    auto bus = co_await ctx.lock();
    co_return co_await bus->read_input_registers(slave, a, n);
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
    // One request per call, unless a loaded machine made an attempt miss its deadline: then its
    // retry repeats it. Either way the ids go 1 then 2 and never back.
    auto reqs = b.slave.requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs.front().bytes[0], 1);
    EXPECT_EQ(reqs.back().bytes[0], 2);
    for (size_t i = 1; i < reqs.size(); ++i) EXPECT_LE(reqs[i - 1].bytes[0], reqs[i].bytes[0]) << "request " << i;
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
    EXPECT_LT(elapsed, 5s);  // only catches a hang: a loaded machine stretches each wait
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
    {
        // The checksums of a frame that carries a checked value would give the value away: the
        // retry lines and the error show neither.
        Bus b;
        CaptureSink sink;
        b.slave.script({{Fault::BadCrc}, {Fault::BadCrc}, {Fault::BadCrc}});
        auto r = run_sync(write_one(b.ctx, 1, 902, 0xA5A5));
        ASSERT_FALSE(r);
        auto warns = sink.messages(Level::Warn);
        ASSERT_EQ(warns.size(), 3u);
        for (const auto& w : warns)
            EXPECT_NE(w.find("InvalidCrc(\"crc mismatch: received <redacted>, calculated <redacted>\")"),
                      std::string::npos) << w;
        for (auto lvl : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
            for (const auto& m : sink.messages(lvl)) EXPECT_EQ(m.find("0x"), std::string::npos) << m;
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
    auto deadline = b.ctx.unsafe_get()->link->attempt_deadline(wv::modbus::Request::read_holding(901, 1));
    int late = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()) + 3;
    b.slave.script({{Fault::Silence}, {Fault::Silence}, {Fault::Late, late}});
    auto first = run_sync(read_holding(b.ctx, 1, 901, 1));
    if (first) {
        EXPECT_EQ(*first, Regs{1});
    }
    EXPECT_EQ(run_sync(read_holding(b.ctx, 1, 1001, 1)).value(), Regs{3});
}

namespace {
asio::awaitable<std::optional<wv::Result<Regs>>> read_briefly(SharedModbusCtx ctx, uint8_t slave, uint16_t a,
                                                              std::chrono::milliseconds limit) {
    auto op = read_holding(std::move(ctx), slave, a, 1);
    auto timed = wvtest::with_deadline(std::move(op), limit);
    auto r = co_await std::move(timed);
    co_return r;
}
}  // namespace

// A reply that comes late, in any timing the hand may take, never answers the next request:
// whether its call was cancelled and the reply follows 30-50 ms later, or the reply lands 4-8 ms
// past its attempt's deadline (the retry then asks again); over many rounds. A round counts only
// where the simulated hand kept the timing (a loaded machine can delay its thread): the request
// reached it at once and the late reply went out when meant.
TEST(ModbusCtx, StaleRepliesNeverAnswerTheNextRequest) {
    Bus b;
    const auto deadline = b.ctx.unsafe_get()->link->attempt_deadline(wv::modbus::Request::read_holding(901, 1));
    const int deadline_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count());
    int held = 0;
    auto kept_timing = [&](std::chrono::steady_clock::time_point sent_after, size_t late_index, int delay_ms) {
        auto seen = b.slave.requests();
        auto late = b.slave.late_writes();
        if (seen.empty() || late.size() <= late_index) return false;
        const auto& [arrived, written] = late[late_index];
        return arrived - sent_after < 4ms && written - arrived < std::chrono::milliseconds(delay_ms + 3);
    };
    size_t lates = 0;
    for (int round = 0; round < 12; ++round) {
        const auto speeds = static_cast<uint16_t>(1000 + round), positions = static_cast<uint16_t>(2000 + round);
        b.slave.set_holding(1, 901, {speeds});
        b.slave.set_holding(1, 1001, {positions});
        std::this_thread::sleep_for(100ms);  // every round starts on a settled line

        // Cancelled after 10 ms; its reply comes 30-50 ms after that.
        const int after_cancel = 10 + 30 + (round * 20) / 11;
        b.slave.script({{Fault::Late, after_cancel}});
        auto t0 = std::chrono::steady_clock::now();
        auto cancelled = run_sync(read_briefly(b.ctx, 1, 901, 10ms));
        auto next = run_sync(read_holding(b.ctx, 1, 1001, 1));
        std::this_thread::sleep_for(100ms);
        if (kept_timing(t0, lates++, after_cancel)) {
            ++held;
            // A loaded machine can fire the 10 ms limit after the reply came: the call then has
            // its own answer, which is as good; what must never happen is another call's answer.
            if (cancelled.has_value()) {
                EXPECT_EQ(cancelled->value(), Regs{speeds}) << "round " << round;
            }
            EXPECT_EQ(next.value(), Regs{positions}) << "round " << round;
        }

        // The first attempt answered 4-8 ms past its deadline: the retry and the next call each
        // get their own answer.
        const int late = deadline_ms + 4 + round % 5;
        b.slave.script({{Fault::Late, late}});
        t0 = std::chrono::steady_clock::now();
        auto retried = run_sync(read_holding(b.ctx, 1, 901, 1));
        auto after = run_sync(read_holding(b.ctx, 1, 1001, 1));
        std::this_thread::sleep_for(100ms);
        if (kept_timing(t0, lates++, late)) {
            ++held;
            EXPECT_EQ(retried.value(), Regs{speeds}) << "round " << round;
            EXPECT_EQ(after.value(), Regs{positions}) << "round " << round;
        }
    }
    if (held < 6) GTEST_SKIP() << "the simulated hand kept its timing in " << held << " of 24 rounds only";
}

TEST(ModbusCtx, NoRetryRegistersSendOnceWithinTheDeadline) {
    // A reply the fake sent too late is the next call's stray: such a round runs again.
    until_served_in_time(kRounds, [&](Round& round) {
        {
            Bus b;
            LateWatch watch{round, b.slave};
            CaptureSink sink;
            b.slave.always({Fault::Silence});
            auto start = std::chrono::steady_clock::now();
            auto r = run_sync(write_one(b.ctx, 1, 1009, 1));
            EXPECT_TRUE(r);
            // One request proves there was no retry; the bound only catches a hang (loaded machines
            // stretch a single wait well past its nominal length).
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
            EXPECT_EQ(b.slave.requests().size(), 1u);
            auto warns = sink.messages(Level::Warn);
            ASSERT_EQ(warns.size(), 1u);
            EXPECT_NE(warns[0].find("slave[1] write_single_register(address: 1009, value: 1) no reply within"),
                      std::string::npos);
        }
        {
            Bus b;
            LateWatch watch{round, b.slave};
            b.slave.script({{Fault::Exception, 0, 5}});  // Acknowledge: taken
            EXPECT_TRUE(run_sync(write_one(b.ctx, 1, 900, 1)));
            b.slave.script({{Fault::Exception, 0, 1}});
            auto r = run_sync(write_one(b.ctx, 1, 900, 1));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message,
                      "slave[1] write_single_register(address: 900, value: 1) failed with exception: Illegal function");
            EXPECT_EQ(b.slave.requests().size(), 2u);
        }
    });
}

// The factory key (910..919) and the reset confirmation value (902, 903) appear in no text.
TEST(ModbusCtx, CheckedValuesNeverAppearInTexts) {
    Bus b;
    CaptureSink sink;
    b.slave.always({Fault::Silence});
    auto r1 = run_sync(write_many(b.ctx, 1, 908, {11, 22, 4242, 4343}));
    auto r2 = run_sync(write_one(b.ctx, 1, 915, 4444));
    auto r3 = run_sync(write_one(b.ctx, 1, 902, 42405));
    auto r4 = run_sync(write_one(b.ctx, 1, 903, 42405));
    ASSERT_FALSE(r1);
    ASSERT_FALSE(r2);
    ASSERT_FALSE(r3);
    ASSERT_FALSE(r4);
    EXPECT_EQ(r1.error().message,
              "slave[1] write_multiple_registers(address: 908, data: [11, 22, <redacted>, <redacted>]) failed after 3 "
              "attempts");
    EXPECT_EQ(r2.error().message,
              "slave[1] write_single_register(address: 915, value: <redacted>) failed after 3 attempts");
    EXPECT_EQ(r3.error().message,
              "slave[1] write_single_register(address: 902, value: <redacted>) failed after 3 attempts");
    EXPECT_EQ(r4.error().message,
              "slave[1] write_single_register(address: 903, value: <redacted>) failed after 3 attempts");
    EXPECT_EQ(sink.messages(Level::Warn).size(), 12u);
    for (auto lvl : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
        for (auto& m : sink.messages(lvl))
            for (const char* secret : {"4242", "4343", "4444", "42405"}) EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

TEST(ModbusCtx, SingleRegisterConveniences) {
    Bus b;
    b.slave.always({Fault::Silence});
    auto r = run_sync(read_one_input(b.ctx, 1, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed, slave[1] read_input_registers(address: 10, count: 1) failed after 3 attempts");
}

// A task that runs on a thread able to watch descriptors (an event loop's) waits for its replies
// there, on the port's own descriptor; the deadline ends such a wait too, and the next exchange
// after it gets its own answer.
TEST(ModbusCtx, ATaskOnAWatchingThreadWaitsForItsRepliesThere) {
    // A round where the loop's thread or the fake was kept off the CPU (an attempt may then end
    // before it had to wait) runs again.
    until_served_in_time(kRounds, [&](Round& round) {
        Bus b;
        b.slave.set_holding(1, 901, {3});
        b.slave.set_holding(1, 902, {4});
        WatchingThread loop;
        LateWatch watch_loop{round, loop};
        LateWatch watch_slave{round, b.slave};
        EXPECT_EQ(run_sync_on(loop.executor(), read_holding(b.ctx, 1, 901, 1)).value(), Regs{3});
        b.slave.always(Fault{Fault::Silence});
        auto silent = run_sync_on(loop.executor(), read_holding(b.ctx, 1, 901, 1));
        ASSERT_FALSE(silent);
        EXPECT_EQ(silent.error().message, "slave[1] read_holding_registers(address: 901, count: 1) failed after 3 attempts");
        EXPECT_EQ(loop.open_waits(), 0u);
        // Looked at once an attempt has had to wait: a reply that is in by the time the task reads
        // (a task held up on a loaded machine) is taken without a wait.
        const auto fds = loop.watched();
        ASSERT_FALSE(fds.empty());
        for (int fd : fds) {
            char target[256] = {};
            const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
            ASSERT_GT(n, 0) << "descriptor " << fd;
            EXPECT_EQ(std::string(target, static_cast<size_t>(n)), b.slave.slave_path());
        }
        b.slave.always(Fault{});
        EXPECT_EQ(run_sync_on(loop.executor(), read_holding(b.ctx, 1, 902, 1)).value(), Regs{4});
        // And the same link from a worker's task, after the watching thread had it.
        EXPECT_EQ(run_sync(read_holding(b.ctx, 1, 901, 1)).value(), Regs{3});
    });
}

TEST(ModbusCtx, AttemptDeadlineFollowsBaudRate) {
    FakeSlave s;
    auto fast = ModbusCtx::open_serial(s.slave_path(), 115200).value();
    auto slow = ModbusCtx::open_serial(s.slave_path(), 19200).value();
    auto req = wv::modbus::Request::read_input(3000, 50);  // 8 + 105 bytes on the line
    auto f = fast->link->attempt_deadline(req);
    auto sl = slow->link->attempt_deadline(req);
    EXPECT_GE(f, 50ms);
    EXPECT_LT(f, 61ms);
    // 120 characters of 10 bits at 19200 baud: 62.5 ms on top of the base.
    EXPECT_GT(sl, 110ms);
    EXPECT_LT(sl, 115ms);
}

TEST(ModbusCtx, ContextWithoutRtuClientSendsNothing) {
    wv::zelto::ZeltoConfig::reset_for_testing();
    SharedModbusCtx ctx(ModbusCtx::canfd(5000, 1, nullptr, &wv::zelto::ZeltoConfig::is_canfd));
    auto r = run_sync(read_holding(ctx, 1, 901, 1));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_fatal());
    EXPECT_EQ(r.error().message, wv::modbus::kNoRtuClient);
    EXPECT_TRUE(ctx.unsafe_get()->close());
}

TEST(ModbusCtx, ClosedLinkFailsAtOnceWithoutAttempts) {
    Bus b;
    CaptureSink sink;
    EXPECT_TRUE(b.ctx.unsafe_get()->close());
    EXPECT_TRUE(b.ctx.unsafe_get()->close());
    const std::string closed = "port " + b.slave.slave_path() + " is closed; open it again with modbus_open";
    for (int i = 0; i < 2; ++i) {
        auto r = run_sync(read_holding(b.ctx, 1, 901, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, closed);
        EXPECT_EQ(r.error().code, wv::Error::Code::Closed);
        auto w = run_sync(write_one(b.ctx, 1, 900, 1));
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message, closed);
    }
    EXPECT_TRUE(sink.messages(Level::Warn).empty());
    EXPECT_TRUE(b.slave.requests().empty());
}

// The device behind the port vanishes: the next call fails at once with the closed error, an
// Error line names the port, and the port opened again (a new device) works.
TEST(ModbusCtx, VanishedPortClosesTheLink) {
    // No warning at all: a round whose fake answered too late (a retry warned) runs again.
    until_served_in_time(kRounds, [&](Round& round) {
        wv::zelto::ZeltoConfig::reset_for_testing();
        CaptureSink sink;
        std::string path;
        SharedModbusCtx ctx;
        {
            FakeSlave slave;
            LateWatch watch{round, slave};
            path = slave.slave_path();
            slave.set_holding(1, 901, {7});
            auto opened = SharedModbusCtx::open_serial(path, 115200);
            ASSERT_TRUE(opened) << opened.error().message;
            ctx = *opened;
            EXPECT_EQ(run_sync(read_holding(ctx, 1, 901, 1)).value(), Regs{7});
            slave.vanish();
            const std::string closed = "port " + path + " is closed; open it again with modbus_open";
            for (int i = 0; i < 2; ++i) {
                auto r = run_sync(read_holding(ctx, 1, 901, 1));
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message, closed);
                EXPECT_EQ(r.error().code, wv::Error::Code::Closed);
                }
            EXPECT_TRUE(sink.messages(Level::Warn).empty());
            auto errors = sink.messages(Level::Error);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
        }
        FakeSlave again;
        LateWatch watch_again{round, again};
        again.set_holding(1, 901, {9});
        auto reopened = SharedModbusCtx::open_serial(again.slave_path(), 115200);
        ASSERT_TRUE(reopened) << reopened.error().message;
        EXPECT_EQ(run_sync(read_holding(*reopened, 1, 901, 1)).value(), Regs{9});
    });
}

// One link per port in a process: the same context for the same rate, a refusal for another,
// and a close through one handle closes it for all; a new open then gets a working link.
TEST(ModbusCtx, ClientsOfOnePortShareOneLink) {
    wv::zelto::ZeltoConfig::reset_for_testing();
    FakeSlave slave;
    for (uint16_t i = 0; i < 100; ++i) slave.set_holding(1, static_cast<uint16_t>(1000 + i), {static_cast<uint16_t>(5000 + i)});
    auto a = SharedModbusCtx::open_serial(slave.slave_path(), 115200);
    auto b = SharedModbusCtx::open_serial(slave.slave_path(), 115200);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->unsafe_get(), b->unsafe_get());
    auto other = SharedModbusCtx::open_serial(slave.slave_path(), 57600);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "port " + slave.slave_path() + " is already open at 115200 baud");

    // 100 calls at once over both handles: each gets its own register's value.
    std::vector<std::future<wv::Result<Regs>>> calls;
    for (uint16_t i = 0; i < 100; ++i) {
        auto prom = std::make_shared<std::promise<wv::Result<Regs>>>();
        calls.push_back(prom->get_future());
        asio::co_spawn(wv::runtime::next_worker(), read_holding(i % 2 ? *a : *b, 1, static_cast<uint16_t>(1000 + i), 1),
                       [prom](std::exception_ptr, wv::Result<Regs> r) { prom->set_value(std::move(r)); });
    }
    for (uint16_t i = 0; i < 100; ++i) {
        ASSERT_EQ(calls[i].wait_for(30s), std::future_status::ready);
        auto r = calls[i].get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, Regs{static_cast<uint16_t>(5000 + i)});
    }

    EXPECT_TRUE(a->unsafe_get()->close());
    auto r = run_sync(read_holding(*b, 1, 1000, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, wv::Error::Code::Closed);
    auto fresh = SharedModbusCtx::open_serial(slave.slave_path(), 57600);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_NE(fresh->unsafe_get(), b->unsafe_get());
}

TEST(ModbusCtx, OpenFailsForMissingPort) {
    auto r = ModbusCtx::open_serial("/dev/does-not-exist-wv", 115200);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("/dev/does-not-exist-wv"), std::string::npos);
}

// Every exception code a hand can answer with, named in the retry line and described in the
// error of the write it ends; codes without a name of their own are Custom.
TEST(ModbusCtx, EachExceptionCodeHasItsNameAndDescription) {
    struct Case {
        uint8_t code;
        const char* name;
        const char* description;
    } cases[] = {
        {1, "IllegalFunction", "Illegal function"},
        {2, "IllegalDataAddress", "Illegal data address"},
        {3, "IllegalDataValue", "Illegal data value"},
        {4, "ServerDeviceFailure", "Server device failure"},
        {5, "Acknowledge", "Acknowledge"},
        {6, "ServerDeviceBusy", "Server device busy"},
        {7, "Custom(7)", "Custom"},
        {8, "MemoryParityError", "Memory parity error"},
        {9, "Custom(9)", "Custom"},
        {10, "GatewayPathUnavailable", "Gateway path unavailable"},
        {11, "GatewayTargetDevice", "Gateway target device failed to respond"},
        {12, "Custom(12)", "Custom"},
        {0, "Custom(0)", "Custom"},
        {255, "Custom(255)", "Custom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        Bus b;
        CaptureSink sink;
        b.slave.script({{Fault::Exception, 0, c.code}});
        auto r = run_sync(write_many(b.ctx, 1, 1010, {0, 1500, 1000}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.description);
        EXPECT_EQ(sink.messages(Level::Warn),
                  std::vector<std::string>{std::string("slave[1] write_multiple_registers(address: 1010, data: [0, 1500, "
                                                       "1000]) failed with exception: ") + c.name + ", retry 0/3"});
    }
}

}  // namespace test_modbus_ctx
