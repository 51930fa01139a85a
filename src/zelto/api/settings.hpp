#pragma once
// Device settings and indicators: LED, buzzer and vibration switches, LED colour and mode,
// turbo mode and timing, position calibration, grip force level, supply voltage, button state.
#include <cstdint>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "utils/error.hpp"
#include "zelto/enums.hpp"
#include "zelto/records.hpp"

namespace wv::zelto::api {

using wv::modbus::SharedModbusCtx;

asio::awaitable<Result<bool>> get_led_enabled(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> set_led_enabled(SharedModbusCtx ctx, uint8_t slave_id, bool enabled);
asio::awaitable<Result<bool>> get_buzzer_enabled(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> set_buzzer_enabled(SharedModbusCtx ctx, uint8_t slave_id, bool enabled);
asio::awaitable<Result<bool>> get_vibration_enabled(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> set_vibration_enabled(SharedModbusCtx ctx, uint8_t slave_id, bool enabled);

asio::awaitable<Result<LedInfo>> get_led_info(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> set_led_info(SharedModbusCtx ctx, uint8_t slave_id, LedInfo led_info);

asio::awaitable<Result<bool>> get_turbo_mode_enabled(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> set_turbo_mode_enabled(SharedModbusCtx ctx, uint8_t slave_id, bool enabled);
asio::awaitable<Result<TurboConfig>> get_turbo_config(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> set_turbo_config(SharedModbusCtx ctx, uint8_t slave_id, TurboConfig turbo_config);

asio::awaitable<Result<bool>> get_auto_calibration_enabled(SharedModbusCtx ctx, uint8_t slave_id);
// Writes the switch, then restarts the hand under the same lock (the hand applies it at start).
asio::awaitable<Status> set_position_auto_calibration(SharedModbusCtx ctx, uint8_t slave_id, bool enabled);
asio::awaitable<Status> calibrate_position(SharedModbusCtx ctx, uint8_t slave_id);

asio::awaitable<Result<ForceLevel>> get_force_level(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> set_force_level(SharedModbusCtx ctx, uint8_t slave_id, ForceLevel force_level);
asio::awaitable<Result<uint16_t>> get_voltage(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<ButtonPressEvent>> get_button_event(SharedModbusCtx ctx, uint8_t slave_id);

}  // namespace wv::zelto::api
