#pragma once
// Link settings (unit id, RS-485 baud rate), restart, per-finger limits and protect currents,
// unit mode, thumb auxiliary lock current, and the two factory resets.
#include <cstdint>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "utils/error.hpp"
#include "zelto/enums.hpp"

namespace wv::zelto::api {

using wv::modbus::ModbusCtx;
using wv::modbus::SharedModbusCtx;

// The restart step: runs inside its caller's lock on the context the caller locked (the lock is
// not re-entrant). One write of 1 to 1009, sent once; nothing waits for the hand to come back.
asio::awaitable<Status> send_reboot(ModbusCtx& bus, uint8_t slave_id);

asio::awaitable<Status> set_slave_id(SharedModbusCtx ctx, uint8_t slave_id, uint8_t new_id);
asio::awaitable<Status> set_serialport_baudrate(SharedModbusCtx ctx, uint8_t slave_id, Baudrate baudrate);
asio::awaitable<Status> reboot(SharedModbusCtx ctx, uint8_t slave_id);

asio::awaitable<Status> set_finger_unit_mode(SharedModbusCtx ctx, uint8_t slave_id, FingerUnitMode mode);
asio::awaitable<Result<FingerUnitMode>> get_finger_unit_mode(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> set_thumb_aux_lock_current(SharedModbusCtx ctx, uint8_t slave_id, uint16_t lock_current);
asio::awaitable<Result<uint16_t>> get_thumb_aux_lock_current(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> set_finger_protect_current(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                                   uint16_t current);
asio::awaitable<Result<uint16_t>> get_finger_protect_current(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id);

asio::awaitable<Result<uint16_t>> get_finger_min_position(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id);
asio::awaitable<Result<uint16_t>> get_finger_max_position(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id);
asio::awaitable<Result<uint16_t>> get_finger_max_speed(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id);
asio::awaitable<Result<uint16_t>> get_finger_max_current(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id);
asio::awaitable<Status> set_finger_min_position(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                                uint16_t position);
asio::awaitable<Status> set_finger_max_position(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                                uint16_t position);
asio::awaitable<Status> set_finger_max_speed(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                             uint16_t speed);
asio::awaitable<Status> set_finger_max_current(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                               uint16_t current);

// Both write the build's confirmation value (kResetConfirmation), to 902 and 903.
asio::awaitable<Status> reset_default_gesture(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> reset_default_settings(SharedModbusCtx ctx, uint8_t slave_id);

}  // namespace wv::zelto::api
