/*
 * Declares the identity queries as constexpr Op descriptors. Single-register queries give a plan
 * (access kind, start address, register count) and a decode function that turns the returned
 * registers into the result. The two queries that need several reads give a body from identity.cpp
 * instead. The plan lambdas ignore both of their arguments and name V1 addresses for every
 * firmware type.
 */
#pragma once
// Identity queries: what a hand is and how it is connected. The registers are the same on both
// register maps.
#include <cstdint>
#include <string>

#include "zelto/api/encoding.hpp"
#include "zelto/api/frame.hpp"
#include "zelto/records.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {

// Reads of several registers, inside the frame's lock.
asio::awaitable<Result<DeviceInfo>> device_info_body(ModbusCtx& bus, uint8_t slave);
asio::awaitable<Result<SerialPortCfg>> serialport_cfg_body(ModbusCtx& bus, uint8_t slave);

inline constexpr Op<DeviceInfo> get_device_info{
    .name = "get_device_info", .params = {}, .gate = Gate::Modbus, .body = device_info_body,
    .sentence = "Error getting device info: "};

inline constexpr Op<std::string> get_device_sn{
    .name = "get_device_sn", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        // Reads the same kTextRegisters input registers as device_info_body but decodes with
        // register_text, and has no empty-string refusal of its own.
        return read_plan(Access::ReadInput, reg(RegisterAddressV1::GetSn), kTextRegisters);
    },
    .decode = register_text, .sentence = "Error getting device sn: "};

inline constexpr Op<std::string> get_device_fw_version{
    .name = "get_device_fw_version", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        return read_plan(Access::ReadInput, reg(RegisterAddressV1::GetFwVersion), kTextRegisters);
    },
    .decode = register_text, .sentence = "Error getting device fw version: "};

inline constexpr Op<SkuType> get_sku_type{
    .name = "get_sku_type", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        // With no count, ReadHoldingOne reads one register, and low_byte_enum keeps only its low
        // byte, as enum_from_low_byte does in device_info_body.
        return read_plan(Access::ReadHoldingOne, reg(RegisterAddressV1::SkuType));
    },
    .decode = low_byte_enum<SkuType>, .sentence = "Error getting sku type: "};

inline constexpr Op<SerialPortCfg> get_serialport_cfg{
    .name = "get_serialport_cfg", .params = {}, .gate = Gate::Modbus, .body = serialport_cfg_body,
    .sentence = "Error getting serialport cfg: "};

// The only identity query gated on ModbusV2 and addressed through the V2 map.
inline constexpr Op<BaudrateCAN> get_canfd_baudrate{
    .name = "get_canfd_baudrate", .params = {}, .gate = Gate::ModbusV2,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        return read_plan(Access::ReadHoldingOne, reg(RegisterAddressV2::BaudrateCAN));
    },
    .decode = low_byte_enum<BaudrateCAN>, .sentence = "Error getting canfd baudrate: "};

inline constexpr Op<Baudrate> get_serialport_baudrate{
    .name = "get_serialport_baudrate", .params = {}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        // Logs each time the plan is built, before any bus traffic.
        WV_DEBUG(kApiTarget, "get_serial_port_baudrate");
        return read_plan(Access::ReadHoldingOne, reg(RegisterAddressV1::Baudrate));
    },
    .decode = low_byte_enum<Baudrate>, .sentence = "Error getting serialport baudrate: "};

}  // namespace wv::zelto::api
