/*
 * Implements the restart command and the link setters that restart the hand after writing. Each
 * setter writes one holding register. Only if that write succeeded does it send the restart write
 * on the same locked context. The static_assert lets the V1 addresses serve both register maps.
 */
#include "zelto/api/link.hpp"

#include "zelto/config.hpp"

namespace wv::zelto::api {
namespace {
constexpr uint16_t kSlaveIdReg = reg(RegisterAddressV1::SlaveId);
constexpr uint16_t kBaudrateReg = reg(RegisterAddressV1::Baudrate);
constexpr uint16_t kReboot = reg(RegisterAddressV1::SetReboot);
static_assert(kSlaveIdReg == reg(RegisterAddressV2::SlaveId) && kBaudrateReg == reg(RegisterAddressV2::Baudrate) &&
              kReboot == reg(RegisterAddressV2::SetReboot));

asio::awaitable<Status> setting_then_reboot(ModbusCtx& bus, uint8_t slave, uint16_t address, uint16_t value) {
    auto w = co_await bus.write_single_register(slave, address, value);
    if (!w) co_return w;  // nothing was changed: no restart
    // The restart's own Modbus gate check, and its error if any, become the setter's result.
    auto restart = send_reboot(bus, slave);
    co_return co_await std::move(restart);
}
}  // namespace

asio::awaitable<Status> send_reboot(ModbusCtx& bus, uint8_t slave_id) {
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    WV_WARN(kApiTarget, "send reboot command");
    co_return co_await bus.write_single_register(slave_id, kReboot, 1);
}

asio::awaitable<Status> slave_id_body(ModbusCtx& bus, uint8_t slave, uint8_t new_id) {
    // An id refused by check_new_slave_id returns before any bus traffic.
    if (auto ok = check_new_slave_id(new_id); !ok) co_return ok;
    WV_WARN(kApiTarget, "set_slave_id: {}", new_id);
    auto write = setting_then_reboot(bus, slave, kSlaveIdReg, new_id);
    co_return co_await std::move(write);
}

asio::awaitable<Status> serialport_baudrate_body(ModbusCtx& bus, uint8_t slave, Baudrate baudrate) {
    WV_WARN(kApiTarget, "set_serialport_baudrate: {}", baudrate);
    // enum_value writes the Baudrate's numeric code as the register value.
    auto write = setting_then_reboot(bus, slave, kBaudrateReg, enum_value(baudrate));
    co_return co_await std::move(write);
}

}  // namespace wv::zelto::api
