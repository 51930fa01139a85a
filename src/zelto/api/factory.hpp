#pragma once
// Factory operations: factory key, serial number, SKU, and on V1 firmware the stall durations and
// the per-force-level stall-current and PWM tables. One exchange each.
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "utils/error.hpp"
#include "zelto/enums.hpp"

namespace wv::zelto::api {

using wv::modbus::SharedModbusCtx;

// The key never appears in any text: the bus layer redacts the values of 910..919.
asio::awaitable<Status> factory_set_key(SharedModbusCtx ctx, uint8_t slave_id, std::string key);
asio::awaitable<Status> factory_set_device_sn(SharedModbusCtx ctx, uint8_t slave_id, std::string sn);
asio::awaitable<Status> factory_set_sku_type(SharedModbusCtx ctx, uint8_t slave_id, SkuType sku_type);
asio::awaitable<Status> factory_set_stall_durations(SharedModbusCtx ctx, uint8_t slave_id,
                                                    std::vector<uint16_t> durations);
asio::awaitable<Result<std::vector<uint16_t>>> factory_get_stall_durations(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Status> factory_set_stall_currents(SharedModbusCtx ctx, uint8_t slave_id, ForceLevel level,
                                                   std::vector<uint16_t> currents);
asio::awaitable<Result<std::vector<uint16_t>>> factory_get_stall_currents(SharedModbusCtx ctx, uint8_t slave_id,
                                                                          ForceLevel level);
asio::awaitable<Status> factory_set_finger_pwms(SharedModbusCtx ctx, uint8_t slave_id, ForceLevel level,
                                                std::vector<uint16_t> pwms);
asio::awaitable<Result<std::vector<uint16_t>>> factory_get_finger_pwms(SharedModbusCtx ctx, uint8_t slave_id,
                                                                       ForceLevel level);

}  // namespace wv::zelto::api
