/*
 * Holds the restart step and the two bodies that store a start-time setting and then restart the
 * hand; the V1 register constants serve both firmware types, since the static_assert holds them
 * equal to the V2 addresses.
 */
#include "zelto/api/setup.hpp"

#include "zelto/config.hpp"

namespace wv::zelto::api {
namespace {
constexpr uint16_t kSlaveIdReg = reg(RegisterAddressV1::SlaveId);
constexpr uint16_t kBaudrateReg = reg(RegisterAddressV1::Baudrate);
constexpr uint16_t kReboot = reg(RegisterAddressV1::SetReboot);
static_assert(kSlaveIdReg == reg(RegisterAddressV2::SlaveId) && kBaudrateReg == reg(RegisterAddressV2::Baudrate) &&
              kReboot == reg(RegisterAddressV2::SetReboot));
}  // namespace

asio::awaitable<Status> send_reboot(ModbusCtx& bus, uint8_t slave_id) {
    // When the config check fails nothing is sent; called after a successful write, this leaves
    // the setting stored but the hand not restarted.
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    WV_WARN(kApiTarget, "send reboot command");
    co_return co_await bus.write_single_register(slave_id, kReboot, 1);
}

asio::awaitable<Status> slave_id_body(ModbusCtx& bus, uint8_t slave, uint8_t new_id) {
    // An id that check_new_slave_id rejects returns before any write, with that check's error.
    if (auto ok = check_new_slave_id(new_id); !ok) co_return ok;
    WV_WARN(kApiTarget, "set_slave_id: {}", new_id);
    auto written = co_await bus.write_single_register(slave, kSlaveIdReg, new_id);
    if (!written) co_return written;  // nothing was changed: no restart
    auto restart = send_reboot(bus, slave);
    co_return co_await std::move(restart);
}

asio::awaitable<Status> serialport_baudrate_body(ModbusCtx& bus, uint8_t slave, Baudrate baudrate) {
    WV_WARN(kApiTarget, "set_serialport_baudrate: {}", baudrate);
    auto written = co_await bus.write_single_register(slave, kBaudrateReg, enum_value(baudrate));
    if (!written) co_return written;  // nothing was changed: no restart
    auto restart = send_reboot(bus, slave);
    co_return co_await std::move(restart);
}

}  // namespace wv::zelto::api
