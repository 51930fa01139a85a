#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace wv::utils {
// Big-endian pairs; a lone last byte goes to the high half. At least 10 registers: a shorter
// result is padded with zero registers, a longer input is never cut (the factory text writes
// check their length first).
std::vector<uint16_t> bytes_to_registers(std::span<const uint8_t> bytes);
// Two characters U+0000..U+00FF (high byte first), returned as UTF-8.
std::string u16_to_chars(uint16_t reg);
// Every byte one character; trailing U+0000 removed. Returned as UTF-8.
std::string registers_to_string(std::span<const uint16_t> regs);
}  // namespace wv::utils
