#include "utils/crc.hpp"

#include <array>

namespace wv::utils {
namespace {
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr auto kTable = make_table();
}  // namespace

uint16_t crc16_modbus(std::span<const uint8_t> data) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
    return crc;
}

uint32_t crc32_words(std::span<const uint8_t> data) {
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4 && i + k < data.size(); ++k) word |= static_cast<uint32_t>(data[i + k]) << (8 * k);
        reg ^= word;
        for (int bit = 0; bit < 32; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : (reg << 1);
    }
    return reg;
}
}  // namespace wv::utils
