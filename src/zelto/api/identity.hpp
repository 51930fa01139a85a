#pragma once
// Identity queries: what a hand is and how it is connected.
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "utils/error.hpp"
#include "zelto/enums.hpp"
#include "zelto/records.hpp"

namespace wv::zelto::api {

using wv::modbus::SharedModbusCtx;

asio::awaitable<Result<DeviceInfo>> get_device_info(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<std::string>> get_device_sn(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<std::string>> get_device_fw_version(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<SkuType>> get_sku_type(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<Baudrate>> get_serialport_baudrate(SharedModbusCtx ctx, uint8_t slave_id);
asio::awaitable<Result<BaudrateCAN>> get_canfd_baudrate(SharedModbusCtx ctx, uint8_t slave_id);

}  // namespace wv::zelto::api
