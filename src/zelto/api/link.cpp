#include "zelto/api/link.hpp"

#include "utils/enum_table.hpp"
#include "zelto/api/encoding.hpp"
#include "zelto/api/ops_common.hpp"
#include "zelto/config.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {
namespace {
constexpr uint16_t kSlaveIdReg = reg(RegisterAddressV1::SlaveId);
constexpr uint16_t kBaudrateReg = reg(RegisterAddressV1::Baudrate);
constexpr uint16_t kReboot = reg(RegisterAddressV1::SetReboot);
static_assert(kSlaveIdReg == reg(RegisterAddressV2::SlaveId) && kBaudrateReg == reg(RegisterAddressV2::Baudrate) &&
              kReboot == reg(RegisterAddressV2::SetReboot));
constexpr uint16_t kResetGesture = reg(RegisterAddressV2::ResetGesture);
constexpr uint16_t kResetSettings = reg(RegisterAddressV2::ResetSettings);
constexpr uint16_t kLockCurrent = reg(RegisterAddressV2::ThumbAuxLockCurrent);
constexpr uint16_t kUnitMode = reg(RegisterAddressV2::UnitMode);
constexpr uint16_t kProtectCurrent = reg(RegisterAddressV2::ThumbFlexCurrent);

asio::awaitable<Status> settings_then_reboot(ModbusCtx& bus, uint8_t slave, uint16_t address, uint16_t value) {
    auto w = co_await bus.write_single_register(slave, address, value);
    if (!w) co_return w;  // nothing was changed: no restart
    auto task1 = send_reboot(bus, slave);
    auto task1_r = co_await std::move(task1);
    co_return task1_r;
}

// One register per finger, read at block_first - 1 + f.
asio::awaitable<Result<uint16_t>> read_finger_register(SharedModbusCtx ctx, uint8_t slave, uint16_t block_first,
                                                       std::string debug_line, const char* sentence) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "{}", debug_line);
    auto r = co_await bus->read_holding_register(slave, block_first);
    co_return report(std::move(r), sentence);
}

// A limit write: [finger index, value] at the pair's first register.
asio::awaitable<Status> write_limit_pair(SharedModbusCtx ctx, uint8_t slave, uint16_t pair_first, FingerId finger,
                                         uint16_t value, const char* name, const char* value_name,
                                         const char* sentence) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "{}: {}, {}: {}", name, finger, value_name, value);
    auto regs = single_block(finger, {value});
    auto task2 = bus->write_multiple_registers(slave, pair_first, std::move(regs));
    auto r = co_await std::move(task2);
    co_return report(std::move(r), sentence);
}

asio::awaitable<Status> write_reset(SharedModbusCtx ctx, uint8_t slave, uint16_t address, const char* sentence) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    auto r = co_await bus->write_single_register(slave, address, kResetConfirmation);
    co_return report(std::move(r), sentence);
}
}  // namespace

asio::awaitable<Status> send_reboot(ModbusCtx& bus, uint8_t slave_id) {
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    WV_WARN(kApiTarget, "send reboot command");
    co_return co_await bus.write_single_register(slave_id, kReboot, 1);
}

asio::awaitable<Status> set_slave_id(SharedModbusCtx ctx, uint8_t slave_id, uint8_t new_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    if (auto ok = check_new_slave_id(new_id); !ok)
        co_return report(std::move(ok), "Error setting serialport device id: ");
    WV_WARN(kApiTarget, "set_slave_id: {}", new_id);
    auto task3 = settings_then_reboot(*bus, slave_id, kSlaveIdReg, new_id);
    auto r = co_await std::move(task3);
    co_return report(std::move(r), "Error setting serialport device id: ");
}

asio::awaitable<Status> set_serialport_baudrate(SharedModbusCtx ctx, uint8_t slave_id, Baudrate baudrate) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    WV_WARN(kApiTarget, "set_serialport_baudrate: {}", baudrate);
    auto task4 = settings_then_reboot(*bus, slave_id, kBaudrateReg, enum_value(baudrate));
    auto r = co_await std::move(task4);
    co_return report(std::move(r), "Error setting serialport baudrate: ");
}

asio::awaitable<Status> reboot(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    auto task5 = send_reboot(*bus, slave_id);
    auto r = co_await std::move(task5);
    co_return report(std::move(r), "Error rebooting: ");
}

asio::awaitable<Status> set_finger_unit_mode(SharedModbusCtx ctx, uint8_t slave_id, FingerUnitMode mode) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "set_finger_unit_mode: {}", mode);
    auto r = co_await bus->write_single_register(slave_id, kUnitMode, enum_value(mode));
    co_return report(std::move(r), "Error setting finger unit mode: ");
}

asio::awaitable<Result<FingerUnitMode>> get_finger_unit_mode(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    auto word = co_await bus->read_holding_register(slave_id, kUnitMode);
    if (!word)
        co_return report(Result<FingerUnitMode>(std::unexpected(word.error())), "Error getting finger unit mode: ");
    auto mode = enum_from_low_byte<FingerUnitMode>(*word);
    if (!mode) co_return std::unexpected(mode.error());
    WV_DEBUG(kApiTarget, "get_finger_unit_mode: {}", *mode);
    co_return *mode;
}

asio::awaitable<Status> set_thumb_aux_lock_current(SharedModbusCtx ctx, uint8_t slave_id, uint16_t lock_current) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "set_thumb_aux_lock_current, addr: {}, lock_current: {}", kLockCurrent, lock_current);
    auto r = co_await bus->write_single_register(slave_id, kLockCurrent, lock_current);
    co_return report(std::move(r), "Error setting thumb aux lock current: ");
}

asio::awaitable<Result<uint16_t>> get_thumb_aux_lock_current(SharedModbusCtx ctx, uint8_t slave_id) {
    auto line = fmt::format("get_thumb_aux_lock_current, addr: {}", kLockCurrent);
    auto task6 = read_finger_register(std::move(ctx), slave_id, kLockCurrent, std::move(line),
                                            "Error getting thumb aux lock current: ");
    auto task6_r = co_await std::move(task6);
    co_return task6_r;
}

asio::awaitable<Status> set_finger_protect_current(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                                   uint16_t current) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    const uint16_t addr = finger_register(kProtectCurrent, finger_id);
    WV_DEBUG(kApiTarget, "set_finger_protect_current, finger: {}, addr: {}, protected_current: {}", finger_id, addr,
             current);
    auto r = co_await bus->write_single_register(slave_id, addr, current);
    co_return report(std::move(r), "Error setting finger protected current: ");
}

asio::awaitable<Result<uint16_t>> get_finger_protect_current(SharedModbusCtx ctx, uint8_t slave_id,
                                                             FingerId finger_id) {
    const uint16_t addr = finger_register(kProtectCurrent, finger_id);
    auto line = fmt::format("get_finger_protect_current: {}, addr: {}", finger_id, addr);
    auto task7 = read_finger_register(std::move(ctx), slave_id, addr, std::move(line),
                                            "Error getting finger protected current: ");
    auto task7_r = co_await std::move(task7);
    co_return task7_r;
}

asio::awaitable<Result<uint16_t>> get_finger_min_position(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id) {
    const uint16_t addr = finger_register(reg(RegisterAddressV2::FingerMinPositionRead), finger_id);
    auto line = fmt::format("get_finger_min_position: {}", finger_id);
    auto task8 = read_finger_register(std::move(ctx), slave_id, addr, std::move(line),
                                            "Error getting finger min position: ");
    auto task8_r = co_await std::move(task8);
    co_return task8_r;
}

asio::awaitable<Result<uint16_t>> get_finger_max_position(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id) {
    const uint16_t addr = finger_register(reg(RegisterAddressV2::FingerMaxPositionRead), finger_id);
    auto line = fmt::format("get_finger_max_position: {}", finger_id);
    auto task9 = read_finger_register(std::move(ctx), slave_id, addr, std::move(line),
                                            "Error getting finger max position: ");
    auto task9_r = co_await std::move(task9);
    co_return task9_r;
}

asio::awaitable<Result<uint16_t>> get_finger_max_speed(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id) {
    const uint16_t addr = finger_register(reg(RegisterAddressV2::FingerMaxSpeedRead), finger_id);
    auto line = fmt::format("get_finger_max_speed: {}", finger_id);
    auto task10 = read_finger_register(std::move(ctx), slave_id, addr, std::move(line),
                                            "Error getting finger max speed: ");
    auto task10_r = co_await std::move(task10);
    co_return task10_r;
}

asio::awaitable<Result<uint16_t>> get_finger_max_current(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id) {
    const uint16_t addr = finger_register(reg(RegisterAddressV2::FingerMaxCurrentRead), finger_id);
    auto line = fmt::format("get_finger_max_current: {}", finger_id);
    auto task11 = read_finger_register(std::move(ctx), slave_id, addr, std::move(line),
                                            "Error getting finger max current: ");
    auto task11_r = co_await std::move(task11);
    co_return task11_r;
}

asio::awaitable<Status> set_finger_min_position(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                                uint16_t position) {
    auto task12 = write_limit_pair(std::move(ctx), slave_id, reg(RegisterAddressV2::FingerMinPosition), finger_id,
                                        position, "set_finger_min_position", "position",
                                        "Error setting finger min position: ");
    auto task12_r = co_await std::move(task12);
    co_return task12_r;
}

asio::awaitable<Status> set_finger_max_position(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                                uint16_t position) {
    auto task13 = write_limit_pair(std::move(ctx), slave_id, reg(RegisterAddressV2::FingerMaxPosition), finger_id,
                                        position, "set_finger_max_position", "position",
                                        "Error setting finger max position: ");
    auto task13_r = co_await std::move(task13);
    co_return task13_r;
}

asio::awaitable<Status> set_finger_max_speed(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                             uint16_t speed) {
    auto task14 = write_limit_pair(std::move(ctx), slave_id, reg(RegisterAddressV2::FingerMaxSpeed), finger_id,
                                        speed, "set_finger_max_speed", "speed", "Error setting finger max speed: ");
    auto task14_r = co_await std::move(task14);
    co_return task14_r;
}

asio::awaitable<Status> set_finger_max_current(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                               uint16_t current) {
    auto task15 = write_limit_pair(std::move(ctx), slave_id, reg(RegisterAddressV2::FingerMaxCurrent), finger_id,
                                        current, "set_finger_max_current", "current",
                                        "Error setting finger max current: ");
    auto task15_r = co_await std::move(task15);
    co_return task15_r;
}

asio::awaitable<Status> reset_default_gesture(SharedModbusCtx ctx, uint8_t slave_id) {
    auto task16 = write_reset(std::move(ctx), slave_id, kResetGesture, "Error resetting default gesture: ");
    auto task16_r = co_await std::move(task16);
    co_return task16_r;
}

asio::awaitable<Status> reset_default_settings(SharedModbusCtx ctx, uint8_t slave_id) {
    auto task17 = write_reset(std::move(ctx), slave_id, kResetSettings, "Error resetting default settings: ");
    auto task17_r = co_await std::move(task17);
    co_return task17_r;
}

}  // namespace wv::zelto::api
