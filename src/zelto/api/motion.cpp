/*
 * Runs the finger motion commands and motion reads as coroutines on a shared Modbus context. Each
 * public command locks the context, checks the firmware gate through ZeltoConfig, chooses the V1
 * or V2 register road from global_config, and sends one write or one read. The bus result then
 * goes through report with a command-specific sentence. Gate failures and argument-packing
 * failures return before report. Helpers that take ModbusCtx& run inside a lock their caller
 * already holds, while read_block takes the shared handle and locks for itself.
 */
#include "zelto/api/motion.hpp"

#include <fmt/ranges.h>

#include "utils/enum_table.hpp"
#include "zelto/api/encoding.hpp"
#include "zelto/api/ops_common.hpp"
#include "zelto/config.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {
namespace {
using V1 = RegisterAddressV1;
using V2 = RegisterAddressV2;

// The reads use these V1 addresses on every firmware type; the assert ties the position and
// motor-state ones to their V2 twins.
constexpr uint16_t kNowPosition = reg(V1::GetNowPosition);
constexpr uint16_t kNowSpeed = reg(V1::GetNowSpeed);
constexpr uint16_t kNowCurrent = reg(V1::GetNowCurrent);
constexpr uint16_t kMotorState = reg(V1::GetMotorState);
static_assert(kNowPosition == reg(V2::GetNowPosition) && kMotorState == reg(V2::GetMotorState));

// Which road a command takes. Positions: V2 road on V2Basic only. Speeds and currents: V1 road
// on V1 firmware, V2 road otherwise (currents have no gate, so RS485Protobuf lands there too).
bool v2_positions() { return global_config().fw_type == ZeltoFirmwareType::V2Basic; }
// Both road choices read global_config on every call, so a change of firmware type applies from
// the next command.
bool v1_drive() { return is_v1(global_config().fw_type); }

// Locks, checks the Modbus gate, then reads one register per finger in FingerId order, so a full
// reply holds kFingerCount values.
asio::awaitable<Result<std::vector<uint16_t>>> read_block(SharedModbusCtx ctx, uint8_t slave, uint16_t address,
                                                          const char* sentence) {
    // The guard is held until the coroutine returns, so the gate check and the read cannot
    // interleave with another command on this context.
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto r = co_await bus->read_input_registers(slave, address, static_cast<uint16_t>(kFingerCount));
    co_return report(std::move(r), sentence);
}

asio::awaitable<Result<std::vector<int16_t>>> read_signed_block(SharedModbusCtx ctx, uint8_t slave,
                                                                uint16_t address, const char* sentence) {
    // ctx is handed on, so read_block takes the lock and reports any failure under sentence. The
    // error here is passed on without going through report again.
    auto task1 = read_block(std::move(ctx), slave, address, sentence);
    auto r = co_await std::move(task1);
    if (!r) co_return std::unexpected(r.error());
    // Reinterprets each register as two's complement, e.g. 0xFFFF becomes -1 and 0x0005 stays 5.
    co_return signed_from_registers(*r);
}

// Writes a list from the first register of its six-register block; a list that is empty or
// longer than the block would write nothing or run into the neighbouring registers.
asio::awaitable<Status> write_block(ModbusCtx& bus, uint8_t slave, uint16_t address, std::vector<uint16_t> values,
                                    const char* name) {
    // The length check runs before any bus traffic and names the list in its error.
    if (auto ok = check_block_length(values.size(), kFingerCount, name); !ok) co_return ok;
    auto task2 = bus.write_multiple_registers(slave, address, std::move(values));
    auto task2_r = co_await std::move(task2);
    co_return task2_r;
}

asio::awaitable<Status> pairs_body(ModbusCtx& bus, uint8_t slave, uint16_t address, std::vector<uint16_t> positions,
                                   std::vector<uint16_t> second, const char* second_name) {
    WV_DEBUG(kApiTarget, "set_finger_positions: {}, {}: {}", positions, second_name, second);
    // interleave_pairs builds one register list from both lists. It gets second_name so its error
    // can name the second list, and on failure nothing is written.
    auto regs = interleave_pairs(positions, second, second_name);
    if (!regs) co_return std::unexpected(regs.error());
    auto task3 = bus.write_multiple_registers(slave, address, std::move(*regs));
    auto task3_r = co_await std::move(task3);
    co_return task3_r;
}
}  // namespace

asio::awaitable<Status> write_finger_position_millis(ModbusCtx& bus, uint8_t slave_id, FingerId finger_id,
                                                     uint16_t position, uint16_t milliseconds) {
    // The V2 gate sits here rather than in the callers. Both set_finger_position's V2Basic branch
    // and set_finger_position_with_millis pass through it while holding their lock.
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}, milliseconds: {}ms", finger_id, position,
             milliseconds);
    auto regs = single_block(finger_id, {position, milliseconds});
    auto task4 = bus.write_multiple_registers(slave_id, reg(V2::PositionAndTimeSingle), std::move(regs));
    auto task4_r = co_await std::move(task4);
    co_return task4_r;
}

asio::awaitable<Status> set_finger_position(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                            uint16_t position) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}", finger_id, position);
    Status r;
    if (v2_positions()) {
        // With no duration from the caller, the V2 road moves the finger over 1000 ms.
        auto task5 = write_finger_position_millis(*bus, slave_id, finger_id, position, 1000);
        r = co_await std::move(task5);
    } else {
        // finger_register offsets the V1 position block by the finger, so one single-register
        // write moves just that finger.
        auto task6 = bus->write_single_register(slave_id, finger_register(reg(V1::Position), finger_id), position);
        r = co_await std::move(task6);
    }
    // Both roads fill the same Status and share one report, so the error text does not tell which
    // road was taken.
    co_return report(std::move(r), "Error setting finger position: ");
}

asio::awaitable<Status> set_finger_position_with_millis(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                                        uint16_t position, uint16_t milliseconds) {
    auto bus = co_await ctx.lock();
    // No gate check here: write_finger_position_millis does it after the lock is taken.
    auto task7 = write_finger_position_millis(*bus, slave_id, finger_id, position, milliseconds);
    auto r = co_await std::move(task7);
    co_return report(std::move(r), "Error setting finger position_with_millis: ");
}

asio::awaitable<Status> set_finger_position_with_speed(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                                       uint16_t position, uint16_t speed) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}, speed: {}", finger_id, position, speed);
    // speed is unsigned here and written as is, unlike set_finger_speed, which takes int16_t and
    // converts it with to_register.
    auto regs = single_block(finger_id, {position, speed});
    auto task8 = bus->write_multiple_registers(slave_id, reg(V2::PositionAndSpeedSingle), std::move(regs));
    auto r = co_await std::move(task8);
    co_return report(std::move(r), "Error setting finger position_with_speed: ");
}

asio::awaitable<Status> set_finger_positions(SharedModbusCtx ctx, uint8_t slave_id, std::vector<uint16_t> positions) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    Status r;
    if (v2_positions()) {
        // A packing failure returns its own error directly, without the report sentence.
        auto packed = pack_positions_v2(positions);
        if (!packed) co_return std::unexpected(packed.error());
        WV_INFO(kApiTarget, "set_finger_positions, reg_values: {}", *packed);
        // The packed values are copied into the vector that write_multiple_registers takes.
        std::vector<uint16_t> regs(packed->begin(), packed->end());
        auto task9 = bus->write_multiple_registers(slave_id, reg(V2::PositionByPercent), std::move(regs));
        r = co_await std::move(task9);
    } else {
        WV_DEBUG(kApiTarget, "set_finger_positions: {}", positions);
        // The other firmware types write the caller's list unchanged from V1::Position after the
        // block-length check.
        auto task10 = write_block(*bus, slave_id, reg(V1::Position), std::move(positions), "positions");
        r = co_await std::move(task10);
    }
    co_return report(std::move(r), "Error setting finger positions: ");
}

asio::awaitable<Status> set_finger_positions_and_durations(SharedModbusCtx ctx, uint8_t slave_id,
                                                           std::vector<uint16_t> positions,
                                                           std::vector<uint16_t> durations) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    // pairs_body runs on the already-locked bus; the ModbusV2 check above refuses V1 firmware
    // before any list work.
    auto task11 = pairs_body(*bus, slave_id, reg(V2::PositionAndTime), std::move(positions), std::move(durations),
                                 "durations");
    auto r = co_await std::move(task11);
    co_return report(std::move(r), "Error setting finger positions and durations: ");
}

asio::awaitable<Status> set_finger_positions_and_speeds(SharedModbusCtx ctx, uint8_t slave_id,
                                                        std::vector<uint16_t> positions, std::vector<uint16_t> speeds) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    // Same path as the durations command, with speeds as the second list and the PositionAndSpeed
    // block as the target.
    auto task12 = pairs_body(*bus, slave_id, reg(V2::PositionAndSpeed), std::move(positions), std::move(speeds),
                                 "speeds");
    auto r = co_await std::move(task12);
    co_return report(std::move(r), "Error setting finger positions and speeds: ");
}

asio::awaitable<Status> set_finger_speed(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id, int16_t speed) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "set_finger_speed, finger: {}, speed: {}", finger_id, speed);
    Status r;
    // V1 firmware gives each finger its own speed register; other firmware writes a single-finger
    // block to V2::SpeedSingle.
    if (v1_drive()) {
        auto task13 = bus->write_single_register(slave_id, finger_register(reg(V1::Speed), finger_id),
                                                to_register(speed));
        r = co_await std::move(task13);
    } else {
        auto regs = single_block(finger_id, {to_register(speed)});
        auto task14 = bus->write_multiple_registers(slave_id, reg(V2::SpeedSingle), std::move(regs));
        r = co_await std::move(task14);
    }
    co_return report(std::move(r), "Error setting finger speed: ");
}

asio::awaitable<Status> set_finger_speeds(SharedModbusCtx ctx, uint8_t slave_id, std::vector<int16_t> speeds) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "set_finger_speeds: {}", speeds);
    // The address is chosen once; the list layout, one value per finger, is the same on both
    // roads.
    const uint16_t address = v1_drive() ? reg(V1::Speed) : reg(V2::Speed);
    auto regs = to_registers(speeds);
    auto task15 = write_block(*bus, slave_id, address, std::move(regs), "speeds");
    auto r = co_await std::move(task15);
    co_return report(std::move(r), "Error setting finger speeds: ");
}

asio::awaitable<Status> set_finger_current(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id,
                                           int16_t current) {
    auto bus = co_await ctx.lock();
    // Unlike set_finger_speed, there is no gate check before the bus write.
    WV_DEBUG(kApiTarget, "set_finger_current: {}, current: {}", finger_id, current);
    Status r;
    if (v1_drive()) {
        auto task16 = bus->write_single_register(slave_id, finger_register(reg(V1::Current), finger_id),
                                                to_register(current));
        r = co_await std::move(task16);
    } else {
        auto regs = single_block(finger_id, {to_register(current)});
        auto task17 = bus->write_multiple_registers(slave_id, reg(V2::CurrentSingle), std::move(regs));
        r = co_await std::move(task17);
    }
    co_return report(std::move(r), "Error setting finger current: ");
}

asio::awaitable<Status> set_finger_currents(SharedModbusCtx ctx, uint8_t slave_id, std::vector<int16_t> currents) {
    auto bus = co_await ctx.lock();
    WV_DEBUG(kApiTarget, "set_finger_currents: {}", currents);
    // Also ungated; the address follows v1_drive exactly as in set_finger_speeds.
    const uint16_t address = v1_drive() ? reg(V1::Current) : reg(V2::Current);
    auto regs = to_registers(currents);
    auto task18 = write_block(*bus, slave_id, address, std::move(regs), "currents");
    auto r = co_await std::move(task18);
    co_return report(std::move(r), "Error setting finger currents: ");
}

asio::awaitable<Status> set_finger_pwm(SharedModbusCtx ctx, uint8_t slave_id, FingerId finger_id, int16_t pwm) {
    auto bus = co_await ctx.lock();
    // PWM exists only on the V2 road, so V1 firmware is refused before any write.
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "set_finger_pwm: {}, pwm: {}", finger_id, pwm);
    auto regs = single_block(finger_id, {to_register(pwm)});
    auto task19 = bus->write_multiple_registers(slave_id, reg(V2::PwmSingle), std::move(regs));
    auto r = co_await std::move(task19);
    co_return report(std::move(r), "Error setting finger pwm: ");
}

asio::awaitable<Status> set_finger_pwms(SharedModbusCtx ctx, uint8_t slave_id, std::vector<int16_t> pwms) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v2(); !g) co_return std::unexpected(g.error());
    WV_DEBUG(kApiTarget, "set_finger_pwms: {}", pwms);
    auto regs = to_registers(pwms);
    auto task20 = write_block(*bus, slave_id, reg(V2::Pwm), std::move(regs), "pwms");
    auto r = co_await std::move(task20);
    co_return report(std::move(r), "Error setting finger pwms: ");
}

asio::awaitable<Result<std::vector<uint16_t>>> get_finger_positions(SharedModbusCtx ctx, uint8_t slave_id) {
    // Positions are returned as the raw unsigned registers.
    auto task21 = read_block(std::move(ctx), slave_id, kNowPosition, "Error getting finger positions: ");
    auto task21_r = co_await std::move(task21);
    co_return task21_r;
}

asio::awaitable<Result<std::vector<int16_t>>> get_finger_speeds(SharedModbusCtx ctx, uint8_t slave_id) {
    // Speeds can be negative, so they go through the signed read.
    auto task22 = read_signed_block(std::move(ctx), slave_id, kNowSpeed, "Error getting finger speeds: ");
    auto task22_r = co_await std::move(task22);
    co_return task22_r;
}

asio::awaitable<Result<std::vector<int16_t>>> get_finger_currents(SharedModbusCtx ctx, uint8_t slave_id) {
    auto task23 = read_signed_block(std::move(ctx), slave_id, kNowCurrent, "Error getting finger currents: ");
    auto task23_r = co_await std::move(task23);
    co_return task23_r;
}

asio::awaitable<Result<std::vector<uint16_t>>> get_motor_state(SharedModbusCtx ctx, uint8_t slave_id) {
    // Motor states are returned as raw words, one per finger.
    auto task24 = read_block(std::move(ctx), slave_id, kMotorState, "Error getting motor state: ");
    auto task24_r = co_await std::move(task24);
    co_return task24_r;
}

asio::awaitable<Result<MotorStatusData>> get_motor_status(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    // One read of kMotorStatusRegisters registers from the position block fetches positions,
    // speeds, currents and states in a single round trip, instead of four separate block reads.
    auto regs = co_await bus->read_input_registers(slave_id, kNowPosition, static_cast<uint16_t>(kMotorStatusRegisters));
    // Starts as an error only so it has a value; each branch below overwrites it.
    Result<MotorStatusData> r = std::unexpected(Error{});
    if (!regs) {
        r = std::unexpected(regs.error());
    } else {
        WV_TRACE(kApiTarget, "get_motor_status, values: {}", *regs);
        // decode_motor_status splits the registers into the four per-finger lists. Its failure is
        // reported under the same sentence as a bus failure.
        auto block = decode_motor_status(*regs);
        if (!block)
            r = std::unexpected(block.error());
        else
            r = MotorStatusData{std::move(block->positions), std::move(block->speeds), std::move(block->currents),
                                std::move(block->states)};
    }
    co_return report(std::move(r), "Error getting finger status: ");
}

}  // namespace wv::zelto::api
