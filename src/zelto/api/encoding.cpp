/*
 * Stateless value rules of the hand operations: register numbers by firmware type, finger and
 * level offsets, two's-complement and LED words, block packing, and the length and range checks.
 * Nothing here locks or sends. Callers run these before an exchange, so a failed rule sends
 * nothing.
 */
#include "zelto/api/encoding.hpp"

#include <fmt/format.h>

#include "utils/convert.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {

bool is_v1(ZeltoFirmwareType fw) { return fw == ZeltoFirmwareType::V1Basic || fw == ZeltoFirmwareType::V1Touch; }

// Every type other than V1Basic and V1Touch takes the V2 number, V2Basic included.
uint16_t led_register(ZeltoFirmwareType fw) {
    return is_v1(fw) ? reg(RegisterAddressV1::Led) : reg(RegisterAddressV2::Led);
}

// Only V2Basic takes the V2 numbers; every other type, both V1 types included, falls through to
// the V1 set.
TurboRegisters turbo_registers(ZeltoFirmwareType fw) {
    if (fw == ZeltoFirmwareType::V2Basic) {
        return {reg(RegisterAddressV2::Turbo), reg(RegisterAddressV2::TurboInterval),
                reg(RegisterAddressV2::AutoCalibration), reg(RegisterAddressV2::ManualCalibration)};
    }
    return {reg(RegisterAddressV1::Turbo), reg(RegisterAddressV1::TurboInterval),
            reg(RegisterAddressV1::AutoCalibration), reg(RegisterAddressV1::ManualCalibration)};
}

// Finger value 1 lands on block_first itself, and finger value 6 lands on block_first + 5.
uint16_t finger_register(uint16_t block_first, FingerId finger) {
    return static_cast<uint16_t>(block_first - 1 + enum_value(finger));
}

uint16_t finger_index(FingerId finger) { return static_cast<uint16_t>(enum_value(finger) - 1); }

// Tables lie six registers apart, one per finger: level value 1 gives base, and level value 3
// gives base + 12.
uint16_t level_block(uint16_t base, ForceLevel level) {
    return static_cast<uint16_t>(base + 6 * (enum_value(level) - 1));
}

// The conversion is modular, so -1 becomes 0xFFFF.
std::vector<uint16_t> to_registers(std::span<const int16_t> values) {
    std::vector<uint16_t> out;
    out.reserve(values.size());
    for (int16_t v : values) out.push_back(to_register(v));
    return out;
}

std::vector<int16_t> signed_from_registers(std::span<const uint16_t> regs) {
    std::vector<int16_t> out;
    out.reserve(regs.size());
    for (uint16_t r : regs) out.push_back(signed_from_register(r));
    return out;
}

// Worked example: 0x0203 splits into colour 3 from the low byte and mode 2 from the high byte, and
// each is checked against its enumeration.
Result<LedWord> decode_led_word(uint16_t word) {
    auto color = enum_from<LedColor>(word & 0xFFu);
    if (!color) return std::unexpected(color.error());
    auto mode = enum_from<LedMode>(static_cast<uint32_t>(word >> 8));
    if (!mode) return std::unexpected(mode.error());
    return LedWord{*color, *mode};
}

// Finger value 3 with values {100, 50} gives [2, 100, 50]; an empty value list gives just the
// index.
std::vector<uint16_t> single_block(FingerId finger, std::initializer_list<uint16_t> values) {
    std::vector<uint16_t> out;
    out.reserve(values.size() + 1);
    out.push_back(finger_index(finger));
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

// Both checks run before any packing. Example: [10, 20, 30, 40, 50, 60] packs to 10 | 20 << 8 =
// 5130, then 10270, then 15410.
Result<std::array<uint16_t, 3>> pack_positions_v2(std::span<const uint16_t> positions) {
    if (positions.size() != kFingerCount) return fatal_error("invalid positions length");
    for (uint16_t p : positions) {
        if (p > 0xFF) return fatal_error(fmt::format("invalid positions value: {} (at most 255)", p));
    }
    std::array<uint16_t, 3> regs{};
    for (size_t i = 0; i < regs.size(); ++i) {
        regs[i] = static_cast<uint16_t>(positions[2 * i] | (positions[2 * i + 1] << 8));
    }
    return regs;
}

Result<std::vector<uint16_t>> interleave_pairs(std::span<const uint16_t> positions, std::span<const uint16_t> second,
                                               std::string_view second_name) {
    if (positions.size() != kFingerCount) return fatal_error("invalid positions length");
    if (second.size() != kFingerCount) return fatal_error(fmt::format("invalid {} length", second_name));
    // The output holds twelve words in finger order, each position followed by its partner value.
    std::vector<uint16_t> out;
    out.reserve(2 * kFingerCount);
    for (size_t i = 0; i < kFingerCount; ++i) {
        out.push_back(positions[i]);
        out.push_back(second[i]);
    }
    return out;
}

Status check_block_length(size_t n, size_t block, std::string_view name) {
    // With block 6, zero values and seven values fail, while one to six values pass.
    if (n == 0 || n > block) return fatal_error(fmt::format("invalid {} length", name));
    return {};
}

Result<std::vector<uint16_t>> text_registers(std::string_view text, std::string_view name) {
    // The limit counts UTF-8 bytes, not characters, so ten characters of three bytes each are
    // refused.
    if (text.size() > kTextMaxBytes) return fatal_error(fmt::format("invalid {} length", name));
    // Within the limit the registers are exactly kTextRegisters, padded with zeros.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    return wv::utils::bytes_to_registers(std::span(bytes, text.size()));
}

Status check_new_slave_id(uint8_t new_id) {
    // new_id - 1 as an unsigned byte below 247: 0 wraps to 255 and is refused with 248..255.
    if (static_cast<uint8_t>(new_id - 1) >= 247) return op_error(fmt::format("invalid slave id: {}", new_id));
    return {};
}

Result<TurboPair> decode_turbo_pair(std::span<const uint16_t> regs) {
    if (regs.size() < 2) return op_error(fmt::format("get_turbo_config: invalid values length, {}", regs.size()));
    return TurboPair{regs[0], regs[1]};
}

Result<MotorStatusBlock> decode_motor_status(std::span<const uint16_t> regs) {
    // Layout: registers 0..5 hold positions, 6..11 speeds, 12..17 currents and 18..23 states;
    // words beyond 24 are ignored.
    if (regs.size() < kMotorStatusRegisters) {
        return op_error(fmt::format("get_motor_status: invalid values length, {}", regs.size()));
    }
    MotorStatusBlock out;
    for (size_t i = 0; i < kFingerCount; ++i) {
        out.positions.push_back(static_cast<uint8_t>(regs[i] & 0xFF));
        // Speed and current low bytes are read as signed, so 0xFF becomes -1 and 0x80 becomes
        // -128.
        out.speeds.push_back(static_cast<int8_t>(static_cast<uint8_t>(regs[6 + i] & 0xFF)));
        out.currents.push_back(static_cast<int8_t>(static_cast<uint8_t>(regs[12 + i] & 0xFF)));
    }
    for (size_t i = 0; i < kFingerCount; ++i) {
        auto st = enum_from<MotorState>(regs[18 + i] & 0xFFu);
        // One invalid state fails the whole decode, and no partial block is returned.
        if (!st) return std::unexpected(st.error());
        out.states.push_back(*st);
    }
    return out;
}

}  // namespace wv::zelto::api
