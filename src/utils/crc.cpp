#include "utils/crc.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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


// The register after `n` more bytes, by the tables.
uint32_t crc16_tables(uint32_t crc, const uint8_t* p, size_t n) {
    for (; n >= 16; n -= 16, p += 16) {
        const uint64_t a = le64(p) ^ crc, b = le64(p + 8);
        crc = kCrc16[15][a & 0xFF] ^ kCrc16[14][(a >> 8) & 0xFF] ^ kCrc16[13][(a >> 16) & 0xFF] ^
              kCrc16[12][(a >> 24) & 0xFF] ^ kCrc16[11][(a >> 32) & 0xFF] ^ kCrc16[10][(a >> 40) & 0xFF] ^
              kCrc16[9][(a >> 48) & 0xFF] ^ kCrc16[8][a >> 56] ^ kCrc16[7][b & 0xFF] ^ kCrc16[6][(b >> 8) & 0xFF] ^
              kCrc16[5][(b >> 16) & 0xFF] ^ kCrc16[4][(b >> 24) & 0xFF] ^ kCrc16[3][(b >> 32) & 0xFF] ^
              kCrc16[2][(b >> 40) & 0xFF] ^ kCrc16[1][(b >> 48) & 0xFF] ^ kCrc16[0][b >> 56];
    }
    // The last fifteen bytes at most: eight, four and two at a time before the last byte, so a
    // frame's tail is not a chain of dependent single-byte steps.
    if (n >= 8) {
        const uint64_t a = le64(p) ^ crc;
        crc = kCrc16[7][a & 0xFF] ^ kCrc16[6][(a >> 8) & 0xFF] ^ kCrc16[5][(a >> 16) & 0xFF] ^
              kCrc16[4][(a >> 24) & 0xFF] ^ kCrc16[3][(a >> 32) & 0xFF] ^ kCrc16[2][(a >> 40) & 0xFF] ^
              kCrc16[1][(a >> 48) & 0xFF] ^ kCrc16[0][a >> 56];
        n -= 8;
        p += 8;
    }
    if (n >= 4) {
        const uint32_t a = le32(p) ^ crc;
        crc = kCrc16[3][a & 0xFF] ^ kCrc16[2][(a >> 8) & 0xFF] ^ kCrc16[1][(a >> 16) & 0xFF] ^ kCrc16[0][a >> 24];
        n -= 4;
        p += 4;
    }
    if (n >= 2) {
        const uint32_t a = (static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)) ^ crc;
        crc = kCrc16[1][a & 0xFF] ^ kCrc16[0][a >> 8];
        n -= 2;
        p += 2;
    }
    if (n > 0) crc = (crc >> 8) ^ kCrc16[0][(crc ^ *p) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
// Carry-less multiplication folds sixteen bytes at a time into a 128-bit remainder, four such
// remainders side by side while 64 bytes remain, so the multiplications overlap; the tables end
// the job on that remainder and the last bytes. Bit i of a loaded 64-bit half is the coefficient
// of x^(63-i) (the CRC is reflected), so a product stands for a*b*x: a half that moves k bits
// forward is multiplied by x^(k-1) mod P.
constexpr uint32_t x_pow_mod(unsigned e) {  // x^e mod x^16 + x^15 + x^2 + 1, normal bit order
    uint32_t r = 1;
    for (unsigned i = 0; i < e; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x18005;
    }
    return r;
}
constexpr long long reflected(uint32_t c) {  // as a loaded 64-bit half
    uint64_t v = 0;
    for (unsigned d = 0; d < 16; ++d)
        if ((c >> d) & 1) v |= uint64_t{1} << (63 - d);
    return static_cast<long long>(v);
}
constexpr long long kFold128Lo = reflected(x_pow_mod(128 + 64 - 1)), kFold128Hi = reflected(x_pow_mod(128 - 1));
constexpr long long kFold512Lo = reflected(x_pow_mod(512 + 64 - 1)), kFold512Hi = reflected(x_pow_mod(512 - 1));

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i a, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), next);
}

__attribute__((target("pclmul,sse2"))) uint32_t crc16_folded(const uint8_t* p, size_t n) {
    const auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
    // The initial register 0xFFFF is the same as these bits flipped in the first two bytes.
    __m128i a = _mm_xor_si128(load(p), _mm_cvtsi32_si128(0xFFFF));
    p += 16;
    n -= 16;
    if (n >= 112) {
        const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
        __m128i b = load(p), c = load(p + 16), d = load(p + 32);
        p += 48;
        n -= 48;
        for (; n >= 64; p += 64, n -= 64) {
            a = fold(a, k512, load(p));
            b = fold(b, k512, load(p + 16));
            c = fold(c, k512, load(p + 32));
            d = fold(d, k512, load(p + 48));
        }
        a = fold(fold(fold(a, k128, b), k128, c), k128, d);
    }
    for (; n >= 16; p += 16, n -= 16) a = fold(a, k128, load(p));
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), a);
    return crc16_tables(crc16_tables(0, rest, 16), p, n);
}

bool has_clmul() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PCLMUL) != 0;
}
// Asked of the processor itself: a compiler's feature query answers no inside some shared
// objects.
const bool kClmul = has_clmul();
#endif

}  // namespace

uint16_t crc16_modbus(std::span<const uint8_t> data) {
#if defined(__x86_64__)
    if (data.size() >= 32 && kClmul) return static_cast<uint16_t>(crc16_folded(data.data(), data.size()));
#endif
    return static_cast<uint16_t>(crc16_tables(0xFFFF, data.data(), data.size()));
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
