/*
 * Defines the settings operations as constexpr Op rows: each gives a name, Python parameter names,
 * a gate, a plan lambda turning firmware type, slave id and arguments into one register read or
 * write, for reads a decode lambda over the returned words, and an error sentence. Switch rows use
 * fixed V2 addresses and force, voltage and button rows fixed V1 ones, while LED, turbo and
 * calibration rows look their address up from the firmware type. Soft-gated rows carry soft_text
 * for firmware without the feature; set_position_auto_calibration alone runs a body coroutine
 * instead of a plan.
 */
#pragma once
// Device settings and indicators: LED, buzzer and vibration switches, LED colour and mode,
// turbo mode and timing, position calibration, grip force level, supply voltage, button state.
#include <cstdint>

#include "zelto/api/encoding.hpp"
#include "zelto/api/frame.hpp"
#include "zelto/records.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {

// Writes the switch, then restarts the hand under the same lock (the hand applies it at start).
asio::awaitable<Status> auto_calibration_body(ModbusCtx& bus, uint8_t slave, bool enabled);

namespace settings_rows {
// Reads one holding register at a fixed V2 address; the firmware type plays no part in the
// address.
inline Plan switch_read(RegisterAddressV2 r) { return read_plan(Access::ReadHoldingOne, reg(r)); }
// Reads one holding register at an address the caller already resolved, such as
// turbo_registers(fw).turbo.
inline Plan one_read(uint16_t address) { return read_plan(Access::ReadHoldingOne, address); }
// Only w[0] is looked at and any nonzero value counts as on, so a word of 2 decodes to true; the
// value is logged at debug level under the given row name before it is returned.
inline Result<bool> logged_switch(std::span<const uint16_t> w, const char* name) {
    WV_DEBUG(kApiTarget, "{}: {}", name, w[0] != 0);
    return w[0] != 0;
}
}  // namespace settings_rows

// The three V2 switches share one shape.
inline constexpr Op<bool> get_led_enabled{
    .name = "get_led_enabled", .params = {}, .gate = Gate::SoftV2,
    .soft_text = "get_led_enabled: deprecated for current firmware, return false",
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        // Both arguments are ignored, so the LED switch is read at the same V2 address whatever
        // the firmware type.
        return settings_rows::switch_read(RegisterAddressV2::LEDSwitch);
    },
    .decode = [](std::span<const uint16_t> w) { return settings_rows::logged_switch(w, "get_led_enabled"); },
    .sentence = "Error getting led enabled status: "};

inline constexpr Op<void, bool> set_led_enabled{
    .name = "set_led_enabled", .params = {"enabled"}, .gate = Gate::SoftV2,
    .soft_text = "set_led_enabled: deprecated for current firmware",
    .plan = [](ZeltoFirmwareType, uint8_t, bool enabled) -> Result<Plan> {
        return write_plan(reg(RegisterAddressV2::LEDSwitch), switch_word(enabled));
    },
    .sentence = "Error setting led enabled status: "};

inline constexpr Op<bool> get_buzzer_enabled{
    .name = "get_buzzer_enabled", .params = {}, .gate = Gate::SoftV2,
    .soft_text = "get_buzzer_enabled: deprecated for current firmware, return false",
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        return settings_rows::switch_read(RegisterAddressV2::BuzzerSwitch);
    },
    .decode = [](std::span<const uint16_t> w) { return settings_rows::logged_switch(w, "get_buzzer_enabled"); },
    .sentence = "Error getting buzzer enabled status: "};

inline constexpr Op<void, bool> set_buzzer_enabled{
    .name = "set_buzzer_enabled", .params = {"enabled"}, .gate = Gate::SoftV2,
    .soft_text = "set_buzzer_enabled: deprecated for current firmware",
    .plan = [](ZeltoFirmwareType, uint8_t, bool enabled) -> Result<Plan> {
        return write_plan(reg(RegisterAddressV2::BuzzerSwitch), switch_word(enabled));
    },
    .sentence = "Error setting buzzer enabled status: "};

inline constexpr Op<bool> get_vibration_enabled{
    .name = "get_vibration_enabled", .params = {}, .gate = Gate::SoftV2,
    .soft_text = "get_vibration_enabled: deprecated for current firmware, return false",
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        return settings_rows::switch_read(RegisterAddressV2::VibrationSwitch);
    },
    .decode = [](std::span<const uint16_t> w) { return settings_rows::logged_switch(w, "get_vibration_enabled"); },
    .sentence = "Error getting vibration enabled status: "};

inline constexpr Op<void, bool> set_vibration_enabled{
    .name = "set_vibration_enabled", .params = {"enabled"}, .gate = Gate::SoftV2,
    .soft_text = "set_vibration_enabled: deprecated for current firmware",
    .plan = [](ZeltoFirmwareType, uint8_t, bool enabled) -> Result<Plan> {
        return write_plan(reg(RegisterAddressV2::VibrationSwitch), switch_word(enabled));
    },
    .sentence = "Error setting vibration enabled status: "};

inline constexpr Op<LedInfo> get_led_info{
    .name = "get_led_info", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t) -> Result<Plan> { return settings_rows::one_read(led_register(fw)); },
    .decode = [](std::span<const uint16_t> w) -> Result<LedInfo> {
        // The colour is the low byte and the mode the high byte, so 0x0203 logs colour 3 and mode
        // 2; this raw split is logged before decode_led_word checks the word, so the line appears
        // even for a word it rejects.
        const unsigned color = w[0] & 0xFFu, mode = w[0] >> 8;
        WV_INFO(kApiTarget, "get_led_info color: {}, mode: {}", color, mode);
        auto led = decode_led_word(w[0]);
        if (!led) return std::unexpected(led.error());
        return LedInfo{led->color, led->mode};
    },
    .sentence = "Error getting led info: "};

inline constexpr Op<void, LedInfo> set_led_info{
    .name = "set_led_info", .params = {"led_info"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t, LedInfo led_info) -> Result<Plan> {
        // The register comes from the firmware type, and colour and mode are packed into one word
        // by led_word.
        return write_plan(led_register(fw), led_word(led_info.color, led_info.mode));
    },
    .sentence = "Error setting led info: "};

inline constexpr Op<bool> get_turbo_mode_enabled{
    .name = "get_turbo_mode_enabled", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t) -> Result<Plan> {
        return settings_rows::one_read(turbo_registers(fw).turbo);
    },
    .decode = switch_on, .sentence = "Error getting turbo mode enabled: "};

inline constexpr Op<void, bool> set_turbo_mode_enabled{
    .name = "set_turbo_mode_enabled", .params = {"enabled"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t, bool enabled) -> Result<Plan> {
        return write_plan(turbo_registers(fw).turbo, switch_word(enabled));
    },
    .sentence = "Error setting turbo mode enabled: "};

inline constexpr Op<TurboConfig> get_turbo_config{
    .name = "get_turbo_config", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t) -> Result<Plan> {
        // Reads two consecutive holding registers starting at the interval register, which
        // decode_turbo_pair turns into interval and duration.
        return read_plan(Access::ReadHolding, turbo_registers(fw).interval, 2);
    },
    .decode = [](std::span<const uint16_t> w) -> Result<TurboConfig> {
        auto pair = decode_turbo_pair(w);
        if (!pair) return std::unexpected(pair.error());
        return TurboConfig{pair->interval, pair->duration};
    },
    .sentence = "Error getting turbo config: "};

inline constexpr Op<void, TurboConfig> set_turbo_config{
    .name = "set_turbo_config", .params = {"turbo_config"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t, TurboConfig turbo_config) -> Result<Plan> {
        // Writes interval then duration as one two-word block at the same start address
        // get_turbo_config reads, so {100, 50} puts 100 at the interval register and 50 in the
        // next one.
        return write_plan(turbo_registers(fw).interval, std::vector<uint16_t>{turbo_config.interval,
                                                                              turbo_config.duration});
    },
    .sentence = "Error setting turbo config: "};

inline constexpr Op<bool> get_auto_calibration_enabled{
    .name = "get_auto_calibration_enabled", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t) -> Result<Plan> {
        return settings_rows::one_read(turbo_registers(fw).auto_calibration);
    },
    .decode = switch_on, .sentence = "Error getting auto calibration enabled: ",
    .outcome = [](const Result<bool>& r) {
        // Receives the read's Result, success or error, and logs it at debug level through
        // outcome_text.
        WV_DEBUG(kApiTarget, "get_auto_calibration_enabled: {}", outcome_text(r));
    }};

// A body rather than a plan, because the switch write is followed by a restart under the same
// lock; the body takes the register from global_config().fw_type, not from a firmware argument.
inline constexpr Op<void, bool> set_position_auto_calibration{
    .name = "set_position_auto_calibration", .params = {"enabled"}, .gate = Gate::Modbus,
    .body = auto_calibration_body, .sentence = "Error setting position auto calibration: "};

inline constexpr Op<void> calibrate_position{
    .name = "calibrate_position", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType fw, uint8_t) -> Result<Plan> {
        // Takes no argument and writes 1 to the manual calibration register for the firmware type.
        return write_plan(turbo_registers(fw).manual_calibration, 1);
    },
    .sentence = "Error setting manual calibration: "};

inline constexpr Op<ForceLevel> get_force_level{
    .name = "get_force_level", .params = {}, .gate = Gate::SoftV1,
    .soft_text = "get_force_level: deprecated for current firmware, return normal",
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        // Always the V1 force register; only the low byte is decoded, and ForceLevel::Normal is
        // the neutral value this row gives for firmware without the feature.
        return settings_rows::one_read(reg(RegisterAddressV1::Force));
    },
    .decode = low_byte_enum<ForceLevel>, .sentence = "Error getting force level: ",
    .neutral = [] { return ForceLevel::Normal; }};

// Unlike get_force_level this row uses the ModbusV1 gate, not a soft one, so it carries no
// soft_text or neutral value.
inline constexpr Op<void, ForceLevel> set_force_level{
    .name = "set_force_level", .params = {"force_level"}, .gate = Gate::ModbusV1,
    .plan = [](ZeltoFirmwareType, uint8_t, ForceLevel force_level) -> Result<Plan> {
        WV_INFO(kApiTarget, "set_force_level: {}", force_level);
        return write_plan(reg(RegisterAddressV1::Force), enum_value(force_level));
    },
    .sentence = "Error setting force level: "};

inline constexpr Op<uint16_t> get_voltage{
    .name = "get_voltage", .params = {}, .gate = Gate::SoftV1,
    .soft_text = "get_voltage: deprecated for current firmware, return 0",
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        WV_DEBUG(kApiTarget, "get_voltage");
        // Reads one input register rather than a holding register, at the fixed V1 voltage
        // address.
        return read_plan(Access::ReadInputOne, reg(RegisterAddressV1::GetVoltage));
    },
    .decode = first_word, .sentence = "Error getting voltage level: ",
    .outcome = [](const Result<uint16_t>& r) { WV_DEBUG(kApiTarget, "get_voltage: {}", outcome_text(r)); }};

inline constexpr Op<ButtonPressEvent> get_button_event{
    .name = "get_button_event", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        // Reads the V1 button register for both firmware types, which the static_assert in
        // settings.cpp keeps equal to the V2 address.
        return read_plan(Access::ReadInputOne, reg(RegisterAddressV1::GetButtonStatus));
    },
    .decode = [](std::span<const uint16_t> w) -> Result<ButtonPressEvent> {
        // Only the low byte selects the PressState; a byte enum_from_low_byte rejects becomes the
        // operation's error.
        auto state = enum_from_low_byte<PressState>(w[0]);
        if (!state) return std::unexpected(state.error());
        // The first two fields are always 0: only the press state comes from the hand.
        return ButtonPressEvent{0, 0, *state};
    },
    .sentence = "Error getting button event: "};

}  // namespace wv::zelto::api
