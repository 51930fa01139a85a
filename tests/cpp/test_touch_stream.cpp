#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "test_hand_support.hpp"
#include "test_rounds.hpp"
#include "zelto/api/touch_stream.hpp"
#include "zelto/config.hpp"

namespace test_touch_stream {

using namespace wvtest;
using namespace wv::zelto;
using namespace wv::zelto::api;
using wv::algo::ContactState;
using wv::log::Level;
using wv::modbus::ModbusCtx;

namespace {

// The registers of the thirteen evaluated channels, in result order.
constexpr uint16_t kChannelRegs[13] = {4000, 4003, 4009, 4012, 4015, 4025, 4028, 4031, 4041, 4044, 4047, 4057, 4060};

struct Delivery {
    uint8_t slave;
    TouchResults results;
    size_t requests_seen;  // requests the hand had received when the callback ran
};

class RecordingHook : public TouchSensorHook {
public:
    explicit RecordingHook(std::function<size_t()> requests) : requests_(std::move(requests)) {}
    void deliver(uint8_t slave, const TouchResults& r) override {
        std::lock_guard lk(m_);
        got_.push_back({slave, r, requests_ ? requests_() : 0});
        cv_.notify_all();
    }
    bool wait_for(size_t n, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
    }
    std::vector<Delivery> got() {
        std::lock_guard lk(m_);
        return got_;
    }

private:
    std::function<size_t()> requests_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Delivery> got_;
};

struct StreamHand {
    FakeSlave slave;
    SharedModbusCtx ctx;
    StreamHand() {
        auto c = ModbusCtx::open_serial(slave.slave_path(), 115200);
        if (!c) throw std::runtime_error(c.error().message);
        ctx = SharedModbusCtx(std::move(*c));
    }
    // The stream's task holds the only other handle: gone once it has ended.
    bool wait_stream_ended(std::chrono::milliseconds limit = 5000ms) { return wait_handles(1, limit); }
    // Until `n` handles are left (this one and one per stream task still running).
    bool wait_handles(long n, std::chrono::milliseconds limit = 5000ms) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (ctx.use_count() > n)
            if (std::chrono::steady_clock::now() > until) return false;
            else std::this_thread::sleep_for(5ms);
        return true;
    }
    // Until the hand has received more than `n` requests: a stream that polls makes progress.
    bool wait_requests_over(size_t n, std::chrono::milliseconds limit = 30000ms) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (slave.requests().size() <= n)
            if (std::chrono::steady_clock::now() > until) return false;
            else std::this_thread::sleep_for(5ms);
        return true;
    }
};

class TouchStream : public ::testing::Test {
protected:
    void SetUp() override {
        ZeltoConfig::reset_for_testing();
        ASSERT_TRUE(ZeltoConfig::init(ZeltoFirmwareType::V1Touch, ZeltoProtocolType::Modbus, 0));
    }
    void TearDown() override { ZeltoConfig::reset_for_testing(); }
};

}  // namespace

TEST_F(TouchStream, CadenceChannelsAndStop) {
    for (uint32_t interval_cb : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << "every " << interval_cb << " polls");
        // A poll the fake answered too late is tried again: the counts below would be off by it.
        until_served_in_time(kRounds, [&](Round& round) {
            StreamHand h;
            LateWatch watch{round, h.slave};
            Regs block(68, 0);
            for (size_t ch = 0; ch < 13; ++ch) block[kChannelRegs[ch] - 4000] = static_cast<uint16_t>(10 * (ch + 1));
            block[4006 - 4000] = 999;  // thumb proximity: not a channel
            h.slave.set_input(1, 4000, block);
            RecordingHook hook([&] { return h.slave.requests().size(); });

            ASSERT_TRUE(run_sync(start_touch_sensor_stream({h.ctx, &hook}, 1, 0, interval_cb)).has_value());
            // A second start with other intervals changes nothing: the cadence below stays the first one.
            ASSERT_TRUE(run_sync(start_touch_sensor_stream({h.ctx, &hook}, 1, 0, 100)).has_value());
            ASSERT_TRUE(hook.wait_for(4));
            ASSERT_TRUE(run_sync(stop_touch_sensor_stream(stream_bus(h.ctx), 1)).has_value());
            EXPECT_FALSE(touch_stream_registered(stream_bus(h.ctx), 1));
            ASSERT_TRUE(h.wait_stream_ended());

            auto got = hook.got();
            // Counted polls start with the fifth; every interval_cb-th is evaluated: with 1 the 5th,
            // 6th, 7th...; with 3 the 7th, 10th, 13th...
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].requests_seen, 4 + (i + 1) * interval_cb) << i;
            const size_t polls = h.slave.requests().size();
            EXPECT_EQ(got.size(), (polls - 4) / interval_cb) << "polls " << polls;
            for (size_t ch = 0; ch < 13; ++ch) {
                const auto& item = got[0].results[ch];
                EXPECT_EQ(item.force, static_cast<float>(10 * (ch + 1)) / 100.0f) << ch;
                EXPECT_EQ(item.sliding_mag, 0.0f);
                EXPECT_EQ(item.state, ContactState::Contact);
            }
            EXPECT_EQ(got[0].slave, 1);
        });
    }
}

TEST_F(TouchStream, FailedReadLeavesTheWindowAlone) {
    StreamHand h;
    RecordingHook hook([&] { return h.slave.requests().size(); });
    // Polls 1 and 2 answered, poll 3 silent on all three attempts, then answered again.
    h.slave.script({{}, {}, {Fault::Silence}, {Fault::Silence}, {Fault::Silence}});
    CaptureSink sink;
    ASSERT_TRUE(run_sync(start_touch_sensor_stream({h.ctx, &hook}, 1, 0, 1)).has_value());
    ASSERT_TRUE(hook.wait_for(1));
    run_sync(stop_touch_sensor_stream(stream_bus(h.ctx), 1));
    ASSERT_TRUE(h.wait_stream_ended());
    // Five good polls are needed: the 6th poll, which is request 2 + 3 + 3 = 8.
    EXPECT_EQ(hook.got()[0].requests_seen, 8u);
    auto errors = sink.messages(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error getting touch sensor data: slave[1] read_input_registers(address: 4000, "
                                      "count: 68) failed after 3 attempts"))
        << errors[0];
}

TEST_F(TouchStream, RegistryPerBusAndSlave) {
    CaptureSink sink;
    StreamHand a, b;
    RecordingHook hook(nullptr);
    ASSERT_TRUE(run_sync(start_touch_sensor_stream({a.ctx, &hook}, 1, 20, 1)).has_value());
    ASSERT_TRUE(run_sync(start_touch_sensor_stream({b.ctx, &hook}, 1, 20, 1)).has_value());  // same slave id, other port
    ASSERT_TRUE(run_sync(start_touch_sensor_stream({a.ctx, &hook}, 1, 0, 7)).has_value());   // already running
    std::vector<std::string> api_info;
    for (const auto& r : sink.at(Level::Info))
        if (r.target == "wv_zelto_sdk::zelto::api") api_info.push_back(r.message);
    EXPECT_EQ(api_info, std::vector<std::string>{"start_touch_sensor_stream: already exists, return"});
    EXPECT_TRUE(touch_stream_registered(stream_bus(a.ctx), 1));
    EXPECT_TRUE(touch_stream_registered(stream_bus(b.ctx), 1));
    EXPECT_EQ(touch_stream_count(), 2u);
    ASSERT_TRUE(hook.wait_for(4));
    EXPECT_TRUE(a.wait_requests_over(4));
    EXPECT_TRUE(b.wait_requests_over(4));

    // Stopping one hand leaves the other streaming.
    run_sync(stop_touch_sensor_stream(stream_bus(a.ctx), 1));
    ASSERT_TRUE(a.wait_stream_ended());
    EXPECT_TRUE(b.wait_requests_over(b.slave.requests().size()));
    run_sync(stop_touch_sensor_stream(stream_bus(b.ctx), 1));
    ASSERT_TRUE(b.wait_stream_ended());
    EXPECT_EQ(touch_stream_count(), 0u);
    // Stopping what does not run is no error.
    EXPECT_TRUE(run_sync(stop_touch_sensor_stream(stream_bus(b.ctx), 1)).has_value());
}

TEST_F(TouchStream, EachStreamDeliversToTheHookItWasStartedWith) {
    StreamHand a, b;
    Regs block(68, 0);
    block[kChannelRegs[0] - 4000] = 50;
    a.slave.set_input(1, 4000, block);
    RecordingHook to_a(nullptr), to_b(nullptr);
    ASSERT_TRUE(run_sync(start_touch_sensor_stream({a.ctx, &to_a}, 1, 0, 1)).has_value());
    ASSERT_TRUE(run_sync(start_touch_sensor_stream({b.ctx, &to_b}, 1, 0, 1)).has_value());
    ASSERT_TRUE(to_a.wait_for(1));
    ASSERT_TRUE(to_b.wait_for(1));
    run_sync(stop_touch_sensor_stream(stream_bus(a.ctx), 1));
    run_sync(stop_touch_sensor_stream(stream_bus(b.ctx), 1));
    ASSERT_TRUE(a.wait_stream_ended());
    ASSERT_TRUE(b.wait_stream_ended());
    for (const auto& d : to_a.got()) EXPECT_EQ(d.results[0].force, 0.5f);
    for (const auto& d : to_b.got()) EXPECT_EQ(d.results[0].force, 0.0f);
}

TEST_F(TouchStream, RestartWhileTheOldTaskFinishesKeepsTheNewEntry) {
    StreamHand h;
    RecordingHook hook(nullptr);
    ASSERT_TRUE(run_sync(start_touch_sensor_stream({h.ctx, &hook}, 1, 200, 1)).has_value());
    ASSERT_TRUE(hook.wait_for(1));  // the first task is in its 200 ms pause
    run_sync(stop_touch_sensor_stream(stream_bus(h.ctx), 1));
    ASSERT_TRUE(run_sync(start_touch_sensor_stream({h.ctx, &hook}, 1, 0, 1)).has_value());
    // Checked once the first task has reached its stop check and ended: its handle is gone and
    // the new task's is left.
    ASSERT_TRUE(h.wait_handles(2, 30000ms));
    EXPECT_TRUE(touch_stream_registered(stream_bus(h.ctx), 1));
    EXPECT_TRUE(hook.wait_for(1));
    run_sync(stop_touch_sensor_stream(stream_bus(h.ctx), 1));
    ASSERT_TRUE(h.wait_stream_ended());
}

TEST_F(TouchStream, ZeroIntervalCbRefused) {
    StreamHand h;
    auto r = run_sync(start_touch_sensor_stream({h.ctx}, 1, 0, 0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, kZeroIntervalCb);
    EXPECT_EQ(touch_stream_count(), 0u);
    EXPECT_EQ(h.ctx.use_count(), 1);
}

TEST(TouchStreamGate, OtherFirmwareStartsNothing) {
    ZeltoConfig::reset_for_testing();
    ASSERT_TRUE(ZeltoConfig::init(ZeltoFirmwareType::V2Basic, ZeltoProtocolType::Modbus, 0));
    CaptureSink sink;
    StreamHand h;
    EXPECT_TRUE(run_sync(start_touch_sensor_stream({h.ctx}, 1, 0, 1)).has_value());
    EXPECT_TRUE(run_sync(stop_touch_sensor_stream(stream_bus(h.ctx), 1)).has_value());
    EXPECT_EQ(sink.messages(Level::Warn), (std::vector<std::string>{"start_touch_sensor_stream: deprecated for current firmware",
                                                                     "stop_touch_sensor_stream: deprecated for current firmware"}));
    EXPECT_EQ(touch_stream_count(), 0u);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(h.slave.requests().empty());
    ZeltoConfig::reset_for_testing();
}

TEST(TouchStreamChannels, ChannelOrder) {
    std::array<TouchFingerItem, 5> f{};
    uint16_t v = 1;
    for (auto& item : f) {
        item.normal_force1 = v++;
        item.normal_force2 = v++;
        item.normal_force3 = v++;
    }
    // Thumb and pinky have no third point: their normal_force3 is never a channel.
    EXPECT_EQ(touch_channels(f), (wv::algo::ChannelSample{1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST_F(TouchStream, ShortReadIsLoggedAndLeavesTheWindowAlone) {
    // Over CAN FD; the 3rd poll is answered with 67 registers.
    std::atomic<int> polls{0};
    CanFdHand h(ZeltoFirmwareType::V1Touch, [&](uint8_t, uint16_t, uint16_t count) {
        return Regs(++polls == 3 ? count - 1 : count, 10);
    });
    RecordingHook hook([&] { return static_cast<size_t>(polls.load()); });
    CaptureSink sink;
    ASSERT_TRUE(run_sync(start_touch_sensor_stream({h.ctx, &hook}, 1, 0, 1)).has_value());
    ASSERT_TRUE(hook.wait_for(1));
    run_sync(stop_touch_sensor_stream(stream_bus(h.ctx), 1));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (h.ctx.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.ctx.use_count(), 1);
    EXPECT_EQ(hook.got()[0].requests_seen, 6u);
    EXPECT_EQ(sink.messages(Level::Error),
              std::vector<std::string>{"Error getting touch sensor data: get_touch_sensor_status: invalid values length"});
}

TEST(TouchStreamPause, MillisecondsUpToTheClocksLimit) {
    using std::chrono::milliseconds;
    EXPECT_EQ(touch_stream_pause(250), milliseconds(250));
    EXPECT_EQ(touch_stream_pause(1), milliseconds(1));
    // The largest intervals stay the longest pause rather than wrapping around.
    for (uint64_t ms : {uint64_t{1} << 63, ~uint64_t{0}}) {
        EXPECT_GT(touch_stream_pause(ms), std::chrono::hours(24 * 365 * 200)) << ms;
    }
}

}  // namespace test_touch_stream
