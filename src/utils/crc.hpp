#pragma once
#include <cstdint>
#include <span>

namespace wv::utils {
// CRC-16/MODBUS (reflected 0xA001, init 0xFFFF, no final XOR), sixteen bytes per step.
uint16_t crc16_modbus(std::span<const uint8_t> data);
// CRC-32 (0x04C11DB7, init all ones, no reflection, no final XOR) over little-endian 32-bit words;
// a short last group is zero-filled above its bytes. Table-driven, two words per step.
uint32_t crc32_words(std::span<const uint8_t> data);
}  // namespace wv::utils
