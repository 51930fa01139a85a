/*
 * Describes the same motion commands as constexpr Op descriptors instead of coroutines. Each
 * descriptor names its parameters and gate. Its plan lambda turns the arguments and firmware type
 * into a Plan, either a register write or a read of a register range, and picks the road from the
 * fw argument instead of global_config. Reads add a decode function for the returned registers,
 * and the two pair commands add a check on their arguments. The motion_rows helpers hold the plan
 * building that several descriptors share.
 */
#pragma once
// Motion commands of the six finger motors and the reads of their motion.
// Lists are in FingerId order (Thumb first). Signed values travel as two's complement.
//
// Which road a command takes: positions take the V2 road on V2Basic only; speeds and currents
// the V1 road on V1 firmware and the V2 road otherwise (currents have no gate, so
// RS485Protobuf lands there too).
#include <cstdint>
#include <vector>

#include <fmt/ranges.h>

#include "zelto/api/encoding.hpp"
#include "zelto/api/frame.hpp"
#include "zelto/records.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {

namespace motion_rows {
using V1 = RegisterAddressV1;
using V2 = RegisterAddressV2;

// Timed single-finger move on V2 firmware: [f - 1, position, ms] at 1052.
inline Plan position_millis(FingerId finger_id, uint16_t position, uint16_t milliseconds) {
    // Logs every time the plan is built, including when set_finger_position falls through to it.
    WV_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}, milliseconds: {}ms", finger_id, position,
             milliseconds);
    // The milliseconds value is written unchanged; no range is checked here.
    return write_plan(reg(V2::PositionAndTimeSingle), single_block(finger_id, {position, milliseconds}));
}

// A list written from the first register of its six-register block; a list that is empty or
// longer than the block would write nothing or run into the neighbouring registers.
inline Result<Plan> block_write(uint16_t address, std::vector<uint16_t> values, const char* name) {
    // The length check runs while the plan is built, so a bad list fails before any bus traffic.
    // Its error is rewrapped as a Result<Plan>.
    if (auto ok = check_block_length(values.size(), kFingerCount, name); !ok) return std::unexpected(ok.error());
    return write_plan(address, std::move(values));
}

// One finger's drive value: a V1 register of its own, or a V2 single block [f - 1, value].
inline Plan drive_write(ZeltoFirmwareType fw, V1 v1_block, V2 v2_single, FingerId finger, int16_t value) {
    // V1 road: a one-register write at the finger's own offset in v1_block, with the value as
    // two's complement, e.g. -2 becomes 0xFFFE.
    if (is_v1(fw)) return write_plan(finger_register(reg(v1_block), finger), to_register(value));
    // Every non-V1 firmware type takes the V2 single block.
    return write_plan(reg(v2_single), single_block(finger, {to_register(value)}));
}

// Builds the write for the pair commands. The same_length check runs earlier, but interleave_pairs
// still gets second_name so its own error can name the list.
inline Result<Plan> pairs_write(V2 block, std::vector<uint16_t> positions, std::vector<uint16_t> second,
                                const char* second_name) {
    WV_DEBUG(kApiTarget, "set_finger_positions: {}, {}: {}", positions, second_name, second);
    auto regs = interleave_pairs(positions, second, second_name);
    if (!regs) return std::unexpected(regs.error());
    return write_plan(reg(block), std::move(*regs));
}

// Reads one input register per finger from a V1 block address; the four motion-read descriptors
// call it with V1 addresses whatever the firmware type.
inline Plan motion_read(V1 block) { return read_plan(Access::ReadInput, reg(block), kFingerCount); }

// The pair commands refuse lists of unequal length at the call itself.
inline const char* same_length(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, const char* text) {
    // nullptr means the lengths agree; otherwise the given text is returned, e.g. six positions
    // and five durations return the message.
    return a.size() == b.size() ? nullptr : text;
}
}  // namespace motion_rows

// The V2 road is taken only when fw is V2Basic, so the timed write needs no V2 check of its own
// under the Modbus gate.
inline constexpr Op<void, FingerId, uint16_t> set_finger_position{
    .name = "set_finger_position", .params = {"finger_id", "position"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t, FingerId finger_id, uint16_t position) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}", finger_id, position);
        // No duration is given on this road, so 1000 ms is used, as in the coroutine form.
        if (fw == ZeltoFirmwareType::V2Basic) return motion_rows::position_millis(finger_id, position, 1000);
        // Other firmware types write one V1 register at the finger's offset in the Position block.
        return write_plan(finger_register(reg(RegisterAddressV1::Position), finger_id), position);
    },
    .sentence = "Error setting finger position: "};

// The ModbusV2 gate on the descriptor is the only firmware check; position_millis itself checks
// nothing.
inline constexpr Op<void, FingerId, uint16_t, uint16_t> set_finger_position_with_millis{
    .name = "set_finger_position_with_millis", .params = {"finger_id", "position", "milliseconds"},
    .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, FingerId finger_id, uint16_t position,
               uint16_t milliseconds) -> Result<Plan> {
        return motion_rows::position_millis(finger_id, position, milliseconds);
    },
    .sentence = "Error setting finger position_with_millis: "};

inline constexpr Op<void, FingerId, uint16_t, uint16_t> set_finger_position_with_speed{
    .name = "set_finger_position_with_speed", .params = {"finger_id", "position", "speed"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, FingerId finger_id, uint16_t position, uint16_t speed) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}, speed: {}", finger_id, position, speed);
        // speed is unsigned and written as is, next to the position, in the V2 position-and-speed
        // single block.
        return write_plan(reg(RegisterAddressV2::PositionAndSpeedSingle), single_block(finger_id, {position, speed}));
    },
    .sentence = "Error setting finger position_with_speed: "};

inline constexpr Op<void, std::vector<uint16_t>> set_finger_positions{
    .name = "set_finger_positions", .params = {"positions"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t, std::vector<uint16_t> positions) -> Result<Plan> {
        // Only V2Basic packs the list for PositionByPercent; a packing failure fails the plan
        // before any write.
        if (fw == ZeltoFirmwareType::V2Basic) {
            auto packed = pack_positions_v2(positions);
            if (!packed) return std::unexpected(packed.error());
            WV_INFO(kApiTarget, "set_finger_positions, reg_values: {}", *packed);
            // The packed values are copied into the vector that write_plan takes.
            return write_plan(reg(RegisterAddressV2::PositionByPercent),
                              std::vector<uint16_t>(packed->begin(), packed->end()));
        }
        WV_DEBUG(kApiTarget, "set_finger_positions: {}", positions);
        // All firmware types but V2Basic write the list unchanged from V1::Position after the
        // length check.
        return motion_rows::block_write(reg(RegisterAddressV1::Position), std::move(positions), "positions");
    },
    .sentence = "Error setting finger positions: "};

inline constexpr Op<void, std::vector<uint16_t>, std::vector<uint16_t>> set_finger_positions_and_durations{
    .name = "set_finger_positions_and_durations", .params = {"positions", "durations"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, std::vector<uint16_t> positions,
               std::vector<uint16_t> durations) -> Result<Plan> {
        // Builds the interleaved write at the V2 position-and-time block; the check has already
        // compared the lengths.
        return motion_rows::pairs_write(RegisterAddressV2::PositionAndTime, std::move(positions), std::move(durations),
                                        "durations");
    },
    .sentence = "Error setting finger positions and durations: ",
    .check = [](const std::vector<uint16_t>& p, const std::vector<uint16_t>& d) {
        return motion_rows::same_length(p, d, "Positions and durations must have the same length");
    }};

inline constexpr Op<void, std::vector<uint16_t>, std::vector<uint16_t>> set_finger_positions_and_speeds{
    .name = "set_finger_positions_and_speeds", .params = {"positions", "speeds"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, std::vector<uint16_t> positions,
               std::vector<uint16_t> speeds) -> Result<Plan> {
        return motion_rows::pairs_write(RegisterAddressV2::PositionAndSpeed, std::move(positions), std::move(speeds),
                                        "speeds");
    },
    .sentence = "Error setting finger positions and speeds: ",
    .check = [](const std::vector<uint16_t>& p, const std::vector<uint16_t>& s) {
        return motion_rows::same_length(p, s, "Positions and speeds must have the same length");
    }};

inline constexpr Op<void, FingerId, int16_t> set_finger_speed{
    .name = "set_finger_speed", .params = {"finger_id", "speed"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t, FingerId finger_id, int16_t speed) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_speed, finger: {}, speed: {}", finger_id, speed);
        // drive_write picks a per-finger V1 speed register or the V2 speed single block from fw.
        return motion_rows::drive_write(fw, RegisterAddressV1::Speed, RegisterAddressV2::SpeedSingle, finger_id, speed);
    },
    .sentence = "Error setting finger speed: "};

inline constexpr Op<void, std::vector<int16_t>> set_finger_speeds{
    .name = "set_finger_speeds", .params = {"speeds"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t, std::vector<int16_t> speeds) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_speeds: {}", speeds);
        // Same list layout on both roads; only the start address follows fw.
        const uint16_t address = is_v1(fw) ? reg(RegisterAddressV1::Speed) : reg(RegisterAddressV2::Speed);
        return motion_rows::block_write(address, to_registers(speeds), "speeds");
    },
    .sentence = "Error setting finger speeds: "};

// With Gate::None the plan runs on every firmware type, choosing only between the two current
// blocks.
inline constexpr Op<void, FingerId, int16_t> set_finger_current{
    .name = "set_finger_current", .params = {"finger_id", "current"}, .gate = Gate::None,
    .plan = [](ZeltoFirmwareType fw, uint8_t, FingerId finger_id, int16_t current) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_current: {}, current: {}", finger_id, current);
        return motion_rows::drive_write(fw, RegisterAddressV1::Current, RegisterAddressV2::CurrentSingle, finger_id,
                                        current);
    },
    .sentence = "Error setting finger current: "};

inline constexpr Op<void, std::vector<int16_t>> set_finger_currents{
    .name = "set_finger_currents", .params = {"currents"}, .gate = Gate::None,
    .plan = [](ZeltoFirmwareType fw, uint8_t, std::vector<int16_t> currents) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_currents: {}", currents);
        // Signed currents are converted to two's complement registers before the block-length
        // check.
        const uint16_t address = is_v1(fw) ? reg(RegisterAddressV1::Current) : reg(RegisterAddressV2::Current);
        return motion_rows::block_write(address, to_registers(currents), "currents");
    },
    .sentence = "Error setting finger currents: "};

inline constexpr Op<void, FingerId, int16_t> set_finger_pwm{
    .name = "set_finger_pwm", .params = {"finger_id", "pwm"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, FingerId finger_id, int16_t pwm) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_pwm: {}, pwm: {}", finger_id, pwm);
        // PWM has only a V2 single-block form, which matches the descriptor's ModbusV2 gate.
        return write_plan(reg(RegisterAddressV2::PwmSingle), single_block(finger_id, {to_register(pwm)}));
    },
    .sentence = "Error setting finger pwm: "};

inline constexpr Op<void, std::vector<int16_t>> set_finger_pwms{
    .name = "set_finger_pwms", .params = {"pwms"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, std::vector<int16_t> pwms) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_pwms: {}", pwms);
        // The list is converted to registers first, so the length check counts the converted
        // values.
        return motion_rows::block_write(reg(RegisterAddressV2::Pwm), to_registers(pwms), "pwms");
    },
    .sentence = "Error setting finger pwms: "};

// Positions come back as the raw unsigned words through word_list.
inline constexpr Op<std::vector<uint16_t>> get_finger_positions{
    .name = "get_finger_positions", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> { return motion_rows::motion_read(RegisterAddressV1::GetNowPosition); },
    .decode = word_list, .sentence = "Error getting finger positions: "};

// signed_list reads the speed registers as two's complement, so 0xFFFF decodes to -1.
inline constexpr Op<std::vector<int16_t>> get_finger_speeds{
    .name = "get_finger_speeds", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> { return motion_rows::motion_read(RegisterAddressV1::GetNowSpeed); },
    .decode = signed_list, .sentence = "Error getting finger speeds: "};

inline constexpr Op<std::vector<int16_t>> get_finger_currents{
    .name = "get_finger_currents", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> { return motion_rows::motion_read(RegisterAddressV1::GetNowCurrent); },
    .decode = signed_list, .sentence = "Error getting finger currents: "};

// Motor states are raw words, one per finger, with no enum decoding.
inline constexpr Op<std::vector<uint16_t>> get_motor_state{
    .name = "get_motor_state", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> { return motion_rows::motion_read(RegisterAddressV1::GetMotorState); },
    .decode = word_list, .sentence = "Error getting motor state: "};

inline constexpr Op<MotorStatusData> get_motor_status{
    .name = "get_motor_status", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        // One read of kMotorStatusRegisters registers from the position block feeds all four lists
        // of MotorStatusData.
        return read_plan(Access::ReadInput, reg(RegisterAddressV1::GetNowPosition), kMotorStatusRegisters);
    },
    .decode = [](std::span<const uint16_t> regs) -> Result<MotorStatusData> {
        WV_TRACE(kApiTarget, "get_motor_status, values: {}", regs);
        // A decode failure becomes the descriptor's failure; on success the four lists are moved
        // into the result.
        auto block = decode_motor_status(regs);
        if (!block) return std::unexpected(block.error());
        return MotorStatusData{std::move(block->positions), std::move(block->speeds), std::move(block->currents),
                               std::move(block->states)};
    },
    .sentence = "Error getting finger status: "};

}  // namespace wv::zelto::api
