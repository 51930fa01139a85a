/*
 * Defines the setup, limit and reset operations as constexpr Op rows, plus the restart step and
 * two body coroutines used where a write must be followed by a restart under one lock. Most rows
 * build one plan: a single-register read or write at a fixed address, a per-finger register found
 * by finger_register, or a limit block written at a pair's first register. Reboot, baud rate and
 * slave id use the Modbus gate, the rest ModbusV2. Logging in the plan lambdas happens each time a
 * plan is built.
 */
#pragma once
// Setup (unit id, RS-485 baud rate), restart, per-finger limits and protect currents,
// unit mode, thumb auxiliary lock current, and the two factory resets.
#include <cstdint>

#include "zelto/api/encoding.hpp"
#include "zelto/api/frame.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {

// The restart step: runs inside its caller's lock on the context the caller locked (the lock is
// not re-entrant). One write of 1 to 1009, sent once; nothing waits for the hand to come back.
asio::awaitable<Status> send_reboot(ModbusCtx& bus, uint8_t slave_id);

// A setting the hand applies at start: the write, then the restart under the same lock.
asio::awaitable<Status> slave_id_body(ModbusCtx& bus, uint8_t slave, uint8_t new_id);
// Unlike slave_id_body, this checks nothing before the write; the enum value of the baud rate is
// sent as is, and the restart follows only a successful write.
asio::awaitable<Status> serialport_baudrate_body(ModbusCtx& bus, uint8_t slave, Baudrate baudrate);

namespace setup_rows {
using V2 = RegisterAddressV2;

// One register per finger, read at block_first - 1 + f.
inline Plan finger_read(ZeltoFirmwareType, uint8_t, V2 block, FingerId finger) {
    // The firmware type and slave arguments are unused; the address depends only on the block and
    // the finger.
    return read_plan(Access::ReadHoldingOne, finger_register(reg(block), finger));
}
// A limit write: [finger index, value] at the pair's first register.
inline Plan limit_write(V2 pair, FingerId finger, uint16_t value) {
    // Unlike finger_read, the address is fixed and the finger travels in the data, so every
    // finger's limit of one kind goes to the same register pair.
    return write_plan(reg(pair), single_block(finger, {value}));
}
// Returns Result<Plan>, which is the type the reset rows' plan lambdas deduce, since those lambdas
// declare no return type.
inline Result<Plan> reset_write(V2 reg_) { return write_plan(reg(reg_), kResetConfirmation); }
}  // namespace setup_rows

inline constexpr Op<void> reboot{
    .name = "reboot", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        // Logged at warn level when the plan is built; this row writes 1 to the restart register
        // itself rather than going through send_reboot, so the assert_modbus check in send_reboot
        // does not run in this lambda.
        WV_WARN(kApiTarget, "send reboot command");
        return write_plan(reg(RegisterAddressV1::SetReboot), 1);
    },
    .sentence = "Error rebooting: "};

inline constexpr Op<void, Baudrate> set_serialport_baudrate{
    .name = "set_serialport_baudrate", .params = {"baudrate"}, .gate = Gate::Modbus,
    .body = serialport_baudrate_body, .sentence = "Error setting serialport baudrate: "};

// The restart is addressed to the slave id the call was made with, not new_id, since slave_id_body
// passes its slave argument to send_reboot; moving unit 1 to 5 writes 5 to unit 1, then restarts
// unit 1.
inline constexpr Op<void, uint8_t> set_slave_id{
    .name = "set_slave_id", .params = {"new_id"}, .gate = Gate::Modbus, .body = slave_id_body,
    .sentence = "Error setting serialport device id: "};

inline constexpr Op<void, FingerUnitMode> set_finger_unit_mode{
    .name = "set_finger_unit_mode", .params = {"mode"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, FingerUnitMode mode) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_unit_mode: {}", mode);
        // The mode's enum value is written to the single V2 UnitMode register; no finger is named.
        return write_plan(reg(RegisterAddressV2::UnitMode), enum_value(mode));
    },
    .sentence = "Error setting finger unit mode: "};

inline constexpr Op<FingerUnitMode> get_finger_unit_mode{
    .name = "get_finger_unit_mode", .params = {}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        // Reads the same register that set_finger_unit_mode writes.
        return read_plan(Access::ReadHoldingOne, reg(RegisterAddressV2::UnitMode));
    },
    .decode = [](std::span<const uint16_t> w) -> Result<FingerUnitMode> {
        // Only the low byte is decoded; a byte that is no FingerUnitMode comes back as the error,
        // and only a success is logged.
        auto mode = enum_from_low_byte<FingerUnitMode>(w[0]);
        if (mode) WV_DEBUG(kApiTarget, "get_finger_unit_mode: {}", *mode);
        return mode;
    },
    .sentence = "Error getting finger unit mode: "};

inline constexpr Op<void, uint16_t> set_thumb_aux_lock_current{
    .name = "set_thumb_aux_lock_current", .params = {"lock_current"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, uint16_t lock_current) -> Result<Plan> {
        const uint16_t addr = reg(RegisterAddressV2::ThumbAuxLockCurrent);
        WV_DEBUG(kApiTarget, "set_thumb_aux_lock_current, addr: {}, lock_current: {}", addr, lock_current);
        return write_plan(addr, lock_current);
    },
    .sentence = "Error setting thumb aux lock current: "};

inline constexpr Op<uint16_t> get_thumb_aux_lock_current{
    .name = "get_thumb_aux_lock_current", .params = {}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        const uint16_t addr = reg(RegisterAddressV2::ThumbAuxLockCurrent);
        WV_DEBUG(kApiTarget, "get_thumb_aux_lock_current, addr: {}", addr);
        // Reads the same single register that set_thumb_aux_lock_current writes, with no finger
        // index.
        return read_plan(Access::ReadHoldingOne, addr);
    },
    .decode = first_word, .sentence = "Error getting thumb aux lock current: "};

inline constexpr Op<void, FingerId, uint16_t> set_finger_protect_current{
    .name = "set_finger_protect_current", .params = {"finger_id", "current"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, FingerId finger_id, uint16_t current) -> Result<Plan> {
        // Per-finger addressing as in finger_read, built inline so the address can be logged; the
        // bare current is written, with no finger index in the data.
        const uint16_t addr = finger_register(reg(RegisterAddressV2::ThumbFlexCurrent), finger_id);
        WV_DEBUG(kApiTarget, "set_finger_protect_current, finger: {}, addr: {}, protected_current: {}", finger_id,
                 addr, current);
        return write_plan(addr, current);
    },
    .sentence = "Error setting finger protected current: "};

inline constexpr Op<uint16_t, FingerId> get_finger_protect_current{
    .name = "get_finger_protect_current", .params = {"finger_id"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType fw, uint8_t slave, FingerId finger_id) -> Result<Plan> {
        // Goes through finger_read and logs the address the built plan carries.
        auto plan = setup_rows::finger_read(fw, slave, RegisterAddressV2::ThumbFlexCurrent, finger_id);
        WV_DEBUG(kApiTarget, "get_finger_protect_current: {}, addr: {}", finger_id, plan.address);
        return plan;
    },
    .decode = first_word, .sentence = "Error getting finger protected current: "};

// Limit reads use the Read blocks with one register per finger, while the matching setters write a
// [finger, value] block to a different pair register.
inline constexpr Op<uint16_t, FingerId> get_finger_min_position{
    .name = "get_finger_min_position", .params = {"finger_id"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType fw, uint8_t slave, FingerId finger_id) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "get_finger_min_position: {}", finger_id);
        return setup_rows::finger_read(fw, slave, RegisterAddressV2::FingerMinPositionRead, finger_id);
    },
    .decode = first_word, .sentence = "Error getting finger min position: "};

inline constexpr Op<uint16_t, FingerId> get_finger_max_position{
    .name = "get_finger_max_position", .params = {"finger_id"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType fw, uint8_t slave, FingerId finger_id) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "get_finger_max_position: {}", finger_id);
        return setup_rows::finger_read(fw, slave, RegisterAddressV2::FingerMaxPositionRead, finger_id);
    },
    .decode = first_word, .sentence = "Error getting finger max position: "};

inline constexpr Op<uint16_t, FingerId> get_finger_max_current{
    .name = "get_finger_max_current", .params = {"finger_id"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType fw, uint8_t slave, FingerId finger_id) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "get_finger_max_current: {}", finger_id);
        return setup_rows::finger_read(fw, slave, RegisterAddressV2::FingerMaxCurrentRead, finger_id);
    },
    .decode = first_word, .sentence = "Error getting finger max current: "};

inline constexpr Op<uint16_t, FingerId> get_finger_max_speed{
    .name = "get_finger_max_speed", .params = {"finger_id"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType fw, uint8_t slave, FingerId finger_id) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "get_finger_max_speed: {}", finger_id);
        // Reads the FingerMaxSpeedRead block, not the FingerMaxSpeed pair that
        // set_finger_max_speed writes.
        return setup_rows::finger_read(fw, slave, RegisterAddressV2::FingerMaxSpeedRead, finger_id);
    },
    .decode = first_word, .sentence = "Error getting finger max speed: "};

inline constexpr Op<void, FingerId, uint16_t> set_finger_min_position{
    .name = "set_finger_min_position", .params = {"finger_id", "position"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, FingerId finger_id, uint16_t position) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_min_position: {}, position: {}", finger_id, position);
        // Position 300 for a finger whose index is 2 sends the block [2, 300] starting at
        // FingerMinPosition.
        return setup_rows::limit_write(RegisterAddressV2::FingerMinPosition, finger_id, position);
    },
    .sentence = "Error setting finger min position: "};

inline constexpr Op<void, FingerId, uint16_t> set_finger_max_position{
    .name = "set_finger_max_position", .params = {"finger_id", "position"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, FingerId finger_id, uint16_t position) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_max_position: {}, position: {}", finger_id, position);
        return setup_rows::limit_write(RegisterAddressV2::FingerMaxPosition, finger_id, position);
    },
    .sentence = "Error setting finger max position: "};

inline constexpr Op<void, FingerId, uint16_t> set_finger_max_current{
    .name = "set_finger_max_current", .params = {"finger_id", "current"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, FingerId finger_id, uint16_t current) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_max_current: {}, current: {}", finger_id, current);
        // Writes the FingerMaxCurrent pair; get_finger_max_current reads from FingerMaxCurrentRead
        // instead.
        return setup_rows::limit_write(RegisterAddressV2::FingerMaxCurrent, finger_id, current);
    },
    .sentence = "Error setting finger max current: "};

inline constexpr Op<void, FingerId, uint16_t> set_finger_max_speed{
    .name = "set_finger_max_speed", .params = {"finger_id", "speed"}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t, FingerId finger_id, uint16_t speed) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "set_finger_max_speed: {}, speed: {}", finger_id, speed);
        // Same block shape as the other limit setters, on the FingerMaxSpeed pair.
        return setup_rows::limit_write(RegisterAddressV2::FingerMaxSpeed, finger_id, speed);
    },
    .sentence = "Error setting finger max speed: "};

// Both write the build's confirmation value (kResetConfirmation), to 902 and 903.
inline constexpr Op<void> reset_default_gesture{
    .name = "reset_default_gesture", .params = {}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t) { return setup_rows::reset_write(RegisterAddressV2::ResetGesture); },
    .sentence = "Error resetting default gesture: "};

// Same as reset_default_gesture but at the ResetSettings register; the plan lambda's return type
// comes from reset_write.
inline constexpr Op<void> reset_default_settings{
    .name = "reset_default_settings", .params = {}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t) { return setup_rows::reset_write(RegisterAddressV2::ResetSettings); },
    .sentence = "Error resetting default settings: "};

}  // namespace wv::zelto::api
