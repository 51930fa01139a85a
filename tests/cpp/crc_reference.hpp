#pragma once
// The two checksums computed bit by bit, as their definitions read: the references the fast
// versions and the frame parser are checked against.
#include <cstddef>
#include <cstdint>
#include <span>

namespace wv::test {

inline uint16_t bitwise_crc16(std::span<const uint8_t> d) {
    uint16_t c = 0xFFFF;
    for (uint8_t b : d) {
        c ^= b;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    }
    return c;
}

inline uint32_t bitwise_crc32_words(std::span<const uint8_t> d) {
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < d.size(); i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4 && i + k < d.size(); ++k) word |= static_cast<uint32_t>(d[i + k]) << (8 * k);
        reg ^= word;
        for (int bit = 0; bit < 32; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : (reg << 1);
    }
    return reg;
}

}  // namespace wv::test
