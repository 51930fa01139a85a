#include "utils/crc.hpp"

#include <array>
#include <cstring>

namespace wv::utils {
namespace {

// CRC-16/MODBUS, sliced by sixteen: kCrc16[k][b] is the register change of byte b followed by k
// zero bytes, so sixteen bytes cost sixteen independent look-ups instead of sixteen dependent
// steps (8 KB of tables, held in the first-level cache).
using Table16 = std::array<std::array<uint16_t, 256>, 16>;
constexpr Table16 make_crc16_tables() {
    Table16 t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[0][i] = c;
    }
    for (size_t k = 1; k < 16; ++k)
        for (size_t i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}
constexpr Table16 kCrc16 = make_crc16_tables();

// Word-wise CRC-32: after `reg ^= word` the register is shifted 32 times with the polynomial.
// That step is linear in the register, so it splits into one table per register byte:
// kShift32[k][b] is the result for b placed at byte k. kShift64 does the same for two words
// (64 shifts), so a pair of words costs eight independent look-ups.
using Table32 = std::array<std::array<uint32_t, 256>, 4>;
constexpr uint32_t shift_bits(uint32_t reg, int bits) {
    for (int i = 0; i < bits; ++i) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : (reg << 1);
    return reg;
}
constexpr Table32 make_shift_tables(int bits) {
    Table32 t{};
    for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t b = 0; b < 256; ++b) t[k][b] = shift_bits(b << (8 * k), bits);
    return t;
}
constexpr Table32 kShift32 = make_shift_tables(32);
constexpr Table32 kShift64 = make_shift_tables(64);

inline uint32_t apply(const Table32& t, uint32_t v) {
    return t[0][v & 0xFF] ^ t[1][(v >> 8) & 0xFF] ^ t[2][(v >> 16) & 0xFF] ^ t[3][v >> 24];
}

inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

}  // namespace

uint16_t crc16_modbus(std::span<const uint8_t> data) {
    uint32_t crc = 0xFFFF;
    const uint8_t* p = data.data();
    size_t n = data.size();
    for (; n >= 16; n -= 16, p += 16) {
        const uint64_t a = le64(p) ^ crc, b = le64(p + 8);
        crc = kCrc16[15][a & 0xFF] ^ kCrc16[14][(a >> 8) & 0xFF] ^ kCrc16[13][(a >> 16) & 0xFF] ^
              kCrc16[12][(a >> 24) & 0xFF] ^ kCrc16[11][(a >> 32) & 0xFF] ^ kCrc16[10][(a >> 40) & 0xFF] ^
              kCrc16[9][(a >> 48) & 0xFF] ^ kCrc16[8][a >> 56] ^ kCrc16[7][b & 0xFF] ^ kCrc16[6][(b >> 8) & 0xFF] ^
              kCrc16[5][(b >> 16) & 0xFF] ^ kCrc16[4][(b >> 24) & 0xFF] ^ kCrc16[3][(b >> 32) & 0xFF] ^
              kCrc16[2][(b >> 40) & 0xFF] ^ kCrc16[1][(b >> 48) & 0xFF] ^ kCrc16[0][b >> 56];
    }
    for (; n > 0; --n, ++p) crc = (crc >> 8) ^ kCrc16[0][(crc ^ *p) & 0xFF];
    return static_cast<uint16_t>(crc);
}

uint32_t crc32_words(std::span<const uint8_t> data) {
    uint32_t reg = 0xFFFFFFFFu;
    const uint8_t* p = data.data();
    size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) reg = apply(kShift64, reg ^ le32(p)) ^ apply(kShift32, le32(p + 4));
    if (n >= 4) {
        reg = apply(kShift32, reg ^ le32(p));
        n -= 4;
        p += 4;
    }
    if (n > 0) {  // a short last group: its bytes low, zero above
        uint8_t last[4] = {0, 0, 0, 0};
        std::memcpy(last, p, n);
        reg = apply(kShift32, reg ^ le32(last));
    }
    return reg;
}

}  // namespace wv::utils
