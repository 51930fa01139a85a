#include "zelto/api/identity.hpp"

#include "utils/enum_table.hpp"
#include "zelto/api/frame.hpp"
#include "zelto/config.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {
namespace {
using wv::modbus::ModbusCtx;

// Same number in both register maps.
constexpr uint16_t kSkuType = static_cast<uint16_t>(RegisterAddressV1::SkuType);
constexpr uint16_t kGetSn = static_cast<uint16_t>(RegisterAddressV1::GetSn);
constexpr uint16_t kGetFwVersion = static_cast<uint16_t>(RegisterAddressV1::GetFwVersion);
constexpr uint16_t kSlaveId = static_cast<uint16_t>(RegisterAddressV1::SlaveId);
constexpr uint16_t kBaudrate = static_cast<uint16_t>(RegisterAddressV1::Baudrate);
constexpr uint16_t kBaudrateCan = static_cast<uint16_t>(RegisterAddressV2::BaudrateCAN);
static_assert(kSkuType == static_cast<uint16_t>(RegisterAddressV2::SkuType));
static_assert(kGetSn == static_cast<uint16_t>(RegisterAddressV2::GetSn));
static_assert(kGetFwVersion == static_cast<uint16_t>(RegisterAddressV2::GetFwVersion));
static_assert(kBaudrate == static_cast<uint16_t>(RegisterAddressV2::Baudrate));
static_assert(kSlaveId == static_cast<uint16_t>(RegisterAddressV2::SlaveId));

asio::awaitable<Result<DeviceInfo>> device_info_body(ModbusCtx& bus, uint8_t slave) {
    WV_DEBUG(kApiTarget, "slave[{}] get_device_info...", slave);
    auto sku_reg = co_await bus.read_holding_register(slave, kSkuType);
    if (!sku_reg) co_return std::unexpected(sku_reg.error());
    WV_DEBUG(kApiTarget, "sku: {}", *sku_reg);
    auto sku = enum_from_low_byte<SkuType>(*sku_reg);
    if (!sku) co_return std::unexpected(sku.error());
    auto sn = co_await bus.read_input_registers_as_string(slave, kGetSn, 10);
    if (!sn) co_return std::unexpected(sn.error());
    WV_DEBUG(kApiTarget, "SN: {}", *sn);
    if (sn->empty()) co_return op_error("SN is empty");
    auto fw = co_await bus.read_input_registers_as_string(slave, kGetFwVersion, 10);
    if (!fw) co_return std::unexpected(fw.error());
    WV_DEBUG(kApiTarget, "Firmware version: {}", *fw);
    if (fw->empty()) co_return op_error("Firmware version is empty");
    DeviceInfo info{*sku, std::move(*sn), std::move(*fw)};
    WV_DEBUG(kApiTarget, "DeviceInfo: {}", info.serialize());
    co_return info;
}

template <class E>
asio::awaitable<Result<E>> enum_register(ModbusCtx& bus, uint8_t slave, uint16_t address) {
    auto reg = co_await bus.read_holding_register(slave, address);
    if (!reg) co_return std::unexpected(reg.error());
    co_return enum_from_low_byte<E>(*reg);
}

asio::awaitable<Result<SerialPortCfg>> serialport_cfg_body(ModbusCtx& bus, uint8_t slave) {
    WV_TRACE(kApiTarget, "slave[{}] get_serialport_cfg", slave);
    auto baud = co_await bus.read_holding_register(slave, kBaudrate);
    if (!baud) co_return std::unexpected(baud.error());
    auto id = co_await bus.read_holding_register(slave, kSlaveId);
    if (!id) co_return std::unexpected(id.error());
    auto b = enum_from_low_byte<Baudrate>(*baud);
    if (!b) co_return std::unexpected(b.error());
    co_return SerialPortCfg{static_cast<uint8_t>(*id & 0xFF), *b};
}
}  // namespace

asio::awaitable<Result<DeviceInfo>> get_device_info(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto r = co_await device_info_body(*bus, slave_id);
    co_return report(std::move(r), "Error getting device info: ");
}

asio::awaitable<Result<std::string>> get_device_sn(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto r = co_await bus->read_input_registers_as_string(slave_id, kGetSn, 10);
    co_return report(std::move(r), "Error getting device sn: ");
}

asio::awaitable<Result<std::string>> get_device_fw_version(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto r = co_await bus->read_input_registers_as_string(slave_id, kGetFwVersion, 10);
    co_return report(std::move(r), "Error getting device fw version: ");
}

asio::awaitable<Result<SkuType>> get_sku_type(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto r = co_await enum_register<SkuType>(*bus, slave_id, kSkuType);
    co_return report(std::move(r), "Error getting sku type: ");
}

asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto r = co_await serialport_cfg_body(*bus, slave_id);
    co_return report(std::move(r), "Error getting serialport cfg: ");
}

asio::awaitable<Result<Baudrate>> get_serialport_baudrate(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "get_serial_port_baudrate");
    auto r = co_await enum_register<Baudrate>(*bus, slave_id, kBaudrate);
    co_return report(std::move(r), "Error getting serialport baudrate: ");
}

asio::awaitable<Result<BaudrateCAN>> get_canfd_baudrate(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    auto r = co_await enum_register<BaudrateCAN>(*bus, slave_id, kBaudrateCan);
    co_return report(std::move(r), "Error getting canfd baudrate: ");
}

}  // namespace wv::zelto::api
