#pragma once
// Touch-sensor queries and set-up of V1Touch hands: status of the five sensors (one 68-register
// block), raw channel values, firmware version texts, the enabled mask, enable/reset/calibrate.
// Sensors are numbered 0..4: thumb, index, middle, ring, pinky.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "utils/error.hpp"
#include "zelto/records.hpp"

namespace wv::zelto::api {

using wv::modbus::SharedModbusCtx;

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

asio::awaitable<Result<std::vector<TouchFingerItem>>> get_touch_sensor_status(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<TouchFingerItem>> get_single_touch_sensor_status(SharedModbusCtx ctx, uint8_t slave_id,
                                                                        uint8_t index);
asio::awaitable<Result<TouchRawData>> get_touch_sensor_raw_data(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<uint16_t>> get_touch_sensor_enabled(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> touch_sensor_setup(SharedModbusCtx ctx, uint8_t slave_id, uint8_t bits);
asio::awaitable<Status> touch_sensor_reset(SharedModbusCtx ctx, uint8_t slave_id, uint8_t bits);
asio::awaitable<Status> touch_sensor_calibrate(SharedModbusCtx ctx, uint8_t slave_id, uint8_t bits);

}  // namespace wv::zelto::api
