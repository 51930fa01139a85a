/*
 * Checks the text forms and predicates of the zelto records. One-line forms print strings unquoted
 * and unescaped, enums by name, and integers in full. Block forms put each field on its own
 * indented line and close with a brace line. DeviceInfo's JSON escapes control characters and
 * passes UTF-8 through unchanged. The motor and touch predicates are pinned down by tables of
 * boundary cases, and bad bytes decoding to MotorState give a fatal error.
 */
#include <gtest/gtest.h>

#include "zelto/records.hpp"

namespace test_records {

using namespace wv::zelto;

namespace {
// kLine is the line break, indent and tab placed before each field of a block form; kEnd is the
// break and indent before its closing brace.
const std::string kLine = "\n          \t ";
const std::string kEnd = "\n      }";
}  // namespace

// The SerialPortCfg case shows SN"1 printed raw, so one-line forms add no quoting. The extreme
// values -5 and 2147483647 come back digit for digit.
TEST(Records, OneLineTextForms) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {SerialPortCfg{1, Baudrate::Baud115200}.description(), "SerialPortCfg { slave_id: 1, baudrate: Baud115200 }"},
        {DeviceInfo{SkuType::SmallLeft, "SN\"1", "v1.2"}.description(),
         "DeviceInfo { sku_type: SmallLeft, serial_number: SN\"1, firmware_version: v1.2 }"},
        {LedInfo{LedColor::RGB, LedMode::Blink0_5Hz}.description(), "LedInfo { color: RGB, mode: Blink0_5Hz }"},
        {ButtonPressEvent{-5, 2147483647, PressState::Up}.description(),
         "ButtonPressEvent { timestamp: -5, button_id: 2147483647, press_state: Up }"},
        {TurboConfig{65535, 0}.description(), "TurboConfig { interval: 65535, duration: 0 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Records, BlockTextForms) {
    // An empty vector prints as []. In this block every field, the last included, ends with a
    // comma, while TouchRawData and ActionSequenceItem leave their last field bare.
    MotorStatusData m{{255, 0}, {-128, 127}, {}, {MotorState::Idle, MotorState::Turbo}};
    EXPECT_EQ(m.description(), "MotorStatusData {" + kLine + "positions: [255, 0]," + kLine + "speeds: [-128, 127]," +
                                   kLine + "currents: []," + kLine + "states: [Idle, Turbo]," + kEnd);

    // Fields are grouped three to a line, with status alone on the last line. 4294967295 shows
    // self_proximity1 printed as unsigned.
    TouchFingerItem t{1, 2, 3, 4, 5, 6, 7, 8, 9, 4294967295u, 11, 12, 1};
    EXPECT_EQ(t.description(),
              "TouchFingerItem {" + kLine + "normal_force1: 1, normal_force2: 2, normal_force3: 3," + kLine +
                  "tangential_force1: 4, tangential_force2: 5, tangential_force3: 6," + kLine +
                  "tangential_direction1: 7, tangential_direction2: 8, tangential_direction3: 9," + kLine +
                  "self_proximity1: 4294967295, self_proximity2: 11, mutual_proximity: 12," + kLine + "status: 1" +
                  kEnd);

    EXPECT_EQ(TouchRawData{}.description(), "TouchRawData {" + kLine + "thumb: []," + kLine + "index: []," + kLine +
                                                "middle: []," + kLine + "ring: []," + kLine + "pinky: []" + kEnd);

    ActionSequenceItem row{3, 500, 1, {10, 20}, {100}, {-1, 2}, {-32768}};
    std::string row_text = "ActionSequenceItem {" + kLine + "index: 3," + kLine + "duration: 500," + kLine +
                           "mode: 1," + kLine + "positions: [10, 20]," + kLine + "durations: [100]," + kLine +
                           "speeds: [-1, 2]," + kLine + "currents: [-32768]" + kEnd;
    EXPECT_EQ(row.description(), row_text);
    // Formatting through fmt gives exactly the text of description().
    EXPECT_EQ(fmt::format("{}", row), row_text);

    ActionSequence seq{ActionSequenceId::CustomGesture22, {row, row}};
    // Nested rows appear in their full block form inside the brackets, separated by ", ".
    EXPECT_EQ(seq.description(), "ActionSequence {" + kLine + "action_id: CustomGesture22," + kLine + "data: [" +
                                     row_text + ", " + row_text + "]" + kEnd);
    // A default ActionSequence names DefaultGestureOpen and has no rows.
    EXPECT_EQ(ActionSequence{}.description(),
              "ActionSequence {" + kLine + "action_id: DefaultGestureOpen," + kLine + "data: []" + kEnd);
}

TEST(Records, DeviceInfoJson) {
    DeviceInfo d{SkuType::MediumRight, "A\"B\\C\n\x01", "1.0.0 \xC3\xA9"};
    EXPECT_EQ(d.serialize(),
              "{\"sku_type\":\"MediumRight\",\"serial_number\":\"A\\\"B\\\\C\\n\\u0001\","
              "\"firmware_version\":\"1.0.0 \xC3\xA9\"}");
}

TEST(Records, MotorPredicates) {
    struct Case {
        std::vector<uint8_t> positions;
        bool closed, opened;
    };
    // The cases put closed at the first two positions at least 55, the next three at least 99 and
    // the sixth at least 95, checked only over the positions present. An empty list is therefore
    // both closed and opened.
    const Case cases[] = {
        {{55, 55, 99, 99, 99, 95}, true, false},
        {{54, 55, 99, 99, 99, 95}, false, false},
        {{55, 55, 99, 99, 99, 94}, false, false},
        {{55, 55, 98, 99, 99, 95}, false, false},
        {{}, true, true},
        {{0, 0, 0}, false, true},
        {{60, 60, 100}, true, false},
        {{0, 0, 0, 0, 0, 0, 7}, false, true},           // a seventh position is ignored
        {{55, 55, 99, 99, 99, 95, 0}, true, false},      // likewise
        {{255, 255, 255, 255, 255, 255}, true, false},
    };
    for (const auto& c : cases) {
        MotorStatusData m{c.positions, {}, {}, {}};
        EXPECT_EQ(m.is_closed(), c.closed) << testing::PrintToString(c.positions);
        EXPECT_EQ(m.is_opened(), c.opened) << testing::PrintToString(c.positions);
    }

    const std::vector<MotorState> idle6(6, MotorState::Idle);
    struct IdleCase {
        std::vector<int8_t> currents;
        std::vector<MotorState> states;
        bool idle;
    };
    std::vector<MotorState> one_running = idle6;
    one_running[3] = MotorState::Running;
    // Idle holds only with exactly six zero currents and six Idle states. Speeds of 5 and three
    // positions do not stop it.
    const IdleCase idle_cases[] = {
        {{0, 0, 0, 0, 0, 0}, idle6, true},
        {{0, 0, 0, 0, 0}, idle6, false},
        {{0, 0, 0, 0, 0, 0, 0}, idle6, false},
        {{0, 0, 0, 0, 0, 0}, one_running, false},
        {{0, 0, 0, 0, 0, -1}, idle6, false},
        {{0, 0, 0, 0, 0, 0}, {MotorState::Idle}, false},
    };
    for (const auto& c : idle_cases) {
        MotorStatusData m{{1, 2, 3}, {5, 5, 5, 5, 5, 5}, c.currents, c.states};
        EXPECT_EQ(m.is_idle(), c.idle);
    }
}

TEST(Records, MotorStatesFromBytes) {
    const uint8_t ok[] = {0, 1, 2, 3, 0};
    auto r = motor_states_from_bytes(ok);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<MotorState>{MotorState::Idle, MotorState::Running, MotorState::Stall,
                                           MotorState::Turbo, MotorState::Idle}));
    EXPECT_TRUE(motor_states_from_bytes({}).value().empty());
    // 4 is one past Turbo and 255 is far out. Either one makes the whole decode fail, even though
    // the bytes around it are valid.
    for (uint8_t bad : {4, 255}) {
        const uint8_t bytes[] = {0, bad, 1};
        auto e = motor_states_from_bytes(bytes);
        ASSERT_FALSE(e.has_value());
        EXPECT_TRUE(e.error().is_fatal());
        EXPECT_EQ(e.error().message, "Invalid value for enum MotorState");
    }
}

TEST(Records, TouchFingerStatusPredicates) {
    struct Case {
        uint16_t status;
        bool normal, abnormal;
    };
    // Status 0 is normal and 1 is abnormal. Any other value, 2 or 65535, is neither.
    for (const Case c : {Case{0, true, false}, Case{1, false, true}, Case{2, false, false}, Case{65535, false, false}}) {
        TouchFingerItem t;
        t.status = c.status;
        EXPECT_EQ(t.is_normal(), c.normal);
        EXPECT_EQ(t.is_abnormal(), c.abnormal);
    }
}

}  // namespace test_records
