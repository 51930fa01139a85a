/*
 * Implements the touch-sensor operations of V1Touch hands. Decoders turn register spans from the
 * status, raw, firmware and enabled blocks into records. setup_plan builds the single write that
 * enables sensors, and coroutine bodies handle the operations that need several bus steps. Both
 * the single-sensor read and the whole-block decode go through decode_touch_section, each passing
 * a span that starts at the sensor's first register. Reset and calibrate share per_sensor_command
 * and differ only in their first register and log name.
 */
#include "zelto/api/touch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/convert.hpp"

namespace wv::zelto::api {
namespace {
using wv::modbus::ModbusCtx;

constexpr uint16_t kAllSensors = 0x1F;
// With the 50 registers of kTouchFwCount this gives five texts.
constexpr size_t kFwTextRegisters = 10;

}  // namespace

asio::awaitable<Result<TouchFingerItem>> single_touch_body(ModbusCtx& bus, uint8_t slave, uint8_t index) {
    // Checked before kTouchSectionCount and kTouchSectionFirst are indexed with it.
    if (index >= kTouchSensors) co_return op_error("get_single_touch_sensor_status: invalid index");
    const uint16_t count = kTouchSectionCount[index];
    auto regs = co_await bus.read_input_registers(slave, kTouchSectionFirst[index], count);
    if (!regs) co_return std::unexpected(regs.error());
    // decode_touch_section reads up to s[count - 1] unchecked, so a short reply must stop here.
    if (regs->size() < count)
        co_return op_error(fmt::format("get_single_touch_sensor_status: invalid values length, {}", regs->size()));
    co_return decode_touch_section(*regs, index);
}

namespace touch_rows {

Result<std::vector<TouchFingerItem>> decode_status(std::span<const uint16_t> regs) {
    // The last section, the pinky's, ends at offset 57 + 11 = 68, so 68 registers are the least
    // the block decode may index.
    if (regs.size() < kTouchStatusCount) return op_error("get_touch_sensor_status: invalid values length");
    auto items = decode_touch_status_block(regs);
    return std::vector<TouchFingerItem>(items.begin(), items.end());
}

Result<TouchRawData> decode_raw(std::span<const uint16_t> regs) {
    if (regs.size() < kTouchRawCount) {
        WV_WARN(kApiTarget, "zelto_get_touch_sensor_raw_data: invalid values length, {}", regs.size());
        return op_error("invalid values length");
    }
    return decode_touch_raw_data(regs);
}

Result<std::vector<std::string>> decode_fw_versions(std::span<const uint16_t> all) {
    std::vector<std::string> texts;
    // A short tail still yields a text: 55 registers give five texts of 10 registers and one of 5.
    // An empty span yields no texts.
    for (size_t at = 0; at < all.size(); at += kFwTextRegisters)
        texts.push_back(wv::utils::registers_to_string(all.subspan(at, std::min(kFwTextRegisters, all.size() - at))));
    WV_DEBUG(kApiTarget, "get_touch_sensor_fw_versions: {}", texts);
    return texts;
}

Result<uint16_t> decode_enabled(std::span<const uint16_t> regs) {
    WV_DEBUG(kApiTarget, "get_touch_sensor_enabled: {}", regs);
    return touch_enabled_mask(regs);
}

Result<Plan> setup_plan(ZeltoFirmwareType, uint8_t, uint8_t bits) {
    WV_DEBUG(kApiTarget, "send touch_sensor_setup command, bits: {}", bits);
    auto words = touch_setup_words(bits);
    WV_INFO(kApiTarget, "touch_sensor_setup values: {}", words);
    return write_plan(kTouchEnabledFirst, std::move(words));
}

}  // namespace touch_rows

namespace {
// Reset and calibrate: all five in one write, or one write per selected sensor, thumb first.
// `command` names them in their log lines.
asio::awaitable<Status> per_sensor_command(ModbusCtx& bus, uint8_t slave, uint16_t first, uint8_t bits,
                                           const char* command) {
    WV_DEBUG(kApiTarget, "send touch sensor {} command, bits: {}", command, bits);
    // Only exactly 0x1F takes the single write. Other masks write per set bit: 0x05 writes 1 to
    // first and first + 2. Bits above bit 4 are never looked at.
    if (bits == kAllSensors) {
        auto write = bus.write_multiple_registers(slave, first, std::vector<uint16_t>(kTouchSensors, 1));
        auto written = co_await std::move(write);
        co_return written;
    }
    for (uint16_t i = 0; i < kTouchSensors; ++i) {
        if ((bits >> i & 1) == 0) continue;
        auto written = co_await bus.write_single_register(slave, static_cast<uint16_t>(first + i), 1);
        // The first failed write ends the command, and writes already made stay done.
        if (!written) co_return written;
    }
    co_return Status{};
}

}  // namespace

uint32_t read_u32_registers(std::span<const uint16_t> values, uint16_t address, uint16_t base) {
    const size_t i = static_cast<size_t>(address - base);
    // High word first: {0x0001, 0x0002} gives 0x00010002, that is 65538.
    return static_cast<uint32_t>(values[i]) << 16 | values[i + 1];
}

TouchFingerItem decode_touch_section(std::span<const uint16_t> s, size_t sensor) {
    const uint16_t base = kTouchSectionFirst[sensor];
    // read_u32_registers subtracts base again, so at(k) reaches offset k of the section.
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
        // Offset within the 4000 block, e.g. ring: 4041 - 4000 = 41, covering offsets 41..56.
        const size_t offset = kTouchSectionFirst[i] - kTouchStatusFirst;
        out[i] = decode_touch_section(values.subspan(offset, kTouchSectionCount[i]), i);
    }
    return out;
}

TouchRawData decode_touch_raw_data(std::span<const uint16_t> r) {
    // 7 + 11 + 11 + 11 + 7 = 47 values of two registers each, the 94 of kTouchRawCount that
    // decode_raw checks for.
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
    // Each value shifts earlier ones left, so the first register lands in the highest bit. Past 16
    // values the earliest are lost, and an empty span gives 0.
    for (uint16_t v : values) mask = static_cast<uint16_t>(mask << 1 | (v != 0 ? 1 : 0));
    return mask;
}

std::vector<uint16_t> touch_setup_words(uint8_t bits) {
    std::vector<uint16_t> words(kTouchSensors, 0);
    // Every word is 0 or 1, and bits 5..7 of bits are ignored.
    for (size_t i = 0; i < kTouchSensors; ++i) words[i] = (bits >> i) & 1;
    return words;
}

asio::awaitable<Status> touch_reset_body(ModbusCtx& bus, uint8_t slave, uint8_t bits) {
    // Its first register 4100 lies five below calibrate's 4105, so each command covers exactly its
    // five sensor registers.
    return per_sensor_command(bus, slave, kTouchResetFirst, bits, "reset");
}

asio::awaitable<Status> touch_calibrate_body(ModbusCtx& bus, uint8_t slave, uint8_t bits) {
    return per_sensor_command(bus, slave, kTouchCalibrateFirst, bits, "calibrate");
}

}  // namespace wv::zelto::api
