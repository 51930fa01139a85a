// The setting, motion, link and factory operations against a fake slave on a pseudo-terminal:
// what reaches the bus per firmware, how replies decode, gates, length rules and restarts.
#include <gtest/gtest.h>

#include <functional>

#include "modbus/modbus_ctx.hpp"
#include "test_modbus_support.hpp"
#include "test_rounds.hpp"
#include "zelto/api/encoding.hpp"
#include "zelto/api/factory.hpp"
#include "zelto/api/setup.hpp"
#include "zelto/api/motion.hpp"
#include "zelto/api/settings.hpp"
#include "zelto/config.hpp"

namespace test_api_ops {

using namespace wvtest;
using namespace wv::zelto;
using wv::log::Level;
using wv::modbus::ModbusCtx;
using wv::modbus::SharedModbusCtx;
using Regs = std::vector<uint16_t>;
using FW = ZeltoFirmwareType;

namespace {

// A request as the slave saw it: function code, address, and the count (reads), the value
// (code 6) or the values (code 16).
struct Req {
    // The Modbus function code: 3 and 4 are reads, 6 writes one register, 16 writes several.
    uint8_t fc;
    uint16_t addr;
    // The count for reads, the single value for code 6, or every value for code 16.
    Regs data;
    bool operator==(const Req&) const = default;
};

// Printer for Req that GoogleTest uses in failure messages, written as {fc code @address
// [values,]}.
void PrintTo(const Req& r, std::ostream* os) {
    *os << "{fc " << int(r.fc) << " @" << r.addr << " [";
    for (auto v : r.data) *os << v << ",";
    *os << "]}";
}

// Parses a request frame. Byte 0 is the slave id and is skipped. Byte 1 is the function code,
// bytes 2-3 the big-endian address, and bytes 4-5 a count or a value. For code 16 the values start
// at byte 7, after the byte-count byte, and the count in bytes 4-5 says how many to take. The
// checksum bytes are not read. Example: a reboot frame becomes {6, 1009, {1}}.
Req parse(const std::vector<uint8_t>& b) {
    Req r{b[1], static_cast<uint16_t>(b[2] << 8 | b[3]), {}};
    const auto word = static_cast<uint16_t>(b[4] << 8 | b[5]);
    if (r.fc == 16) {
        for (uint16_t i = 0; i < word; ++i) r.data.push_back(static_cast<uint16_t>(b[7 + 2 * i] << 8 | b[8 + 2 * i]));
    } else {
        r.data.push_back(word);
    }
    return r;
}

// Unlike the identity Hand, this one requires a firmware: a failed init or port open throws, which
// ends the test at construction.
struct Hand {
    FakeSlave slave;
    SharedModbusCtx ctx;
    explicit Hand(FW fw) {
        ZeltoConfig::reset_for_testing();
        if (!ZeltoConfig::init(fw, ZeltoProtocolType::Modbus, 1024)) throw std::runtime_error("init");
        auto c = ModbusCtx::open_serial(slave.slave_path(), 115200);
        if (!c) throw std::runtime_error(c.error().message);
        ctx = SharedModbusCtx(std::move(*c));
    }
    ~Hand() { ZeltoConfig::reset_for_testing(); }
    // Requests in order; a retry of the same request (a loaded machine can miss an attempt's
    // deadline) is the bus layer's business and shows once.
    std::vector<Req> seen() {
        std::vector<Req> out;
        for (auto& r : slave.requests()) {
            auto q = parse(r.bytes);
            // Only consecutive equal requests collapse into one. The same request appearing later,
            // after another, is kept.
            if (out.empty() || !(out.back() == q)) out.push_back(std::move(q));
        }
        return out;
    }
};

// Awaits the operation, drops its value and passes on its error. This lets getters and setters
// share the Op type.
template <class T>
asio::awaitable<wv::Status> as_status(asio::awaitable<wv::Result<T>> op) {
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    co_return wv::Status{};
}

using Op = std::function<asio::awaitable<wv::Status>(SharedModbusCtx)>;

// One row: an operation on one firmware, and the requests it must send (none for a gate).
struct Row {
    std::string name;
    FW fw;
    // Receives a fresh shared context in each round.
    Op run;
    // Requests in send order after seen() merges retries. It is empty for a gate, a length rule or
    // a soft gate, and every row compares it exactly.
    std::vector<Req> expect;
    std::string fatal = {};  // a gate or a length rule: this text, and nothing on the bus
    // Runs on the fake before the operation, to store register values that a read has to decode.
    std::function<void(FakeSlave&)> setup = {};
};

// Each row runs in its own rounds with a new Hand, so neither config nor fake registers carry over
// from one row to the next. An empty fatal text means the operation must succeed. Otherwise it
// must fail fatally with that text. In both cases the bus record must match expect exactly, so a
// refused call must send nothing.
void run_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + " on " + std::string(wv::enum_name(row.fw)));
        until_served_in_time(kRounds, [&](Round& round) {
            Hand h(row.fw);
            LateWatch watch{round, h.slave};
            if (row.setup) row.setup(h.slave);
            auto r = run_sync(row.run(h.ctx));
            if (row.fatal.empty()) {
                EXPECT_TRUE(r) << (r ? "" : r.error().message);
            } else {
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().is_fatal());
                EXPECT_EQ(r.error().message, row.fatal);
            }
            EXPECT_EQ(h.seen(), row.expect);
        });
    }
}

constexpr const char* kV1Gate = "assertion failed: Self::is_modbus_v1()";
constexpr const char* kV2Gate = "assertion failed: Self::is_modbus_v2()";
// The three Modbus firmwares. RS485Protobuf has its own test.
const std::vector<FW> kAll{FW::V1Basic, FW::V1Touch, FW::V2Basic};
const std::vector<FW> kV1{FW::V1Basic, FW::V1Touch};

}  // namespace

TEST(ApiOpsBus, SettingsRequestsPerFirmware) {
    std::vector<Row> rows;
    for (FW fw : kAll) {
        const bool v2 = fw == FW::V2Basic;
        // The LED, buzzer and vibration switches only reach the bus on V2: a read of one register
        // or a write of 1 at the given address. On both V1 firmwares the same calls succeed with
        // no request.
        auto sw = [&](std::string name, uint16_t addr, Op op, bool read) {
            rows.push_back({name, fw, op, v2 ? std::vector<Req>{read ? Req{3, addr, {1}} : Req{6, addr, {1}}}
                                             : std::vector<Req>{}});
        };
        sw("get_led_enabled", 904, [](auto c) { return as_status(api::get_led_enabled(c, 1)); }, true);
        sw("set_led_enabled", 904, [](auto c) { return api::set_led_enabled(c, 1, true); }, false);
        sw("get_buzzer_enabled", 905, [](auto c) { return as_status(api::get_buzzer_enabled(c, 1)); }, true);
        sw("set_buzzer_enabled", 905, [](auto c) { return api::set_buzzer_enabled(c, 1, true); }, false);
        sw("get_vibration_enabled", 906, [](auto c) { return as_status(api::get_vibration_enabled(c, 1)); }, true);
        sw("set_vibration_enabled", 906, [](auto c) { return api::set_vibration_enabled(c, 1, true); }, false);

        // Per-firmware addresses, matching the PerFirmware table of the encoding tests.
        const uint16_t led = v2 ? 1064 : 1022;
        const uint16_t turbo = v2 ? 1065 : 1030, interval = v2 ? 1066 : 1031;
        const uint16_t autocal = v2 ? 1068 : 1033, manual = v2 ? 1069 : 1034;
        // The LED word is read as one register. Writing Blink with B sends 3*256 + 4 = 772.
        rows.push_back({"get_led_info", fw, [](auto c) { return as_status(api::get_led_info(c, 1)); }, {{3, led, {1}}}});
        rows.push_back({"set_led_info", fw,
                        [](auto c) { return api::set_led_info(c, 1, LedInfo{LedColor::B, LedMode::Blink}); },
                        {{6, led, {772}}}});
        rows.push_back({"get_turbo_mode_enabled", fw,
                        [](auto c) { return as_status(api::get_turbo_mode_enabled(c, 1)); }, {{3, turbo, {1}}}});
        // false is written as 0.
        rows.push_back({"set_turbo_mode_enabled", fw, [](auto c) { return api::set_turbo_mode_enabled(c, 1, false); },
                        {{6, turbo, {0}}}});
        // The turbo config reads two registers starting at the interval register, the interval and
        // then the duration. Writing sends both with code 16.
        rows.push_back({"get_turbo_config", fw, [](auto c) { return as_status(api::get_turbo_config(c, 1)); },
                        {{3, interval, {2}}}});
        rows.push_back({"set_turbo_config", fw,
                        [](auto c) { return api::set_turbo_config(c, 1, TurboConfig{100, 500}); },
                        {{16, interval, {100, 500}}}});
        rows.push_back({"get_auto_calibration_enabled", fw,
                        [](auto c) { return as_status(api::get_auto_calibration_enabled(c, 1)); },
                        {{3, autocal, {1}}}});
        // The reboot follows under the same lock.
        rows.push_back({"set_position_auto_calibration", fw,
                        [](auto c) { return api::set_position_auto_calibration(c, 1, true); },
                        {{6, autocal, {1}}, {6, 1009, {1}}}});
        // Manual calibration writes 1 to its register and, unlike auto calibration, sends no
        // reboot.
        rows.push_back({"calibrate_position", fw, [](auto c) { return api::calibrate_position(c, 1); },
                        {{6, manual, {1}}}});
        // The setup stores 2 (Normal) at 1002 because a stored 0 is no ForceLevel member and would
        // fail the read. V2 sends nothing: its soft gate returns Normal.
        rows.push_back({"get_force_level", fw, [](auto c) { return as_status(api::get_force_level(c, 1)); },
                        v2 ? std::vector<Req>{} : std::vector<Req>{{3, 1002, {1}}}, "",
                        [](FakeSlave& s) { s.set_holding(1, 1002, {2}); }});
        // Full is written as 3. On V2 this setter has a hard gate and fails fatally with the V1
        // text.
        rows.push_back({"set_force_level", fw, [](auto c) { return api::set_force_level(c, 1, ForceLevel::Full); },
                        v2 ? std::vector<Req>{} : std::vector<Req>{{6, 1002, {3}}}, v2 ? kV1Gate : ""});
        // Voltage is input register 2024 on V1. V2 returns 0 without a request.
        rows.push_back({"get_voltage", fw, [](auto c) { return as_status(api::get_voltage(c, 1)); },
                        v2 ? std::vector<Req>{} : std::vector<Req>{{4, 2024, {1}}}});
        // The button event is read from input register 2025 on all three firmwares.
        rows.push_back({"get_button_event", fw, [](auto c) { return as_status(api::get_button_event(c, 1)); },
                        {{4, 2025, {1}}}});
    }
    run_rows(rows);
}

TEST(ApiOpsBus, SettingsDecoding) {
    {
        Hand h(FW::V2Basic);
        // 519 decodes to RGB with Keep, as in the LED word test of the encoding file.
        h.slave.set_holding(1, 1064, {519});
        // A stored 2 decodes to enabled. Vibration, left at 0, reads as disabled in OwnLogLines.
        h.slave.set_holding(1, 904, {2});
        h.slave.set_holding(1, 1066, {100, 500});
        h.slave.set_holding(1, 1065, {7});
        // A single register holding 258 gives press state Up with timestamp 0 and button id 0.
        h.slave.set_input(1, 2025, {258});
        auto led = run_sync(api::get_led_info(h.ctx, 1));
        ASSERT_TRUE(led);
        EXPECT_EQ(led->color, LedColor::RGB);
        EXPECT_EQ(led->mode, LedMode::Keep);
        EXPECT_EQ(run_sync(api::get_led_enabled(h.ctx, 1)).value(), true);
        auto tc = run_sync(api::get_turbo_config(h.ctx, 1));
        ASSERT_TRUE(tc);
        EXPECT_EQ(tc->interval, 100);
        EXPECT_EQ(tc->duration, 500);
        EXPECT_TRUE(run_sync(api::get_turbo_mode_enabled(h.ctx, 1)).value());
        auto ev = run_sync(api::get_button_event(h.ctx, 1));
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->press_state, PressState::Up);
        EXPECT_EQ(ev->timestamp, 0);
        EXPECT_EQ(ev->button_id, 0);
    }
    {
        Hand h(FW::V1Touch);
        CaptureSink sink;
        // Colour 8 is no member. The read logs colour 8 and mode 0 at Info before failing.
        h.slave.set_holding(1, 1022, {0x0008});
        // 258 has low byte 2, which decodes to Normal. The stored 0 further down is refused.
        h.slave.set_holding(1, 1002, {258});
        // Voltage is returned as the raw register, 12345.
        h.slave.set_input(1, 2024, {12345});
        auto bad = run_sync(api::get_led_info(h.ctx, 1));
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().is_fatal());
        EXPECT_EQ(bad.error().message, "Invalid value for enum LedColor");
        EXPECT_EQ(sink.messages(Level::Info), std::vector<std::string>{"get_led_info color: 8, mode: 0"});
        EXPECT_EQ(run_sync(api::get_force_level(h.ctx, 1)).value(), ForceLevel::Normal);
        EXPECT_EQ(run_sync(api::get_voltage(h.ctx, 1)).value(), 12345);
        h.slave.set_holding(1, 1002, {0});
        auto bad_force = run_sync(api::get_force_level(h.ctx, 1));
        ASSERT_FALSE(bad_force);
        EXPECT_EQ(bad_force.error().message, "Invalid value for enum ForceLevel");
        // 3 is no PressState member.
        h.slave.set_input(1, 2025, {3});
        EXPECT_EQ(run_sync(api::get_button_event(h.ctx, 1)).error().message, "Invalid value for enum PressState");
    }
}

TEST(ApiOpsBus, SoftGatesWarnAndReturnNeutralValues) {
    Hand h(FW::V1Basic);
    CaptureSink sink;
    // On V1 the switch reads are soft-gated: the read gives false and the write succeeds.
    EXPECT_EQ(run_sync(api::get_led_enabled(h.ctx, 1)).value(), false);
    EXPECT_TRUE(run_sync(api::set_buzzer_enabled(h.ctx, 1, true)));
    h.slave.clear_requests();
    sink.clear();
    {
        // A second Hand resets the process-wide config and initialises it for V2 while the outer
        // one still exists; its own fake and sink isolate its checks. Soft-gated reads return
        // Normal and 0, send nothing, and warn once each.
        Hand v2(FW::V2Basic);
        CaptureSink s2;
        EXPECT_EQ(run_sync(api::get_force_level(v2.ctx, 1)).value(), ForceLevel::Normal);
        EXPECT_EQ(run_sync(api::get_voltage(v2.ctx, 1)).value(), 0);
        EXPECT_TRUE(v2.seen().empty());
        EXPECT_EQ(s2.messages(Level::Warn),
                  (std::vector<std::string>{"get_force_level: deprecated for current firmware, return normal",
                                            "get_voltage: deprecated for current firmware, return 0"}));
    }
}

TEST(ApiOpsBus, AutoCalibrationWithoutRebootWhenTheWriteFails) {
    Hand h(FW::V1Basic);
    CaptureSink sink;
    // The fake never answers.
    h.slave.always(Fault{Fault::Silence});
    auto r = run_sync(api::set_position_auto_calibration(h.ctx, 1, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Error setting position auto calibration: slave[1] write_single_register(address: 1033, value: 1) "
              "failed after 3 attempts");
    // Every request, with retries merged, goes to 1033. The reboot at 1009 is only sent after the
    // setting write succeeds.
    for (auto& q : h.seen()) EXPECT_EQ(q.addr, 1033);
    // The failure's text is also the last Info line.
    EXPECT_EQ(sink.messages(Level::Info).back(), r.error().message);
}

TEST(ApiOpsBus, MotionRequestsPerFirmware) {
    std::vector<Row> rows;
    const Regs six{10, 20, 30, 40, 50, 60};
    for (FW fw : kAll) {
        const bool v2 = fw == FW::V2Basic;
        // V2-only commands. The other firmwares get the V2 gate's fatal text and must send
        // nothing.
        auto only_v2 = [&](std::string name, Op op, std::vector<Req> expect) {
            rows.push_back({name, fw, op, v2 ? expect : std::vector<Req>{}, v2 ? "" : kV2Gate});
        };
        // On V2 a single-finger move is a code-16 block at 1052 holding the finger index, the
        // position and 1000; OwnLogLines shows the 1000 as milliseconds. V1 writes the position
        // alone to 1010 plus the index, so Pinky goes to 1015.
        rows.push_back({"set_finger_position Thumb", fw,
                        [](auto c) { return api::set_finger_position(c, 1, FingerId::Thumb, 500); },
                        v2 ? std::vector<Req>{{16, 1052, {0, 500, 1000}}} : std::vector<Req>{{6, 1010, {500}}}});
        rows.push_back({"set_finger_position Pinky", fw,
                        [](auto c) { return api::set_finger_position(c, 1, FingerId::Pinky, 500); },
                        v2 ? std::vector<Req>{{16, 1052, {5, 500, 1000}}} : std::vector<Req>{{6, 1015, {500}}}});
        // The timed move uses the same block at 1052, with the given 250 in place of the default
        // 1000.
        only_v2("set_finger_position_with_millis",
                [](auto c) { return api::set_finger_position_with_millis(c, 1, FingerId::Index, 7, 250); },
                {{16, 1052, {2, 7, 250}}});
        // The speed variant has its own block at 1055, holding the finger index, the position and
        // the speed.
        only_v2("set_finger_position_with_speed",
                [](auto c) { return api::set_finger_position_with_speed(c, 1, FingerId::Thumb, 100, 200); },
                {{16, 1055, {0, 100, 200}}});
        // V2 packs six positions into three registers at 1070 (20*256 + 10 = 5130, and so on). V1
        // writes the six raw values at 1010.
        rows.push_back({"set_finger_positions", fw,
                        [six](auto c) { return api::set_finger_positions(c, 1, six); },
                        v2 ? std::vector<Req>{{16, 1070, {5130, 10270, 15410}}} : std::vector<Req>{{16, 1010, six}}});
        // V2 sends the pairs interleaved, position then partner, at 1010 for durations and at 1022
        // for speeds. On V1 these two addresses belong to the position block and the LED.
        only_v2("set_finger_positions_and_durations",
                [six](auto c) { return api::set_finger_positions_and_durations(c, 1, six, {1, 2, 3, 4, 5, 6}); },
                {{16, 1010, {10, 1, 20, 2, 30, 3, 40, 4, 50, 5, 60, 6}}});
        only_v2("set_finger_positions_and_speeds",
                [six](auto c) { return api::set_finger_positions_and_speeds(c, 1, six, {1, 2, 3, 4, 5, 6}); },
                {{16, 1022, {10, 1, 20, 2, 30, 3, 40, 4, 50, 5, 60, 6}}});
        // -100 travels as 65436. V2 sends the block {2, 65436} at 1058, and V1 writes the value to
        // 1016 + 2 = 1018.
        rows.push_back({"set_finger_speed", fw,
                        [](auto c) { return api::set_finger_speed(c, 1, FingerId::Index, -100); },
                        v2 ? std::vector<Req>{{16, 1058, {2, 65436}}} : std::vector<Req>{{6, 1018, {65436}}}});
        // A speed list starts at 1034 on V2 and at 1016 on V1, with one register per entry.
        rows.push_back({"set_finger_speeds", fw,
                        [](auto c) { return api::set_finger_speeds(c, 1, {-1, 2, 3}); },
                        {{16, static_cast<uint16_t>(v2 ? 1034 : 1016), {65535, 2, 3}}}});
        // Ring has index 4. V2 sends {4, 300} to 1060, and V1 writes 300 to 1023 + 4 = 1027.
        rows.push_back({"set_finger_current", fw,
                        [](auto c) { return api::set_finger_current(c, 1, FingerId::Ring, 300); },
                        v2 ? std::vector<Req>{{16, 1060, {4, 300}}} : std::vector<Req>{{6, 1027, {300}}}});
        // The current list starts at 1040 on V2 and at 1023 on V1. -2 travels as 65534.
        rows.push_back({"set_finger_currents", fw,
                        [](auto c) { return api::set_finger_currents(c, 1, {-2, 0, 0, 0, 0, 7}); },
                        {{16, static_cast<uint16_t>(v2 ? 1040 : 1023), {65534, 0, 0, 0, 0, 7}}}});
        // Middle has index 3 and -5 travels as 65531, in the block at 1062.
        only_v2("set_finger_pwm", [](auto c) { return api::set_finger_pwm(c, 1, FingerId::Middle, -5); },
                {{16, 1062, {3, 65531}}});
        only_v2("set_finger_pwms", [](auto c) { return api::set_finger_pwms(c, 1, {1, -1}); },
                {{16, 1046, {1, 65535}}});
        // Each getter reads six input registers: positions from 2000, speeds from 2006, currents
        // from 2012 and states from 2018. The motor status reads all 24 at once from 2000.
        rows.push_back({"get_finger_positions", fw, [](auto c) { return as_status(api::get_finger_positions(c, 1)); },
                        {{4, 2000, {6}}}});
        rows.push_back({"get_finger_speeds", fw, [](auto c) { return as_status(api::get_finger_speeds(c, 1)); },
                        {{4, 2006, {6}}}});
        rows.push_back({"get_finger_currents", fw, [](auto c) { return as_status(api::get_finger_currents(c, 1)); },
                        {{4, 2012, {6}}}});
        rows.push_back({"get_motor_state", fw, [](auto c) { return as_status(api::get_motor_state(c, 1)); },
                        {{4, 2018, {6}}}});
        rows.push_back({"get_motor_status", fw, [](auto c) { return as_status(api::get_motor_status(c, 1)); },
                        {{4, 2000, {24}}}});
    }
    run_rows(rows);
}

TEST(ApiOpsBus, ListLengthsAreRefusedBeforeAnyTraffic) {
    const Regs seven(7, 1);
    std::vector<Row> rows;
    for (FW fw : kAll) {
        const bool v2 = fw == FW::V2Basic;
        // An empty list and a list longer than its block are refused fatally before any request,
        // on all three firmwares.
        rows.push_back({"positions x7", fw, [seven](auto c) { return api::set_finger_positions(c, 1, seven); }, {},
                        "invalid positions length"});
        rows.push_back({"positions empty", fw, [](auto c) { return api::set_finger_positions(c, 1, {}); }, {},
                        "invalid positions length"});
        rows.push_back({"speeds x7", fw, [](auto c) { return api::set_finger_speeds(c, 1, std::vector<int16_t>(7)); },
                        {}, "invalid speeds length"});
        rows.push_back({"speeds empty", fw, [](auto c) { return api::set_finger_speeds(c, 1, {}); }, {},
                        "invalid speeds length"});
        rows.push_back({"currents x12", fw,
                        [](auto c) { return api::set_finger_currents(c, 1, std::vector<int16_t>(12)); }, {},
                        "invalid currents length"});
        rows.push_back({"currents empty", fw, [](auto c) { return api::set_finger_currents(c, 1, {}); }, {},
                        "invalid currents length"});
        // On V1 the V2 gate fires before the length rule, so the gate's text is what comes back.
        rows.push_back({"pwms x7", fw, [](auto c) { return api::set_finger_pwms(c, 1, std::vector<int16_t>(7)); }, {},
                        v2 ? "invalid pwms length" : kV2Gate});
        // Key and serial number allow at most 20 bytes each, so 21 and 24 are refused.
        rows.push_back({"key of 21 bytes", fw,
                        [](auto c) { return api::factory_set_key(c, 1, std::string(21, 'k')); }, {},
                        "invalid key length"});
        rows.push_back({"sn of 24 bytes", fw,
                        [](auto c) { return api::factory_set_device_sn(c, 1, std::string(24, 's')); }, {},
                        "invalid sn length"});
        if (!v2) {
            // The factory stall and PWM lists exist only on V1, and on V1 they follow the same
            // 1-to-6 rule.
            rows.push_back({"stall durations x7", fw,
                            [seven](auto c) { return api::factory_set_stall_durations(c, 1, seven); }, {},
                            "invalid durations length"});
            rows.push_back({"stall currents empty", fw,
                            [](auto c) { return api::factory_set_stall_currents(c, 1, ForceLevel::Full, {}); }, {},
                            "invalid currents length"});
            rows.push_back({"factory pwms x7", fw,
                            [seven](auto c) { return api::factory_set_finger_pwms(c, 1, ForceLevel::Small, seven); },
                            {}, "invalid pwms length"});
        } else {
            // For the pair commands the positions are checked first. With six positions, the short
            // second list is the one named.
            rows.push_back({"pairs positions x5", fw,
                            [](auto c) { return api::set_finger_positions_and_speeds(c, 1, Regs(5), Regs(5)); }, {},
                            "invalid positions length"});
            rows.push_back({"pairs durations x5", fw,
                            [](auto c) { return api::set_finger_positions_and_durations(c, 1, Regs(6), Regs(5)); },
                            {}, "invalid durations length"});
            // The packed V2 block refuses a byte-sized overflow with the value and the limit in
            // its text.
            rows.push_back({"packed value 256", fw,
                            [](auto c) { return api::set_finger_positions(c, 1, {0, 256, 0, 0, 0, 0}); }, {},
                            "invalid positions value: 256 (at most 255)"});
        }
    }
    run_rows(rows);

    // Shorter lists write only their own registers.
    Hand h(FW::V1Basic);
    // Shorter lists write only their own registers: five positions from 1010, four stall durations
    // from 936.
    ASSERT_TRUE(run_sync(api::set_finger_positions(h.ctx, 1, {1, 2, 3, 4, 5})));
    ASSERT_TRUE(run_sync(api::factory_set_stall_durations(h.ctx, 1, {9, 8, 7, 6})));
    EXPECT_EQ(h.seen(), (std::vector<Req>{{16, 1010, {1, 2, 3, 4, 5}}, {16, 936, {9, 8, 7, 6}}}));
}

TEST(ApiOpsBus, MotionDecoding) {
    Hand h(FW::V2Basic);
    // One block of 24 input registers at 2000 serves every read below.
    Regs block(24, 0);
    block[0] = 65535;
    block[6] = 65535;   // speed -1 (signed read); motor status: low byte 255 -> -1
    block[12] = 65534;  // current -2
    block[18] = 258;    // state Stall
    block[19] = 7;
    h.slave.set_input(1, 2000, block);
    // The raw position read keeps 65535, while the motor status keeps only the low byte, 255.
    EXPECT_EQ(run_sync(api::get_finger_positions(h.ctx, 1)).value()[0], 65535);
    EXPECT_EQ(run_sync(api::get_finger_speeds(h.ctx, 1)).value()[0], -1);
    EXPECT_EQ(run_sync(api::get_finger_currents(h.ctx, 1)).value()[0], -2);
    // get_motor_state returns raw words without checking them, so 7 comes back unchanged.
    EXPECT_EQ(run_sync(api::get_motor_state(h.ctx, 1)).value()[1], 7);
    // Motor state 7 is no member: the status read refuses it.
    auto bad = run_sync(api::get_motor_status(h.ctx, 1));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is_fatal());
    EXPECT_EQ(bad.error().message, "Invalid value for enum MotorState");
    // Storing 1 (Running) in the second state lets the status read succeed.
    h.slave.set_input(1, 2019, {1});
    auto st = run_sync(api::get_motor_status(h.ctx, 1));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->positions[0], 255);
    EXPECT_EQ(st->speeds[0], -1);
    EXPECT_EQ(st->currents[0], -2);
    EXPECT_EQ(st->states[0], MotorState::Stall);
    EXPECT_EQ(st->states[1], MotorState::Running);
}

TEST(ApiOpsBus, LinkRequests) {
    std::vector<Row> rows;
    for (FW fw : kAll) {
        const bool v2 = fw == FW::V2Basic;
        // The setting is written first and the reboot (1 to 1009) follows under the same lock.
        rows.push_back({"set_slave_id 5", fw, [](auto c) { return api::set_slave_id(c, 1, 5); },
                        {{6, 1000, {5}}, {6, 1009, {1}}}});
        // Baud460800 is written as code 3.
        rows.push_back({"set_serialport_baudrate", fw,
                        [](auto c) { return api::set_serialport_baudrate(c, 1, Baudrate::Baud460800); },
                        {{6, 1001, {3}}, {6, 1009, {1}}}});
        rows.push_back({"reboot", fw, [](auto c) { return api::reboot(c, 1); }, {{6, 1009, {1}}}});
        auto only_v2 = [&](std::string name, Op op, std::vector<Req> expect) {
            rows.push_back({name, fw, op, v2 ? expect : std::vector<Req>{}, v2 ? "" : kV2Gate});
        };
        // Physical is written as 1 to 937.
        only_v2("set_finger_unit_mode",
                [](auto c) { return api::set_finger_unit_mode(c, 1, FingerUnitMode::Physical); }, {{6, 937, {1}}});
        only_v2("get_finger_unit_mode", [](auto c) { return as_status(api::get_finger_unit_mode(c, 1)); },
                {{3, 937, {1}}});
        // On V2, 936 is the thumb-aux lock current. On V1 the same address starts the factory
        // stall durations.
        only_v2("set_thumb_aux_lock_current", [](auto c) { return api::set_thumb_aux_lock_current(c, 1, 321); },
                {{6, 936, {321}}});
        only_v2("get_thumb_aux_lock_current", [](auto c) { return as_status(api::get_thumb_aux_lock_current(c, 1)); },
                {{3, 936, {1}}});
        // Protect currents are single registers at 930 plus the finger index: Pinky writes 935 and
        // ThumbAux reads 931.
        only_v2("set_finger_protect_current",
                [](auto c) { return api::set_finger_protect_current(c, 1, FingerId::Pinky, 9); }, {{6, 935, {9}}});
        only_v2("get_finger_protect_current",
                [](auto c) { return as_status(api::get_finger_protect_current(c, 1, FingerId::ThumbAux)); },
                {{3, 931, {1}}});
        // Limit reads use a base per kind plus the finger index. Minimum position starts at 946
        // (Pinky 951), maximum position at 952, maximum speed at 958 and maximum current at 964
        // (Pinky 969).
        only_v2("get_finger_min_position Thumb",
                [](auto c) { return as_status(api::get_finger_min_position(c, 1, FingerId::Thumb)); },
                {{3, 946, {1}}});
        only_v2("get_finger_min_position Pinky",
                [](auto c) { return as_status(api::get_finger_min_position(c, 1, FingerId::Pinky)); },
                {{3, 951, {1}}});
        only_v2("get_finger_max_position",
                [](auto c) { return as_status(api::get_finger_max_position(c, 1, FingerId::Thumb)); },
                {{3, 952, {1}}});
        only_v2("get_finger_max_speed",
                [](auto c) { return as_status(api::get_finger_max_speed(c, 1, FingerId::Thumb)); }, {{3, 958, {1}}});
        only_v2("get_finger_max_current",
                [](auto c) { return as_status(api::get_finger_max_current(c, 1, FingerId::Pinky)); },
                {{3, 969, {1}}});
        // Limit writes send the finger index and the value with code 16 to one fixed address per
        // kind (938, 940, 942, 944), whatever the finger. Thumb is 0, Index 2, Middle 3 and Ring
        // 4.
        only_v2("set_finger_min_position",
                [](auto c) { return api::set_finger_min_position(c, 1, FingerId::Thumb, 11); },
                {{16, 938, {0, 11}}});
        only_v2("set_finger_max_position",
                [](auto c) { return api::set_finger_max_position(c, 1, FingerId::Middle, 12); },
                {{16, 940, {3, 12}}});
        only_v2("set_finger_max_speed", [](auto c) { return api::set_finger_max_speed(c, 1, FingerId::Index, 500); },
                {{16, 942, {2, 500}}});
        only_v2("set_finger_max_current",
                [](auto c) { return api::set_finger_max_current(c, 1, FingerId::Ring, 13); }, {{16, 944, {4, 13}}});
        // Both resets write the library's confirmation constant, to 902 for gestures and to 903
        // for settings.
        only_v2("reset_default_gesture", [](auto c) { return api::reset_default_gesture(c, 1); },
                {{6, 902, {api::kResetConfirmation}}});
        only_v2("reset_default_settings", [](auto c) { return api::reset_default_settings(c, 1); },
                {{6, 903, {api::kResetConfirmation}}});
    }
    run_rows(rows);
}

TEST(ApiOpsBus, SlaveIdRangeAndRebootOrder) {
    Hand h(FW::V2Basic);
    CaptureSink sink;
    // Refused ids fail without being fatal, wrapped in the operation's sentence, and send nothing.
    for (int id : {0, 248, 255}) {
        auto r = run_sync(api::set_slave_id(h.ctx, 1, static_cast<uint8_t>(id)));
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().is_fatal());
        EXPECT_EQ(r.error().message, "Error setting serialport device id: invalid slave id: " + std::to_string(id));
    }
    EXPECT_TRUE(h.seen().empty());
    // An accepted id logs the new id and the reboot at Warn.
    ASSERT_TRUE(run_sync(api::set_slave_id(h.ctx, 1, 247)));
    EXPECT_EQ(sink.messages(Level::Warn),
              (std::vector<std::string>{"set_slave_id: 247", "send reboot command"}));
    // The next call for the new id is addressed to it.
    h.slave.clear_requests();
    // The fake also answers id 247. Byte 0 of the frame shows the next call addressed to that id.
    ASSERT_TRUE(run_sync(api::get_finger_max_speed(h.ctx, 247, FingerId::Thumb)));
    EXPECT_EQ(h.slave.requests().at(0).bytes[0], 247);

    // When the settings write fails, no restart follows.
    h.slave.clear_requests();
    // With a silent fake the baudrate write fails and only 1001 appears, so no reboot was sent.
    h.slave.always(Fault{Fault::Silence});
    auto r = run_sync(api::set_serialport_baudrate(h.ctx, 1, Baudrate::Baud19200));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Error setting serialport baudrate: slave[1] write_single_register("));
    for (auto& q : h.seen()) EXPECT_EQ(q.addr, 1001);
}

TEST(ApiOpsBus, UnitModeAndLimitsDecode) {
    Hand h(FW::V2Basic);
    struct Case {
        uint16_t word;
        std::optional<FingerUnitMode> mode;
    };
    // Only the low byte counts: 256 reads as 0 (Normalized) and 257 as 1 (Physical), while 2 is no
    // member and is fatal.
    for (auto c : {Case{0, FingerUnitMode::Normalized}, Case{256, FingerUnitMode::Normalized},
                   Case{1, FingerUnitMode::Physical}, Case{257, FingerUnitMode::Physical}, Case{2, std::nullopt}}) {
        h.slave.set_holding(1, 937, {c.word});
        auto r = run_sync(api::get_finger_unit_mode(h.ctx, 1));
        if (c.mode) {
            EXPECT_EQ(r.value(), *c.mode) << c.word;
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is_fatal());
            EXPECT_EQ(r.error().message, "Invalid value for enum FingerUnitMode");
        }
    }
    // The maximum current is unsigned, so 65535 stays 65535.
    h.slave.set_holding(1, 969, {65535});
    EXPECT_EQ(run_sync(api::get_finger_max_current(h.ctx, 1, FingerId::Pinky)).value(), 65535);
}

TEST(ApiOpsBus, FactoryRequests) {
    std::vector<Row> rows;
    for (FW fw : kAll) {
        const bool v1 = fw != FW::V2Basic;
        // The serial number goes to 920 and the key to 910, both as ten text registers padded with
        // zeros.
        rows.push_back({"factory_set_device_sn AB", fw, [](auto c) { return api::factory_set_device_sn(c, 1, "AB"); },
                        {{16, 920, {0x4142, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}});
        rows.push_back({"factory_set_device_sn ABC", fw,
                        [](auto c) { return api::factory_set_device_sn(c, 1, "ABC"); },
                        {{16, 920, {0x4142, 0x4300, 0, 0, 0, 0, 0, 0, 0, 0}}}});
        rows.push_back({"factory_set_key empty", fw, [](auto c) { return api::factory_set_key(c, 1, ""); },
                        {{16, 910, Regs(10, 0)}}});
        rows.push_back({"factory_set_key 20 bytes", fw,
                        [](auto c) { return api::factory_set_key(c, 1, std::string(20, 'K')); },
                        {{16, 910, Regs(10, 0x4B4B)}}});
        // SmallLeft is written as 4 to 901.
        rows.push_back({"factory_set_sku_type", fw,
                        [](auto c) { return api::factory_set_sku_type(c, 1, SkuType::SmallLeft); }, {{6, 901, {4}}}});
        auto only_v1 = [&](std::string name, Op op, std::vector<Req> expect) {
            rows.push_back({name, fw, op, v1 ? expect : std::vector<Req>{}, v1 ? "" : kV1Gate});
        };
        // The stall and PWM factory commands exist only on V1. V2 gets the V1 gate's fatal text.
        only_v1("factory_set_stall_durations",
                [](auto c) { return api::factory_set_stall_durations(c, 1, {1, 2, 3, 4, 5, 6}); },
                {{16, 936, {1, 2, 3, 4, 5, 6}}});
        only_v1("factory_get_stall_durations", [](auto c) { return as_status(api::factory_get_stall_durations(c, 1)); },
                {{3, 936, {6}}});
        // For each level, the stall currents start at 960 + 6*step and the PWMs at 942 + 6*step,
        // with steps 0, 1 and 2 for Small, Normal and Full.
        for (auto [level, cur, pwm] : {std::tuple{ForceLevel::Small, 960, 942}, std::tuple{ForceLevel::Normal, 966, 948},
                                       std::tuple{ForceLevel::Full, 972, 954}}) {
            // A plain copy that each lambda captures by value, so every row keeps its own level.
            const auto l = level;
            only_v1("factory_set_stall_currents",
                    [l](auto c) { return api::factory_set_stall_currents(c, 1, l, {7, 7}); },
                    {{16, static_cast<uint16_t>(cur), {7, 7}}});
            // The factory reads always ask for six registers from the block start.
            only_v1("factory_get_stall_currents",
                    [l](auto c) { return as_status(api::factory_get_stall_currents(c, 1, l)); },
                    {{3, static_cast<uint16_t>(cur), {6}}});
            only_v1("factory_set_finger_pwms",
                    [l](auto c) { return api::factory_set_finger_pwms(c, 1, l, {1, 2, 3, 4, 5, 6}); },
                    {{16, static_cast<uint16_t>(pwm), {1, 2, 3, 4, 5, 6}}});
            only_v1("factory_get_finger_pwms", [l](auto c) { return as_status(api::factory_get_finger_pwms(c, 1, l)); },
                    {{3, static_cast<uint16_t>(pwm), {6}}});
        }
    }
    run_rows(rows);
}

TEST(ApiOpsBus, FactoryKeyNeverInTexts) {
    Hand h(FW::V1Basic);
    CaptureSink sink;
    h.slave.always(Fault{Fault::Silence});
    const std::string key = "TopSecretKey42";
    auto r = run_sync(api::factory_set_key(h.ctx, 1, key));
    ASSERT_FALSE(r);
    // The failure text names the write and its address.
    EXPECT_TRUE(r.error().message.starts_with("Error setting key: slave[1] write_multiple_registers(address: 910"));
    // Neither the text nor its register values may show.
    const std::string first_reg = std::to_string(('T' << 8) | 'o');
    EXPECT_EQ(r.error().message.find(first_reg), std::string::npos) << r.error().message;
    // All five levels are searched.
    for (auto level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        for (auto& m : sink.messages(level)) {
            EXPECT_EQ(m.find(key), std::string::npos) << m;
            EXPECT_EQ(m.find(first_reg), std::string::npos) << m;
        }
    }
}

TEST(ApiOpsBus, FailedExchangesCarryTheSentence) {
    Hand h(FW::V1Basic);
    h.slave.always(Fault{Fault::Silence});
    struct Case {
        Op run;
        std::string text;
    };
    // Each failure is non-fatal and carries its operation's sentence before the bus text. The
    // voltage read adds "Failed, " like the SKU read. The stall-current write shows its data
    // ([1]), which the key write must not.
    const std::vector<Case> cases{
        {[](auto c) { return as_status(api::get_voltage(c, 1)); },
         "Error getting voltage level: Failed, slave[1] read_input_registers(address: 2024, count: 1) failed after 3 "
         "attempts"},
        {[](auto c) { return api::factory_set_stall_currents(c, 1, ForceLevel::Small, {1}); },
         "Error setting stall currents: slave[1] write_multiple_registers(address: 960, data: [1]) failed after 3 "
         "attempts"},
        {[](auto c) { return as_status(api::get_motor_status(c, 1)); },
         "Error getting finger status: slave[1] read_input_registers(address: 2000, count: 24) failed after 3 "
         "attempts"},
    };
    for (const auto& c : cases) {
        auto r = run_sync(c.run(h.ctx));
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().is_fatal());
        EXPECT_EQ(r.error().message, c.text);
    }
}

TEST(ApiOpsBus, ProtobufFirmwareGates) {
    // The protobuf firmware passes none of these Modbus gates.
    constexpr const char* kModbusGate = "assertion failed: Self::is_modbus()";
    const FW fw = FW::RS485Protobuf;
    // The single and list current setters have no gate on this firmware and send V2 blocks.
    // set_slave_id with 0 fails at the gate, fatally, before the range rule that would refuse 0
    // without being fatal. The LED switch and the voltage read return their neutral values with no
    // traffic. set_force_level fails at the V1 gate.
    run_rows({
        // Currents have no gate: they take the V2 registers on any firmware that is not V1.
        {"set_finger_current", fw, [](auto c) { return api::set_finger_current(c, 1, FingerId::Ring, 300); },
         {{16, 1060, {4, 300}}}},
        {"set_finger_currents", fw, [](auto c) { return api::set_finger_currents(c, 1, {1, 2}); },
         {{16, 1040, {1, 2}}}},
        {"set_finger_speed", fw, [](auto c) { return api::set_finger_speed(c, 1, FingerId::Ring, 1); }, {},
         kModbusGate},
        {"reboot", fw, [](auto c) { return api::reboot(c, 1); }, {}, kModbusGate},
        {"set_slave_id", fw, [](auto c) { return api::set_slave_id(c, 1, 0); }, {}, kModbusGate},
        {"factory_set_key", fw, [](auto c) { return api::factory_set_key(c, 1, "k"); }, {}, kModbusGate},
        {"get_led_enabled", fw, [](auto c) { return as_status(api::get_led_enabled(c, 1)); }, {}},
        {"get_voltage", fw, [](auto c) { return as_status(api::get_voltage(c, 1)); }, {}},
        {"set_force_level", fw, [](auto c) { return api::set_force_level(c, 1, ForceLevel::Small); }, {}, kV1Gate},
    });
}

// The operations' own lines under the api target (the bus layer's lines are not counted), by
// level; a row with no lines expects silence.
TEST(ApiOpsBus, OwnLogLines) {
    using Lines = std::vector<std::pair<Level, std::string>>;
    // One log case: a firmware, a list of operations run in turn, and the exact lines expected
    // from them.
    struct LogRow {
        std::string name;
        FW fw;
        std::vector<Op> runs;  // one after the other
        Lines lines;
        // Stores values so that the reads decode, for example 1033 = 1 for Ok(true) and 1064 = 519
        // for colour 7 with mode 2.
        std::function<void(FakeSlave&)> setup = {};
        bool with_client = false;  // count the hand client's lines (the frame's error line) too
    };
    const Regs five{1, 2, 3, 4, 5};
    const Regs six{10, 20, 30, 40, 50, 60};
    // Most rows pin one or two lines, and rows with empty lists require silence. The short pair
    // row fails its length test yet still logs its line. The status row stores state 3 at 2023 so
    // the last state decodes as Turbo. A refused unit mode must stay silent under the client
    // target too.
    const std::vector<LogRow> rows{
        {"get_led_enabled", FW::V2Basic, {[](auto c) { return as_status(api::get_led_enabled(c, 1)); }},
         {{Level::Debug, "get_led_enabled: true"}}, [](FakeSlave& s) { s.set_holding(1, 904, {2}); }},
        {"get_vibration_enabled", FW::V2Basic, {[](auto c) { return as_status(api::get_vibration_enabled(c, 1)); }},
         {{Level::Debug, "get_vibration_enabled: false"}}},
        {"get_auto_calibration_enabled", FW::V1Basic,
         {[](auto c) { return as_status(api::get_auto_calibration_enabled(c, 1)); }},
         {{Level::Debug, "get_auto_calibration_enabled: Ok(true)"}}, [](FakeSlave& s) { s.set_holding(1, 1033, {1}); }},
        {"get_led_info", FW::V2Basic, {[](auto c) { return as_status(api::get_led_info(c, 1)); }},
         {{Level::Info, "get_led_info color: 7, mode: 2"}}, [](FakeSlave& s) { s.set_holding(1, 1064, {519}); }},
        {"set_force_level", FW::V1Touch, {[](auto c) { return api::set_force_level(c, 1, ForceLevel::Small); }},
         {{Level::Info, "set_force_level: Small"}}},
        {"set_force_level gated", FW::V2Basic, {[](auto c) { return api::set_force_level(c, 1, ForceLevel::Small); }},
         {}},
        {"get_voltage", FW::V1Basic, {[](auto c) { return as_status(api::get_voltage(c, 1)); }},
         {{Level::Debug, "get_voltage"}, {Level::Debug, "get_voltage: Ok(12)"}},
         [](FakeSlave& s) { s.set_input(1, 2024, {12}); }},
        {"set_position_auto_calibration", FW::V1Basic,
         {[](auto c) { return api::set_position_auto_calibration(c, 1, true); }},
         {{Level::Warn, "send reboot command"}}},
        {"quiet settings", FW::V1Basic,
         {[](auto c) { return as_status(api::get_turbo_mode_enabled(c, 1)); },
          [](auto c) { return api::set_turbo_config(c, 1, TurboConfig{1, 2}); },
          [](auto c) { return as_status(api::get_turbo_config(c, 1)); },
          [](auto c) { return as_status(api::get_force_level(c, 1)); },
          [](auto c) { return as_status(api::get_button_event(c, 1)); },
          [](auto c) { return api::calibrate_position(c, 1); }},
         {}, [](FakeSlave& s) { s.set_holding(1, 1002, {1}); }},

        {"set_finger_position V1", FW::V1Basic,
         {[](auto c) { return api::set_finger_position(c, 1, FingerId::Thumb, 500); }},
         {{Level::Debug, "set_finger_position, finger: Thumb, position: 500"}}},
        // On V2 the timed step writes its own line after the command's.
        {"set_finger_position V2", FW::V2Basic,
         {[](auto c) { return api::set_finger_position(c, 1, FingerId::Pinky, 500); }},
         {{Level::Debug, "set_finger_position, finger: Pinky, position: 500"},
          {Level::Debug, "set_finger_position, finger: Pinky, position: 500, milliseconds: 1000ms"}}},
        {"set_finger_position_with_speed", FW::V2Basic,
         {[](auto c) { return api::set_finger_position_with_speed(c, 1, FingerId::Thumb, 100, 200); }},
         {{Level::Debug, "set_finger_position, finger: Thumb, position: 100, speed: 200"}}},
        {"set_finger_positions V1", FW::V1Touch, {[five](auto c) { return api::set_finger_positions(c, 1, five); }},
         {{Level::Debug, "set_finger_positions: [1, 2, 3, 4, 5]"}}},
        {"set_finger_positions V2", FW::V2Basic,
         {[](auto c) { return api::set_finger_positions(c, 1, {0, 100, 20, 30, 40, 60}); }},
         {{Level::Info, "set_finger_positions, reg_values: [25600, 7700, 15400]"}}},
        // The pair commands log before their length tests.
        {"set_finger_positions_and_durations short", FW::V2Basic,
         {[five](auto c) { return api::set_finger_positions_and_durations(c, 1, five, {7}); }},
         {{Level::Debug, "set_finger_positions: [1, 2, 3, 4, 5], durations: [7]"}}},
        {"set_finger_positions_and_speeds", FW::V2Basic,
         {[six](auto c) { return api::set_finger_positions_and_speeds(c, 1, six, six); }},
         {{Level::Debug, "set_finger_positions: [10, 20, 30, 40, 50, 60], speeds: [10, 20, 30, 40, 50, 60]"}}},
        {"set_finger_speed", FW::V1Basic, {[](auto c) { return api::set_finger_speed(c, 1, FingerId::Index, -100); }},
         {{Level::Debug, "set_finger_speed, finger: Index, speed: -100"}}},
        {"set_finger_speeds", FW::V2Basic, {[](auto c) { return api::set_finger_speeds(c, 1, {-1, 2}); }},
         {{Level::Debug, "set_finger_speeds: [-1, 2]"}}},
        {"set_finger_current", FW::V2Basic, {[](auto c) { return api::set_finger_current(c, 1, FingerId::Ring, -3); }},
         {{Level::Debug, "set_finger_current: Ring, current: -3"}}},
        {"set_finger_currents", FW::V1Basic, {[](auto c) { return api::set_finger_currents(c, 1, {-2, 7}); }},
         {{Level::Debug, "set_finger_currents: [-2, 7]"}}},
        {"set_finger_pwm", FW::V2Basic, {[](auto c) { return api::set_finger_pwm(c, 1, FingerId::Middle, -5); }},
         {{Level::Debug, "set_finger_pwm: Middle, pwm: -5"}}},
        {"set_finger_pwms", FW::V2Basic, {[](auto c) { return api::set_finger_pwms(c, 1, {1, -1}); }},
         {{Level::Debug, "set_finger_pwms: [1, -1]"}}},
        {"get_motor_status", FW::V1Basic, {[](auto c) { return as_status(api::get_motor_status(c, 1)); }},
         {{Level::Trace, "get_motor_status, values: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                         "0, 0, 0, 3]"}},
         [](FakeSlave& s) { s.set_input(1, 2023, {3}); }},
        {"quiet reads", FW::V2Basic,
         {[](auto c) { return as_status(api::get_finger_positions(c, 1)); },
          [](auto c) { return as_status(api::get_finger_speeds(c, 1)); },
          [](auto c) { return as_status(api::get_finger_currents(c, 1)); },
          [](auto c) { return as_status(api::get_motor_state(c, 1)); }},
         {}},

        {"set_slave_id", FW::V1Basic, {[](auto c) { return api::set_slave_id(c, 1, 5); }},
         {{Level::Warn, "set_slave_id: 5"}, {Level::Warn, "send reboot command"}}},
        {"set_serialport_baudrate", FW::V2Basic,
         {[](auto c) { return api::set_serialport_baudrate(c, 1, Baudrate::Baud460800); }},
         {{Level::Warn, "set_serialport_baudrate: Baud460800"}, {Level::Warn, "send reboot command"}}},
        {"set_finger_unit_mode", FW::V2Basic,
         {[](auto c) { return api::set_finger_unit_mode(c, 1, FingerUnitMode::Physical); }},
         {{Level::Debug, "set_finger_unit_mode: Physical"}}},
        {"get_finger_unit_mode", FW::V2Basic, {[](auto c) { return as_status(api::get_finger_unit_mode(c, 1)); }},
         {{Level::Debug, "get_finger_unit_mode: Physical"}}, [](FakeSlave& s) { s.set_holding(1, 937, {257}); }},
        // A refused mode: no line at all, neither the Debug line nor the frame's error line.
        {"get_finger_unit_mode 2", FW::V2Basic, {[](auto c) { return as_status(api::get_finger_unit_mode(c, 1)); }},
         {}, [](FakeSlave& s) { s.set_holding(1, 937, {2}); }, true},
        {"set_thumb_aux_lock_current", FW::V2Basic, {[](auto c) { return api::set_thumb_aux_lock_current(c, 1, 321); }},
         {{Level::Debug, "set_thumb_aux_lock_current, addr: 936, lock_current: 321"}}},
        {"get_thumb_aux_lock_current", FW::V2Basic,
         {[](auto c) { return as_status(api::get_thumb_aux_lock_current(c, 1)); }},
         {{Level::Debug, "get_thumb_aux_lock_current, addr: 936"}}},
        {"set_finger_protect_current", FW::V2Basic,
         {[](auto c) { return api::set_finger_protect_current(c, 1, FingerId::Pinky, 9); }},
         {{Level::Debug, "set_finger_protect_current, finger: Pinky, addr: 935, protected_current: 9"}}},
        {"get_finger_protect_current", FW::V2Basic,
         {[](auto c) { return as_status(api::get_finger_protect_current(c, 1, FingerId::ThumbAux)); }},
         {{Level::Debug, "get_finger_protect_current: ThumbAux, addr: 931"}}},
        {"limit reads", FW::V2Basic,
         {[](auto c) { return as_status(api::get_finger_min_position(c, 1, FingerId::Thumb)); },
          [](auto c) { return as_status(api::get_finger_max_position(c, 1, FingerId::Index)); },
          [](auto c) { return as_status(api::get_finger_max_speed(c, 1, FingerId::Ring)); },
          [](auto c) { return as_status(api::get_finger_max_current(c, 1, FingerId::Pinky)); }},
         {{Level::Debug, "get_finger_min_position: Thumb"},
          {Level::Debug, "get_finger_max_position: Index"},
          {Level::Debug, "get_finger_max_speed: Ring"},
          {Level::Debug, "get_finger_max_current: Pinky"}}},
        {"limit writes", FW::V2Basic,
         {[](auto c) { return api::set_finger_min_position(c, 1, FingerId::Thumb, 11); },
          [](auto c) { return api::set_finger_max_position(c, 1, FingerId::Middle, 12); },
          [](auto c) { return api::set_finger_max_speed(c, 1, FingerId::Index, 500); },
          [](auto c) { return api::set_finger_max_current(c, 1, FingerId::Ring, 13); }},
         {{Level::Debug, "set_finger_min_position: Thumb, position: 11"},
          {Level::Debug, "set_finger_max_position: Middle, position: 12"},
          {Level::Debug, "set_finger_max_speed: Index, speed: 500"},
          {Level::Debug, "set_finger_max_current: Ring, current: 13"}}},
        {"quiet resets and factory", FW::V2Basic,
         {[](auto c) { return api::reset_default_gesture(c, 1); },
          [](auto c) { return api::reset_default_settings(c, 1); },
          [](auto c) { return api::factory_set_sku_type(c, 1, SkuType::MediumLeft); },
          [](auto c) { return api::factory_set_device_sn(c, 1, "SN"); }},
         {}},
    };
    // Each row in rounds: a request sent again because the fake or the link's worker was held up
    // past its window can add a failure's lines, which say nothing of the operation's own.
    for (const auto& row : rows) {
        // Names the row and firmware in any failure from its rounds.
        SCOPED_TRACE(row.name + " on " + std::string(wv::enum_name(row.fw)));
        until_served_in_time(kRounds, [&](Round& round) {
            Hand h(row.fw);
            LateWatch watch{round, h.slave};
            if (row.setup) row.setup(h.slave);
            CaptureSink sink;
            // Results are ignored: only the log lines are compared, so failing operations such as
            // the short pair also count.
            for (const auto& run : row.runs) run_sync(run(h.ctx));
            Lines got;
            // Lines are gathered level by level from Trace to Error, and in capture order within a
            // level. Each expected list must follow that order rather than the order in time.
            for (auto level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
                for (auto& rec : sink.at(level))
                    if (rec.target == "wv_zelto_sdk::zelto::api" ||
                        (row.with_client && rec.target == "wv_zelto_sdk::python::zelto::modbus_client"))
                        got.emplace_back(level, rec.message);
            }
            // Lines under other targets, such as the bus layer's, are left out before the
            // comparison.
            EXPECT_EQ(got, row.lines);
        });
    }
}

// A setting written, then a restart refused: the call fails with its own sentence and the
// setting stays written (nothing undoes it).
TEST(ApiOpsBus, FailedRebootAfterASetting) {
    struct Case {
        std::string name;
        Op run;
        Req setting;
        std::string sentence;
    };
    // The setting written for each case: id 5, Baud57600 as code 1, and auto calibration off as 0.
    const std::vector<Case> cases{
        {"set_slave_id", [](auto c) { return api::set_slave_id(c, 1, 5); }, {6, 1000, {5}},
         "Error setting serialport device id: "},
        {"set_serialport_baudrate", [](auto c) { return api::set_serialport_baudrate(c, 1, Baudrate::Baud57600); },
         {6, 1001, {1}}, "Error setting serialport baudrate: "},
        {"set_position_auto_calibration", [](auto c) { return api::set_position_auto_calibration(c, 1, false); },
         {6, 1033, {0}}, "Error setting position auto calibration: "},
    };
    // In rounds: a setting sent again because the fake or the link's worker was held up past its
    // window takes the refusal meant for the restart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        until_served_in_time(kRounds, [&](Round& round) {
            Hand h(FW::V1Basic);
            LateWatch watch{round, h.slave};
            CaptureSink sink;
            // The first request gets a normal reply and the second an exception reply with code 4.
            // The setting therefore succeeds and the reboot is refused.
            h.slave.script({Fault{}, Fault{Fault::Exception, 0, 4}});
            auto r = run_sync(c.run(h.ctx));
            ASSERT_FALSE(r);
            EXPECT_FALSE(r.error().is_fatal());
            EXPECT_TRUE(r.error().message.starts_with(c.sentence +
                                                      "slave[1] write_single_register(address: 1009, value: 1) failed"))
                << r.error().message;
            // Exactly the setting and then one reboot request, with nothing sent afterwards to
            // undo the setting.
            EXPECT_EQ(h.seen(), (std::vector<Req>{c.setting, {6, 1009, {1}}}));
            // The failure is also the last Info line.
            EXPECT_EQ(sink.messages(Level::Info).back(), r.error().message);
        });
    }
}

}  // namespace test_api_ops
