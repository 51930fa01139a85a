#pragma once
// Motion commands of the six finger motors and the reads of their motion.
// Lists are in FingerId order (Thumb first). Signed values travel as two's complement.
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "utils/error.hpp"
#include "zelto/enums.hpp"
#include "zelto/records.hpp"

namespace wv::zelto::api {

using wv::modbus::ModbusCtx;
using wv::modbus::SharedModbusCtx;

// Timed single-finger move on V2 firmware, inside the caller's lock: [f - 1, position, ms] at 1052.
asio::awaitable<Status> write_finger_position_millis(ModbusCtx& bus, uint8_t slave_id, FingerId finger_id,
                                                     uint16_t position, uint16_t milliseconds);

asio::awaitable<Status> set_finger_position(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                            uint16_t position);
asio::awaitable<Status> set_finger_position_with_millis(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                                        uint16_t position, uint16_t milliseconds);
asio::awaitable<Status> set_finger_position_with_speed(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                                       uint16_t position, uint16_t speed);
asio::awaitable<Status> set_finger_positions(SharedModbusCtx ctx, uint8_t slave_id, std::vector<uint16_t> positions);
asio::awaitable<Status> set_finger_positions_and_durations(SharedModbusCtx ctx, uint8_t slave_id,
                                                           std::vector<uint16_t> positions,
                                                           std::vector<uint16_t> durations);
asio::awaitable<Status> set_finger_positions_and_speeds(SharedModbusCtx ctx, uint8_t slave_id,
                                                        std::vector<uint16_t> positions, std::vector<uint16_t> speeds);
asio::awaitable<Status> set_finger_speed(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id, int16_t speed);
asio::awaitable<Status> set_finger_speeds(SharedModbusCtx ctx, uint8_t slave_id, std::vector<int16_t> speeds);
asio::awaitable<Status> set_finger_current(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                           int16_t current);
asio::awaitable<Status> set_finger_currents(SharedModbusCtx ctx, uint8_t slave_id, std::vector<int16_t> currents);
asio::awaitable<Status> set_finger_pwm(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id, int16_t pwm);
asio::awaitable<Status> set_finger_pwms(SharedModbusCtx ctx, uint8_t slave_id, std::vector<int16_t> pwms);

asio::awaitable<Result<std::vector<uint16_t>>> get_finger_positions(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<std::vector<int16_t>>> get_finger_speeds(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<std::vector<int16_t>>> get_finger_currents(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<std::vector<uint16_t>>> get_motor_state(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<MotorStatusData>> get_motor_status(SharedModbusCtx ctx, uint8_t slave_id);

}  // namespace wv::zelto::api
