#pragma once
// Pure value encodings of the hand operations: register numbers per firmware generation, the
// LED word, packed and interleaved finger blocks, two's-complement values, text registers, the
// motor-status block, and the length rules that keep a write inside its own register block.
// Nothing here touches the bus, so every rule is testable on its own.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/convert.hpp"
#include "utils/enum_table.hpp"
#include "utils/error.hpp"
#include "zelto/enums.hpp"

#ifndef WV_RESET_CONFIRMATION
#error "WV_RESET_CONFIRMATION must be defined by the build (CMake cache entry of the same name)"
#endif

namespace wv::zelto::api {

// The value the hand expects in 902 and 903 before it restores its defaults. A build setting,
// so that no unlock value lives in the source.
static_assert(WV_RESET_CONFIRMATION >= 0 && WV_RESET_CONFIRMATION <= 0xFFFF,
              "WV_RESET_CONFIRMATION must fit one 16-bit register");
inline constexpr uint16_t kResetConfirmation = static_cast<uint16_t>(WV_RESET_CONFIRMATION);

// Register blocks: one register per finger.
inline constexpr size_t kFingerCount = 6;
// Factory keys and serial numbers fill exactly ten registers.
inline constexpr size_t kTextRegisters = 10;
inline constexpr size_t kTextMaxBytes = kTextRegisters * 2;
// The four contiguous input blocks read by get_motor_status.
inline constexpr size_t kMotorStatusRegisters = 24;

bool is_v1(ZeltoFirmwareType fw);

// ---- register numbers ----

// LED word: 1022 on V1 firmware, 1064 on V2Basic.
uint16_t led_register(ZeltoFirmwareType fw);

// Turbo and calibration registers. V2 firmware has its own numbers for them; its 1030..1034
// belong to the motion blocks and writing them there would move fingers.
struct TurboRegisters {
    uint16_t turbo;               // switch
    uint16_t interval;            // first of the interval/duration pair
    uint16_t auto_calibration;    // switch, applied at restart
    uint16_t manual_calibration;  // write 1 to calibrate
};
TurboRegisters turbo_registers(ZeltoFirmwareType fw);

// V1 single-finger register: first register of the block minus one plus the finger id.
uint16_t finger_register(uint16_t block_first, FingerId finger);
// Finger index written in the first register of a V2 single block or a limit pair (0..5).
uint16_t finger_index(FingerId finger);
// First register of a force-level table: base + 6 x (level - 1).
uint16_t level_block(uint16_t base, ForceLevel level);

// ---- value encodings ----

inline uint16_t to_register(int16_t v) { return static_cast<uint16_t>(v); }
inline int16_t signed_from_register(uint16_t r) { return static_cast<int16_t>(r); }
std::vector<uint16_t> to_registers(std::span<const int16_t> values);
std::vector<int16_t> signed_from_registers(std::span<const uint16_t> regs);
inline uint16_t switch_word(bool on) { return on ? 1 : 0; }

// LED word: colour in bits 0-7, mode in bits 8-15.
inline uint16_t led_word(LedColor color, LedMode mode) {
    return static_cast<uint16_t>(static_cast<uint16_t>(enum_value(mode)) << 8 | enum_value(color));
}
struct LedWord {
    LedColor color;
    LedMode mode;
};
// Colour is tested first: "Invalid value for enum LedColor", then "... LedMode" (fatal).
Result<LedWord> decode_led_word(uint16_t word);

// A V2 single-finger block: [finger index, values...].
std::vector<uint16_t> single_block(FingerId finger, std::initializer_list<uint16_t> values);

// V2 packed positions: exactly six values of one byte each, two per register, the first finger
// of each pair in the low byte. A value above 255 would spill into the neighbour's byte.
Result<std::array<uint16_t, 3>> pack_positions_v2(std::span<const uint16_t> positions);

// Interleaved pairs [p0, x0, ..., p5, x5]; positions are tested first ("invalid positions
// length"), then the second list ("invalid <second_name> length").
Result<std::vector<uint16_t>> interleave_pairs(std::span<const uint16_t> positions, std::span<const uint16_t> second,
                                               std::string_view second_name);

// A list written from the first register of a block of `block` registers must cover at least
// one register and stay inside the block: fatal "invalid <name> length" otherwise.
Status check_block_length(size_t n, size_t block, std::string_view name);

// UTF-8 text in exactly ten registers, two bytes each, high byte first, zero filled. A text of
// more than 20 bytes would run into the next register area: fatal "invalid <name> length".
Result<std::vector<uint16_t>> text_registers(std::string_view text, std::string_view name);

// The accepted unit ids 1..247: op error "invalid slave id: {}" otherwise.
Status check_new_slave_id(uint8_t new_id);

// ---- decodings ----

struct TurboPair {
    uint16_t interval;
    uint16_t duration;
};
// First two words; fewer is an op error "get_turbo_config: invalid values length, {}".
Result<TurboPair> decode_turbo_pair(std::span<const uint16_t> regs);

struct MotorStatusBlock {
    std::vector<uint8_t> positions;
    std::vector<int8_t> speeds;
    std::vector<int8_t> currents;
    std::vector<MotorState> states;
};
// 24 registers from 2000, low bytes only. Fewer than 24: op error
// "get_motor_status: invalid values length, {}"; a state byte above 3: fatal
// "Invalid value for enum MotorState".
Result<MotorStatusBlock> decode_motor_status(std::span<const uint16_t> regs);

// ---- reply decodings of the operation table ----
// A single-register read hands over exactly one word.

inline Result<std::vector<uint16_t>> word_list(std::span<const uint16_t> w) {
    return std::vector<uint16_t>(w.begin(), w.end());
}
inline Result<std::vector<int16_t>> signed_list(std::span<const uint16_t> w) { return signed_from_registers(w); }
inline Result<uint16_t> first_word(std::span<const uint16_t> w) { return w[0]; }
inline Result<bool> switch_on(std::span<const uint16_t> w) { return w[0] != 0; }
inline Result<std::string> register_text(std::span<const uint16_t> w) { return wv::utils::registers_to_string(w); }
// An enumeration in the low byte; out of range is fatal "Invalid value for enum <E>".
template <class E>
Result<E> low_byte_enum(std::span<const uint16_t> w) {
    return enum_from_low_byte<E>(w[0]);
}

}  // namespace wv::zelto::api
