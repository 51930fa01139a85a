#include "zelto/api/touch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/convert.hpp"
#include "zelto/api/frame.hpp"
#include "zelto/api/ops_common.hpp"
#include "zelto/config.hpp"

namespace wv::zelto::api {
namespace {
using wv::modbus::ModbusCtx;

constexpr uint16_t kAllSensors = 0x1F;
constexpr size_t kFwTextRegisters = 10;

// Soft gate of every touch operation: only V1Touch hands have the sensors.
bool touch_gate(std::string_view warning) { return soft_gate(ZeltoConfig::is_v1_touch(), warning); }

asio::awaitable<Result<std::vector<TouchFingerItem>>> status_body(ModbusCtx& bus, uint8_t slave) {
    auto regs = co_await bus.read_input_registers(slave, kTouchStatusFirst, kTouchStatusCount);
    if (!regs) co_return std::unexpected(regs.error());
    if (regs->size() < kTouchStatusCount) co_return op_error("get_touch_sensor_status: invalid values length");
    auto items = decode_touch_status_block(*regs);
    co_return std::vector<TouchFingerItem>(items.begin(), items.end());
}

asio::awaitable<Result<TouchFingerItem>> single_body(ModbusCtx& bus, uint8_t slave, uint8_t index) {
    if (index >= kTouchSensors) co_return op_error("get_single_touch_sensor_status: invalid index");
    const uint16_t count = kTouchSectionCount[index];
    auto regs = co_await bus.read_input_registers(slave, kTouchSectionFirst[index], count);
    if (!regs) co_return std::unexpected(regs.error());
    if (regs->size() < count)
        co_return op_error(fmt::format("get_single_touch_sensor_status: invalid values length, {}", regs->size()));
    co_return decode_touch_section(*regs, index);
}

asio::awaitable<Result<TouchRawData>> raw_body(ModbusCtx& bus, uint8_t slave) {
    auto regs = co_await bus.read_input_registers(slave, kTouchRawFirst, kTouchRawCount);
    if (!regs) co_return std::unexpected(regs.error());
    if (regs->size() < kTouchRawCount) {
        WV_WARN(kApiTarget, "zelto_get_touch_sensor_raw_data: invalid values length, {}", regs->size());
        co_return op_error("invalid values length");
    }
    co_return decode_touch_raw_data(*regs);
}

asio::awaitable<Result<std::vector<std::string>>> fw_body(ModbusCtx& bus, uint8_t slave) {
    auto regs = co_await bus.read_input_registers(slave, kTouchFwFirst, kTouchFwCount);
    if (!regs) co_return std::unexpected(regs.error());
    std::vector<std::string> texts;
    std::span<const uint16_t> all(*regs);
    for (size_t at = 0; at < all.size(); at += kFwTextRegisters)
        texts.push_back(wv::utils::registers_to_string(all.subspan(at, std::min(kFwTextRegisters, all.size() - at))));
    WV_DEBUG(kApiTarget, "get_touch_sensor_fw_versions: {}", texts);
    co_return texts;
}

asio::awaitable<Result<uint16_t>> enabled_body(ModbusCtx& bus, uint8_t slave) {
    auto regs = co_await bus.read_holding_registers(slave, kTouchEnabledFirst, kTouchSensors);
    if (!regs) co_return std::unexpected(regs.error());
    WV_DEBUG(kApiTarget, "get_touch_sensor_enabled: {}", *regs);
    co_return touch_enabled_mask(*regs);
}

// Reset and calibrate: all five in one write, or one write per selected sensor, thumb first.
asio::awaitable<Status> per_sensor_command(ModbusCtx& bus, uint8_t slave, uint16_t first, uint8_t bits) {
    if (bits == kAllSensors) {
        auto write = bus.write_multiple_registers(slave, first, std::vector<uint16_t>(kTouchSensors, 1));
        auto written = co_await std::move(write);
        co_return written;
    }
    for (uint16_t i = 0; i < kTouchSensors; ++i) {
        if ((bits >> i & 1) == 0) continue;
        auto written = co_await bus.write_single_register(slave, static_cast<uint16_t>(first + i), 1);
        if (!written) co_return written;
    }
    co_return Status{};
}

// touch_sensor_reset and touch_sensor_calibrate: `command` names them in their log lines.
asio::awaitable<Status> per_sensor_operation(SharedModbusCtx ctx, uint8_t slave, uint8_t bits, uint16_t first,
                                             const char* command, const char* sentence) {
    auto bus = co_await ctx.lock();
    if (!touch_gate(fmt::format("touch_sensor_{}: deprecated for current firmware", command))) co_return Status{};
    WV_DEBUG(kApiTarget, "send touch sensor {} command, bits: {}", command, bits);
    auto r = co_await per_sensor_command(*bus, slave, first, bits);
    co_return report(std::move(r), sentence);
}

}  // namespace

uint32_t read_u32_registers(std::span<const uint16_t> values, uint16_t address, uint16_t base) {
    const size_t i = static_cast<size_t>(address - base);
    return static_cast<uint32_t>(values[i]) << 16 | values[i + 1];
}

TouchFingerItem decode_touch_section(std::span<const uint16_t> s, size_t sensor) {
    const uint16_t base = kTouchSectionFirst[sensor];
    auto at = [&](uint16_t k) { return static_cast<uint16_t>(base + k); };
    TouchFingerItem t;
    t.normal_force1 = s[0];
    t.tangential_force1 = s[1];
    t.tangential_direction1 = s[2];
    t.normal_force2 = s[3];
    t.tangential_force2 = s[4];
    t.tangential_direction2 = s[5];
    if (sensor == 0) {  // thumb: two force points, one proximity
        t.self_proximity1 = read_u32_registers(s, at(6), base);
        t.status = s[8];
    } else if (sensor == kTouchSensors - 1) {  // pinky: two force points, self and mutual proximity
        t.self_proximity1 = read_u32_registers(s, at(6), base);
        t.mutual_proximity = read_u32_registers(s, at(8), base);
        t.status = s[10];
    } else {  // index, middle, ring: three force points, three proximities
        t.normal_force3 = s[6];
        t.tangential_force3 = s[7];
        t.tangential_direction3 = s[8];
        t.self_proximity1 = read_u32_registers(s, at(9), base);
        t.self_proximity2 = read_u32_registers(s, at(11), base);
        t.mutual_proximity = read_u32_registers(s, at(13), base);
        t.status = s[15];
    }
    return t;
}

std::array<TouchFingerItem, kTouchSensors> decode_touch_status_block(std::span<const uint16_t> values) {
    std::array<TouchFingerItem, kTouchSensors> out;
    for (size_t i = 0; i < kTouchSensors; ++i) {
        const size_t offset = kTouchSectionFirst[i] - kTouchStatusFirst;
        out[i] = decode_touch_section(values.subspan(offset, kTouchSectionCount[i]), i);
    }
    return out;
}

TouchRawData decode_touch_raw_data(std::span<const uint16_t> r) {
    constexpr std::array<size_t, kTouchSensors> kCounts{7, 11, 11, 11, 7};
    TouchRawData raw;
    std::array<std::vector<uint32_t>*, kTouchSensors> lists{&raw.thumb, &raw.index, &raw.middle, &raw.ring,
                                                            &raw.pinky};
    size_t k = 0;
    for (size_t f = 0; f < kTouchSensors; ++f) {
        lists[f]->reserve(kCounts[f]);
        for (size_t n = 0; n < kCounts[f]; ++n, ++k)
            lists[f]->push_back(static_cast<uint32_t>(r[2 * k]) | static_cast<uint32_t>(r[2 * k + 1] & 0xFF) << 16);
    }
    return raw;
}

uint16_t touch_enabled_mask(std::span<const uint16_t> values) {
    uint16_t mask = 0;
    for (uint16_t v : values) mask = static_cast<uint16_t>(mask << 1 | (v != 0 ? 1 : 0));
    return mask;
}

std::vector<uint16_t> touch_setup_words(uint8_t bits) {
    std::vector<uint16_t> words(kTouchSensors, 0);
    for (size_t i = 0; i < kTouchSensors; ++i) words[i] = (bits >> i) & 1;
    return words;
}

asio::awaitable<Result<std::vector<TouchFingerItem>>> get_touch_sensor_status(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (!touch_gate("get_touch_sensor_status: deprecated for current firmware, return empty"))
        co_return std::vector<TouchFingerItem>{};
    auto r = co_await status_body(*bus, slave_id);
    co_return report(std::move(r), "Error getting touch sensor status: ");
}

asio::awaitable<Result<TouchFingerItem>> get_single_touch_sensor_status(SharedModbusCtx ctx, uint8_t slave_id,
                                                                        uint8_t index) {
    auto bus = co_await ctx.lock();
    if (!touch_gate("get_single_touch_sensor_status: deprecated for current firmware, return empty"))
        co_return TouchFingerItem{};
    auto r = co_await single_body(*bus, slave_id, index);
    co_return report(std::move(r), "Error getting single touch sensor status: ");
}

asio::awaitable<Result<TouchRawData>> get_touch_sensor_raw_data(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (!touch_gate("zelto_get_touch_sensor_raw_data: deprecated for current firmware, return empty"))
        co_return TouchRawData{};
    auto r = co_await raw_body(*bus, slave_id);
    co_return report(std::move(r), "Error getting touch sensor raw data: ");
}

asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (!touch_gate("get_touch_sensor_fw_versions: deprecated for current firmware, return empty"))
        co_return std::vector<std::string>{};
    auto r = co_await fw_body(*bus, slave_id);
    co_return report(std::move(r), "Error getting touch sensor fw versions: ");
}

asio::awaitable<Result<uint16_t>> get_touch_sensor_enabled(SharedModbusCtx ctx, uint8_t slave_id) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    if (!touch_gate("get_touch_sensor_enabled: deprecated for current firmware, return 0")) co_return uint16_t{0};
    auto r = co_await enabled_body(*bus, slave_id);
    co_return report(std::move(r), "Error getting touch sensor enabled: ");
}

asio::awaitable<Status> touch_sensor_setup(SharedModbusCtx ctx, uint8_t slave_id, uint8_t bits) {
    auto bus = co_await ctx.lock();
    if (!touch_gate("touch_sensor_setup: deprecated for current firmware")) co_return Status{};
    WV_DEBUG(kApiTarget, "send touch_sensor_setup command, bits: {}", bits);
    auto words = touch_setup_words(bits);
    WV_INFO(kApiTarget, "touch_sensor_setup values: {}", words);
    auto write = bus->write_multiple_registers(slave_id, kTouchEnabledFirst, std::move(words));
    auto r = co_await std::move(write);
    co_return report(std::move(r), "Error setup touch sensor: ");
}

asio::awaitable<Status> touch_sensor_reset(SharedModbusCtx ctx, uint8_t slave_id, uint8_t bits) {
    auto op = per_sensor_operation(std::move(ctx), slave_id, bits, kTouchResetFirst, "reset",
                                   "Error resetting touch sensor: ");
    co_return co_await std::move(op);
}

asio::awaitable<Status> touch_sensor_calibrate(SharedModbusCtx ctx, uint8_t slave_id, uint8_t bits) {
    auto op = per_sensor_operation(std::move(ctx), slave_id, bits, kTouchCalibrateFirst, "calibrate",
                                   "Error calibrating touch sensor: ");
    co_return co_await std::move(op);
}

}  // namespace wv::zelto::api
