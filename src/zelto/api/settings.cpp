#include "zelto/api/settings.hpp"

#include "utils/enum_table.hpp"
#include "zelto/api/encoding.hpp"
#include "zelto/api/link.hpp"
#include "zelto/api/ops_common.hpp"
#include "zelto/config.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {
namespace {
using wv::modbus::ModbusCtx;

constexpr uint16_t kLedSwitch = reg(RegisterAddressV2::LEDSwitch);
constexpr uint16_t kBuzzerSwitch = reg(RegisterAddressV2::BuzzerSwitch);
constexpr uint16_t kVibrationSwitch = reg(RegisterAddressV2::VibrationSwitch);
constexpr uint16_t kForce = reg(RegisterAddressV1::Force);
constexpr uint16_t kVoltage = reg(RegisterAddressV1::GetVoltage);
constexpr uint16_t kButton = reg(RegisterAddressV1::GetButtonStatus);
static_assert(kButton == reg(RegisterAddressV2::GetButtonStatus));

ZeltoFirmwareType firmware() { return global_config().fw_type; }

// The three V2 switches share one shape.
asio::awaitable<Result<bool>> get_v2_switch(SharedModbusCtx ctx, uint8_t slave, uint16_t address, const char* name,
                                            const char* sentence) {
    auto bus = co_await ctx.lock();
    if (!soft_gate(ZeltoConfig::is_modbus_v2(),
                   fmt::format("{}: deprecated for current firmware, return false", name)))
        co_return false;
    auto r = co_await bus->read_holding_register_bool(slave, address);
    if (r) WV_DEBUG(kApiTarget, "{}: {}", name, *r);
    co_return report(std::move(r), sentence);
}

asio::awaitable<Status> set_v2_switch(SharedModbusCtx ctx, uint8_t slave, uint16_t address, bool enabled,
                                      const char* name, const char* sentence) {
    auto bus = co_await ctx.lock();
    if (!soft_gate(ZeltoConfig::is_modbus_v2(), fmt::format("{}: deprecated for current firmware", name)))
        co_return Status{};
    auto r = co_await bus->write_single_register(slave, address, switch_word(enabled));
    co_return report(std::move(r), sentence);
}

asio::awaitable<Result<LedInfo>> led_info_body(ModbusCtx& bus, uint8_t slave) {
    auto task1 = bus.read_holding_register(slave, led_register(firmware()));
    auto word = co_await std::move(task1);
    if (!word) co_return report(Result<LedInfo>(std::unexpected(word.error())), "Error getting led info: ");
    const unsigned color = *word & 0xFFu, mode = *word >> 8;
    WV_INFO(kApiTarget, "get_led_info color: {}, mode: {}", color, mode);
    auto led = decode_led_word(*word);
    if (!led) co_return std::unexpected(led.error());
    co_return LedInfo{led->color, led->mode};
}

asio::awaitable<Status> auto_calibration_body(ModbusCtx& bus, uint8_t slave, bool enabled) {
    auto task2 = bus.write_single_register(slave, turbo_registers(firmware()).auto_calibration,
                                                switch_word(enabled));
    auto w = co_await std::move(task2);
    if (!w) co_return w;
    auto task3 = send_reboot(bus, slave);
    auto task3_r = co_await std::move(task3);
    co_return task3_r;
}
}  // namespace

asio::awaitable<Result<bool>> get_led_enabled(SharedModbusCtx ctx, uint8_t slave_id) {
    auto task4 = get_v2_switch(std::move(ctx), slave_id, kLedSwitch, "get_led_enabled",
                                     "Error getting led enabled status: ");
    auto task4_r = co_await std::move(task4);
    co_return task4_r;
}
asio::awaitable<Status> set_led_enabled(SharedModbusCtx ctx, uint8_t slave_id, bool enabled) {
    auto task5 = set_v2_switch(std::move(ctx), slave_id, kLedSwitch, enabled, "set_led_enabled",
                                     "Error setting led enabled status: ");
    auto task5_r = co_await std::move(task5);
    co_return task5_r;
}
asio::awaitable<Result<bool>> get_buzzer_enabled(SharedModbusCtx ctx, uint8_t slave_id) {
    auto task6 = get_v2_switch(std::move(ctx), slave_id, kBuzzerSwitch, "get_buzzer_enabled",
                                     "Error getting buzzer enabled status: ");
    auto task6_r = co_await std::move(task6);
    co_return task6_r;
}
asio::awaitable<Status> set_buzzer_enabled(SharedModbusCtx ctx, uint8_t slave_id, bool enabled) {
    auto task7 = set_v2_switch(std::move(ctx), slave_id, kBuzzerSwitch, enabled, "set_buzzer_enabled",
                                     "Error setting buzzer enabled status: ");
    auto task7_r = co_await std::move(task7);
    co_return task7_r;
}
asio::awaitable<Result<bool>> get_vibration_enabled(SharedModbusCtx ctx, uint8_t slave_id) {
    auto task8 = get_v2_switch(std::move(ctx), slave_id, kVibrationSwitch, "get_vibration_enabled",
                                     "Error getting vibration enabled status: ");
    auto task8_r = co_await std::move(task8);
    co_return task8_r;
}
asio::awaitable<Status> set_vibration_enabled(SharedModbusCtx ctx, uint8_t slave_id, bool enabled) {
    auto task9 = set_v2_switch(std::move(ctx), slave_id, kVibrationSwitch, enabled, "set_vibration_enabled",
                                     "Error setting vibration enabled status: ");
    auto task9_r = co_await std::move(task9);
    co_return task9_r;
}

asio::awaitable<Result<LedInfo>> get_led_info(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto task10 = led_info_body(*bus, slave_id);
    auto task10_r = co_await std::move(task10);
    co_return task10_r;
}

asio::awaitable<Status> set_led_info(SharedModbusCtx ctx, uint8_t slave_id, LedInfo led_info) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto task11 = bus->write_single_register(slave_id, led_register(firmware()),
                                                 led_word(led_info.color, led_info.mode));
    auto r = co_await std::move(task11);
    co_return report(std::move(r), "Error setting led info: ");
}

asio::awaitable<Result<bool>> get_turbo_mode_enabled(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto task12 = bus->read_holding_register_bool(slave_id, turbo_registers(firmware()).turbo);
    auto r = co_await std::move(task12);
    co_return report(std::move(r), "Error getting turbo mode enabled: ");
}

asio::awaitable<Status> set_turbo_mode_enabled(SharedModbusCtx ctx, uint8_t slave_id, bool enabled) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto task13 = bus->write_single_register(slave_id, turbo_registers(firmware()).turbo, switch_word(enabled));
    auto r = co_await std::move(task13);
    co_return report(std::move(r), "Error setting turbo mode enabled: ");
}

asio::awaitable<Result<TurboConfig>> get_turbo_config(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto task14 = bus->read_holding_registers(slave_id, turbo_registers(firmware()).interval, 2);
    auto regs = co_await std::move(task14);
    Result<TurboConfig> r = std::unexpected(Error{});
    if (!regs) {
        r = std::unexpected(regs.error());
    } else if (auto pair = decode_turbo_pair(*regs); !pair) {
        r = std::unexpected(pair.error());
    } else {
        r = TurboConfig{pair->interval, pair->duration};
    }
    co_return report(std::move(r), "Error getting turbo config: ");
}

asio::awaitable<Status> set_turbo_config(SharedModbusCtx ctx, uint8_t slave_id, TurboConfig turbo_config) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    std::vector<uint16_t> regs{turbo_config.interval, turbo_config.duration};
    auto task15 = bus->write_multiple_registers(slave_id, turbo_registers(firmware()).interval, std::move(regs));
    auto r = co_await std::move(task15);
    co_return report(std::move(r), "Error setting turbo config: ");
}

asio::awaitable<Result<bool>> get_auto_calibration_enabled(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto task16 = bus->read_holding_register_bool(slave_id, turbo_registers(firmware()).auto_calibration);
    auto r = co_await std::move(task16);
    WV_DEBUG(kApiTarget, "get_auto_calibration_enabled: {}", outcome_text(r));
    co_return report(std::move(r), "Error getting auto calibration enabled: ");
}

asio::awaitable<Status> set_position_auto_calibration(SharedModbusCtx ctx, uint8_t slave_id, bool enabled) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto task17 = auto_calibration_body(*bus, slave_id, enabled);
    auto r = co_await std::move(task17);
    co_return report(std::move(r), "Error setting position auto calibration: ");
}

asio::awaitable<Status> calibrate_position(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto task18 = bus->write_single_register(slave_id, turbo_registers(firmware()).manual_calibration, 1);
    auto r = co_await std::move(task18);
    co_return report(std::move(r), "Error setting manual calibration: ");
}

asio::awaitable<Result<ForceLevel>> get_force_level(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (!soft_gate(ZeltoConfig::is_modbus_v1(), "get_force_level: deprecated for current firmware, return normal"))
        co_return ForceLevel::Normal;
    auto word = co_await bus->read_holding_register(slave_id, kForce);
    if (!word) co_return report(Result<ForceLevel>(std::unexpected(word.error())), "Error getting force level: ");
    co_return enum_from_low_byte<ForceLevel>(*word);
}

asio::awaitable<Status> set_force_level(SharedModbusCtx ctx, uint8_t slave_id, ForceLevel force_level) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v1(); !g) co_return std::unexpected(g.error());
    WV_INFO(kApiTarget, "set_force_level: {}", force_level);
    auto r = co_await bus->write_single_register(slave_id, kForce, enum_value(force_level));
    co_return report(std::move(r), "Error setting force level: ");
}

asio::awaitable<Result<uint16_t>> get_voltage(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (!soft_gate(ZeltoConfig::is_modbus_v1(), "get_voltage: deprecated for current firmware, return 0")) co_return 0;
    WV_DEBUG(kApiTarget, "get_voltage");
    auto r = co_await bus->read_input_register(slave_id, kVoltage);
    WV_DEBUG(kApiTarget, "get_voltage: {}", outcome_text(r));
    co_return report(std::move(r), "Error getting voltage level: ");
}

asio::awaitable<Result<ButtonPressEvent>> get_button_event(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto word = co_await bus->read_input_register(slave_id, kButton);
    if (!word)
        co_return report(Result<ButtonPressEvent>(std::unexpected(word.error())), "Error getting button event: ");
    auto state = enum_from_low_byte<PressState>(*word);
    if (!state) co_return std::unexpected(state.error());
    co_return ButtonPressEvent{0, 0, *state};
}

}  // namespace wv::zelto::api
