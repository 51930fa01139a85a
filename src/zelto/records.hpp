#pragma once
// The hand's data records: what the hand reports (identity, motors, touch sensors, stored action
// sequences) and what the application sends back for the LED and turbo settings. Plain values
// with their text forms; the Python face builds its classes from field tables over these.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algo/contact_state.hpp"
#include "utils/error.hpp"
#include "zelto/enums.hpp"

namespace wv::zelto {

struct SerialPortCfg {
    uint8_t slave_id = 0;
    Baudrate baudrate = Baudrate::Baud115200;

    std::string description() const;
};

struct DeviceInfo {
    SkuType sku_type = SkuType::MediumRight;
    std::string serial_number;
    std::string firmware_version;

    std::string description() const;
    // Compact JSON: {"sku_type":"<member>","serial_number":...,"firmware_version":...}
    std::string serialize() const;
};

// One reading of the six finger motors, in FingerId order when the hand builds it; the record
// itself takes lists of any length.
struct MotorStatusData {
    std::vector<uint8_t> positions;
    std::vector<int8_t> speeds;
    std::vector<int8_t> currents;
    std::vector<MotorState> states;

    bool is_closed() const;  // every position (of the first six) at or past its closing threshold
    bool is_opened() const;  // every position (of the first six) at 0
    bool is_idle() const;    // six zero currents and six Idle states
    std::string description() const;
};

// Closing thresholds per motor, in FingerId order.
inline constexpr std::array<uint8_t, 6> kClosedPositions{55, 55, 99, 99, 99, 95};

// Byte values to motor states, element by element; a value above 3 fails the whole conversion
// with "Invalid value for enum MotorState".
Result<std::vector<MotorState>> motor_states_from_bytes(std::span<const uint8_t> bytes);

struct LedInfo {
    LedColor color = LedColor::Unchanged;
    LedMode mode = LedMode::None;

    std::string description() const;
};

struct ButtonPressEvent {
    int32_t timestamp = 0;
    int32_t button_id = 0;
    PressState press_state = PressState::None;

    std::string description() const;
};

struct TurboConfig {
    uint16_t interval = 0;
    uint16_t duration = 0;

    std::string description() const;
};

// The readings of one finger's touch sensor.
struct TouchFingerItem {
    uint16_t normal_force1 = 0;
    uint16_t normal_force2 = 0;
    uint16_t normal_force3 = 0;
    uint16_t tangential_force1 = 0;
    uint16_t tangential_force2 = 0;
    uint16_t tangential_force3 = 0;
    uint16_t tangential_direction1 = 0;
    uint16_t tangential_direction2 = 0;
    uint16_t tangential_direction3 = 0;
    uint32_t self_proximity1 = 0;
    uint32_t self_proximity2 = 0;
    uint32_t mutual_proximity = 0;
    uint16_t status = 0;  // 0 normal, 1 abnormal

    bool is_normal() const { return status == 0; }
    bool is_abnormal() const { return status == 1; }
    std::string description() const;
};

// One contact-detection result for one touch channel.
struct TouchSensorItem {
    algo::ContactState state = algo::ContactState::NoContact;
    float force = 0.0f;
    float sliding_mag = 0.0f;
};

// Raw touch channel values of the five fingers.
struct TouchRawData {
    std::vector<uint32_t> thumb;
    std::vector<uint32_t> index;
    std::vector<uint32_t> middle;
    std::vector<uint32_t> ring;
    std::vector<uint32_t> pinky;

    std::string description() const;
};

// One row (step) of an action sequence.
struct ActionSequenceItem {
    uint8_t index = 0;
    uint16_t duration = 0;
    uint8_t mode = 0;
    std::vector<uint16_t> positions;
    std::vector<uint16_t> durations;
    std::vector<int16_t> speeds;
    std::vector<int16_t> currents;

    std::string description() const;
};

// One stored action sequence with its rows in order.
struct ActionSequence {
    ActionSequenceId action_id = ActionSequenceId::DefaultGestureOpen;
    std::vector<ActionSequenceItem> data;

    std::string description() const;
};

}  // namespace wv::zelto

// The debug text of an action-sequence row is its description.
template <>
struct fmt::formatter<wv::zelto::ActionSequenceItem> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const wv::zelto::ActionSequenceItem& item, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(item.description(), ctx);
    }
};
