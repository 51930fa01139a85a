#pragma once
// Touch-sensor queries and set-up of V1Touch hands: status of the five sensors (one 68-register
// block), raw channel values, firmware version texts, the enabled mask, enable/reset/calibrate.
// Sensors are numbered 0..4: thumb, index, middle, ring, pinky.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zelto/api/frame.hpp"
#include "zelto/records.hpp"

namespace wv::zelto::api {

inline constexpr uint16_t kTouchStatusFirst = 4000;
inline constexpr uint16_t kTouchStatusCount = 68;
inline constexpr uint16_t kTouchRawFirst = 4300;
inline constexpr uint16_t kTouchRawCount = 94;
inline constexpr uint16_t kTouchFwFirst = 4200;
inline constexpr uint16_t kTouchFwCount = 50;
inline constexpr uint16_t kTouchResetFirst = 4100;
inline constexpr uint16_t kTouchCalibrateFirst = 4105;
inline constexpr uint16_t kTouchEnabledFirst = 4110;
inline constexpr size_t kTouchSensors = 5;

// First register and register count of each sensor's section of the status block.
inline constexpr std::array<uint16_t, kTouchSensors> kTouchSectionFirst{4000, 4009, 4025, 4041, 4057};
inline constexpr std::array<uint16_t, kTouchSensors> kTouchSectionCount{9, 16, 16, 16, 11};

// values[address - base] x 65536 + values[address - base + 1]; callers keep both inside values.
uint32_t read_u32_registers(std::span<const uint16_t> values, uint16_t address, uint16_t base);

// One sensor's section (at least kTouchSectionCount[sensor] registers) into its record.
TouchFingerItem decode_touch_section(std::span<const uint16_t> section, size_t sensor);

// The 68 registers from 4000 (at least 68; later ones ignored) into five records, thumb first.
std::array<TouchFingerItem, kTouchSensors> decode_touch_status_block(std::span<const uint16_t> values);

// 94 registers from 4300 into 7, 11, 11, 11 and 7 values of 24 bits.
TouchRawData decode_touch_raw_data(std::span<const uint16_t> values);

// A sensor counts as enabled when its register is not 0; register 4110 (thumb) lands in bit 4,
// 4114 (pinky) in bit 0.
uint16_t touch_enabled_mask(std::span<const uint16_t> values);

// Five words, word i = bit i of bits.
std::vector<uint16_t> touch_setup_words(uint8_t bits);

// Reads and commands of more than one step, inside the frame's lock.
asio::awaitable<Result<TouchFingerItem>> single_touch_body(ModbusCtx& bus, uint8_t slave, uint8_t index);
asio::awaitable<Status> touch_reset_body(ModbusCtx& bus, uint8_t slave, uint8_t bits);
asio::awaitable<Status> touch_calibrate_body(ModbusCtx& bus, uint8_t slave, uint8_t bits);

namespace touch_rows {
Result<std::vector<TouchFingerItem>> decode_status(std::span<const uint16_t> regs);
Result<TouchRawData> decode_raw(std::span<const uint16_t> regs);
Result<std::vector<std::string>> decode_fw_versions(std::span<const uint16_t> regs);
Result<uint16_t> decode_enabled(std::span<const uint16_t> regs);
Result<Plan> setup_plan(ZeltoFirmwareType fw, uint8_t slave, uint8_t bits);
}  // namespace touch_rows

// Every touch operation has a soft gate: only V1Touch hands have the sensors.
inline constexpr Op<std::vector<TouchFingerItem>> get_touch_sensor_status{
    .name = "get_touch_sensor_status", .params = {}, .gate = Gate::SoftTouch,
    .soft_text = "get_touch_sensor_status: deprecated for current firmware, return empty",
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        return read_plan(Access::ReadInput, kTouchStatusFirst, kTouchStatusCount);
    },
    .decode = touch_rows::decode_status, .sentence = "Error getting touch sensor status: "};

inline constexpr Op<TouchFingerItem, uint8_t> get_single_touch_sensor_status{
    .name = "get_single_touch_sensor_status", .params = {"index"}, .gate = Gate::SoftTouch,
    .soft_text = "get_single_touch_sensor_status: deprecated for current firmware, return empty",
    .body = single_touch_body, .sentence = "Error getting single touch sensor status: "};

inline constexpr Op<TouchRawData> get_touch_sensor_raw_data{
    .name = "get_touch_sensor_raw_data", .params = {}, .gate = Gate::SoftTouch,
    .soft_text = "zelto_get_touch_sensor_raw_data: deprecated for current firmware, return empty",
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        return read_plan(Access::ReadInput, kTouchRawFirst, kTouchRawCount);
    },
    .decode = touch_rows::decode_raw, .sentence = "Error getting touch sensor raw data: "};

inline constexpr Op<std::vector<std::string>> get_touch_sensor_fw_versions{
    .name = "get_touch_sensor_fw_versions", .params = {}, .gate = Gate::SoftTouch,
    .soft_text = "get_touch_sensor_fw_versions: deprecated for current firmware, return empty",
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        return read_plan(Access::ReadInput, kTouchFwFirst, kTouchFwCount);
    },
    .decode = touch_rows::decode_fw_versions, .sentence = "Error getting touch sensor fw versions: "};

inline constexpr Op<uint16_t> get_touch_sensor_enabled{
    .name = "get_touch_sensor_enabled", .params = {}, .gate = Gate::ModbusSoftTouch,
    .soft_text = "get_touch_sensor_enabled: deprecated for current firmware, return 0",
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        return read_plan(Access::ReadHolding, kTouchEnabledFirst, kTouchSensors);
    },
    .decode = touch_rows::decode_enabled, .sentence = "Error getting touch sensor enabled: "};

inline constexpr Op<void, uint8_t> touch_sensor_setup{
    .name = "touch_sensor_setup", .params = {"bits"}, .gate = Gate::SoftTouch,
    .soft_text = "touch_sensor_setup: deprecated for current firmware", .plan = touch_rows::setup_plan,
    .sentence = "Error setup touch sensor: "};

inline constexpr Op<void, uint8_t> touch_sensor_reset{
    .name = "touch_sensor_reset", .params = {"bits"}, .gate = Gate::SoftTouch,
    .soft_text = "touch_sensor_reset: deprecated for current firmware", .body = touch_reset_body,
    .sentence = "Error resetting touch sensor: "};

inline constexpr Op<void, uint8_t> touch_sensor_calibrate{
    .name = "touch_sensor_calibrate", .params = {"bits"}, .gate = Gate::SoftTouch,
    .soft_text = "touch_sensor_calibrate: deprecated for current firmware", .body = touch_calibrate_body,
    .sentence = "Error calibrating touch sensor: "};

}  // namespace wv::zelto::api
