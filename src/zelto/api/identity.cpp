/*
 * Runs the two identity queries that need more than one register read, as bodies on a ModbusCtx
 * the caller has already locked. Each body sends its reads in a fixed order and returns at the
 * first failed read or decode, passing that error on unchanged. The constants take V1 addresses,
 * and the static_asserts prove they equal the V2 ones, so one body serves both register maps with
 * no firmware branch.
 */
#include "zelto/api/identity.hpp"

namespace wv::zelto::api {
namespace {
// Same number in both register maps.
constexpr uint16_t kSkuType = reg(RegisterAddressV1::SkuType);
constexpr uint16_t kGetSn = reg(RegisterAddressV1::GetSn);
constexpr uint16_t kGetFwVersion = reg(RegisterAddressV1::GetFwVersion);
constexpr uint16_t kSlaveId = reg(RegisterAddressV1::SlaveId);
constexpr uint16_t kBaudrate = reg(RegisterAddressV1::Baudrate);
static_assert(kSkuType == reg(RegisterAddressV2::SkuType));
static_assert(kGetSn == reg(RegisterAddressV2::GetSn));
static_assert(kGetFwVersion == reg(RegisterAddressV2::GetFwVersion));
static_assert(kBaudrate == reg(RegisterAddressV2::Baudrate));
static_assert(kSlaveId == reg(RegisterAddressV2::SlaveId));
}  // namespace

// Three reads in order: SKU, serial number, firmware version. An empty serial number or version is
// refused with op_error even though its read succeeded.
asio::awaitable<Result<DeviceInfo>> device_info_body(ModbusCtx& bus, uint8_t slave) {
    WV_DEBUG(kApiTarget, "slave[{}] get_device_info...", slave);
    auto sku_reg = co_await bus.read_holding_register(slave, kSkuType);
    if (!sku_reg) co_return std::unexpected(sku_reg.error());
    WV_DEBUG(kApiTarget, "sku: {}", *sku_reg);
    auto sku = enum_from_low_byte<SkuType>(*sku_reg);
    if (!sku) co_return std::unexpected(sku.error());
    auto sn = co_await bus.read_input_registers_as_string(slave, kGetSn, kTextRegisters);
    if (!sn) co_return std::unexpected(sn.error());
    WV_DEBUG(kApiTarget, "SN: {}", *sn);
    if (sn->empty()) co_return op_error("SN is empty");
    auto fw = co_await bus.read_input_registers_as_string(slave, kGetFwVersion, kTextRegisters);
    if (!fw) co_return std::unexpected(fw.error());
    WV_DEBUG(kApiTarget, "Firmware version: {}", *fw);
    if (fw->empty()) co_return op_error("Firmware version is empty");
    DeviceInfo info{*sku, std::move(*sn), std::move(*fw)};
    WV_DEBUG(kApiTarget, "DeviceInfo: {}", info.serialize());
    co_return info;
}

asio::awaitable<Result<SerialPortCfg>> serialport_cfg_body(ModbusCtx& bus, uint8_t slave) {
    WV_TRACE(kApiTarget, "slave[{}] get_serialport_cfg", slave);
    auto baud = co_await bus.read_holding_register(slave, kBaudrate);
    if (!baud) co_return std::unexpected(baud.error());
    auto id = co_await bus.read_holding_register(slave, kSlaveId);
    if (!id) co_return std::unexpected(id.error());
    // Both registers are read before the baud code is decoded, so an unknown code still costs two
    // round trips.
    auto b = enum_from_low_byte<Baudrate>(*baud);
    if (!b) co_return std::unexpected(b.error());
    // The slave id keeps only its low byte, e.g. 0x0102 gives 2.
    co_return SerialPortCfg{static_cast<uint8_t>(*id & 0xFF), *b};
}

}  // namespace wv::zelto::api
