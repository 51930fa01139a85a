#include "utils/float_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>

namespace wv::utils {
namespace {

using u128 = unsigned __int128;

// '0' in each of 16 bytes.
constexpr u128 kZeroChars = (u128{0x3030303030303030ull} << 64) | 0x3030303030303030ull;

// Shortest digits of a finite, non-zero |v| and kk with 10^(kk-1) <= |v| < 10^kk. The digit
// characters sit in one 128-bit word, the first in its lowest byte, '0' after the n-th: the
// layouts below shift and mask it in registers and store it whole.
struct Digits {
    u128 w = kZeroChars;
    int n = 0;
    int kk = 0;
};

// Stores in text order (the word's lowest byte first) on either byte order.
inline void store8(char* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(p, &v, 8);
}
inline void store16(char* p, u128 w) {
    store8(p, static_cast<uint64_t>(w));
    store8(p + 8, static_cast<uint64_t>(w >> 64));
}
// Loads eight characters in text order, as store8 stores them.
inline uint64_t load_text8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

// Shortest digits as std::to_chars finds them: for subnormals, where the interval argument
// below has too few bits to work with.
Digits shortest_exact(float v) {
    // Scientific form of the shortest round-trip digits: d[.ddd]e(+|-)XX
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    char d[16];
    std::memset(d, '0', sizeof d);
    Digits out;
    const char* p = buf;
    d[out.n++] = *p++;
    if (*p == '.')
        for (++p; *p != 'e'; ++p) d[out.n++] = *p;
    ++p;  // 'e'
    const bool negative = *p++ == '-';
    int exp = 0;
    for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
    if (negative) exp = -exp;
    while (out.n > 1 && d[out.n - 1] == '0') --out.n;
    out.w = (u128{load_text8(d + 8)} << 64) | load_text8(d);
    out.kk = exp + 1;
    return out;
}

// For every decimal exponent e in -31..45 (the range a normal float needs), a 63-bit g with
// 10^e * 2^(62 - floor(log2 10^e)) < g <= that + 1: 10^e as a fixed-point number, rounded up.
// Made exactly with big integers by scripts/float_powers.py, not by floating arithmetic.
constexpr int kGMin = -31;
constexpr uint64_t kG[] = {
    0x40E7599625A1FE7B, 0x51212FFBAF0A7E19, 0x65697BFA9ACD1DA0,
    0x7EC3DAF941806507, 0x4F3A68DBC8F03F25, 0x63090312BB2C4EEE,
    0x7BCB43D769F762A9, 0x4D5F0A66A23A9DAA, 0x60B6CD004AC94514,
    0x78E480405D7B9659, 0x4B8ED0283A6D3DF8, 0x5E72843249088D76,
    0x760F253EDB4AB0D3, 0x49C97747490EAE84, 0x5C3BD5191B525A25,
    0x734ACA5F6226F0AE, 0x480EBE7B9D58566D, 0x5A126E1A84AE6C08,
    0x709709A125DA070A, 0x465E6604B7A84466, 0x57F5FF85E5925580,
    0x6DF37F675EF6EAE0, 0x44B82FA09B5A52CC, 0x55E63B88C230E77F,
    0x6B5FCA6AF2BD215F, 0x431BDE82D7B634DB, 0x53E2D6238DA3C212,
    0x68DB8BAC710CB296, 0x4189374BC6A7EF9E, 0x51EB851EB851EB86,
    0x6666666666666667, 0x4000000000000001, 0x5000000000000001,
    0x6400000000000001, 0x7D00000000000001, 0x4E20000000000001,
    0x61A8000000000001, 0x7A12000000000001, 0x4C4B400000000001,
    0x5F5E100000000001, 0x7735940000000001, 0x4A817C8000000001,
    0x5D21DBA000000001, 0x746A528800000001, 0x48C2739500000001,
    0x5AF3107A40000001, 0x71AFD498D0000001, 0x470DE4DF82000001,
    0x58D15E1762800001, 0x6F05B59D3B200001, 0x4563918244F40001,
    0x56BC75E2D6310001, 0x6C6B935B8BBD4001, 0x43C33C1937564801,
    0x54B40B1F852BDA01, 0x69E10DE76676D081, 0x422CA8B0A00A4251,
    0x52B7D2DCC80CD2E5, 0x6765C793FA10079E, 0x409F9CBC7C4A04C3,
    0x50C783EB9B5C85F3, 0x64F964E68233A770, 0x7E37BE2022C0914C,
    0x4EE2D6D415B85ACF, 0x629B8C891B267183, 0x7B426FAB61F00DE4,
    0x4D0985CB1D3608AF, 0x604BE73DE4838ADA, 0x785EE10D5DA46D91,
    0x4B3B4CA85A86C47B, 0x5E0A1FD271287599, 0x758CA7C70D7292FF,
    0x4977E8DC68679BE0, 0x5BD5E313828182D7, 0x72CB5BD86321E38D,
    0x47BF19673DF52E38, 0x59AEDFC10D7279C6,
};

constexpr int floor_log10_pow2(int q) { return static_cast<int>((int64_t{q} * 661971961083) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int q) {
    return static_cast<int>((int64_t{q} * 661971961083 - 274743187321) >> 41);
}
constexpr int floor_log2_pow10(int e) { return static_cast<int>((int64_t{e} * 913124641741) >> 38); }

// cp * g / 2^95, rounded to odd: an even result is exact, so comparisons with it are exact.
inline uint32_t round_to_odd(uint64_t g, uint64_t cp) {
    const uint64_t x = static_cast<uint64_t>((u128{g} * cp) >> 64);
    return static_cast<uint32_t>((x >> 31) | ((x & 0x7FFFFFFFu) != 0));
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The eight decimal digits of x < 10^8 (leading zeros kept) as numbers 0-9, the first in the
// lowest byte: split in lanes (4 + 4 digits, then 2 + 2, then 1 + 1), each by a multiply-shift.
inline uint64_t eight_digits(uint32_t x) {
    uint64_t v = (x / 10000) | (uint64_t{x % 10000} << 32);
    const uint64_t q100 = ((v * 10486) >> 20) & 0x0000007F0000007Full;
    v = q100 | ((v - q100 * 100) << 16);
    const uint64_t q10 = ((v * 103) >> 10) & 0x000F000F000F000Full;
    return q10 | ((v - q10 * 10) << 8);
}

// The digits of f * 10^k (f > 0, below 10^9), trailing zeros dropped: they are left as the
// word's '0' fill, so only the count changes.
Digits digits_of(uint32_t f, int k) {
    static constexpr uint32_t kPow10u[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    const int t = ((32 - __builtin_clz(f)) * 1233) >> 12;  // floor(log10 f) or one more
    const int n = t + 1 - (f < kPow10u[t]);
    Digits out;
    if (n <= 8) {
        const uint64_t v = eight_digits(f) >> (8 * (8 - n));  // not zero: f > 0
        out.w = u128{v} + kZeroChars;
        out.n = ((63 - __builtin_clzll(v)) >> 3) + 1;  // up to the last digit that is not 0
    } else {
        const uint32_t hi = f / 100000000;
        const uint64_t lo = eight_digits(f - hi * 100000000);
        out.w = (u128{hi} | (u128{lo} << 8)) + kZeroChars;
        out.n = lo ? ((63 - __builtin_clzll(lo)) >> 3) + 2 : 1;
    }
    out.kk = k + n;
    return out;
}

// Shortest digits of a normal float by exact integer arithmetic. The rounding interval of v,
// scaled by 10^-k, is at least 1 and below 10 wide: it holds at most one multiple of ten (then
// that is the shortest), else the shortest is one of the integers s = floor and s + 1 next to
// the scaled value, the nearer one inside (the even one on a tie).
Digits shortest_normal(uint32_t bits) {
    const uint32_t t = bits & 0x7FFFFF;
    const int bq = static_cast<int>(bits >> 23);
    const uint32_t c = t | 0x800000;
    const int q = bq - 150;  // v = c * 2^q
    if (q < 0 && q > -24) {  // an integer below 2^24: its own digits
        const uint32_t f = c >> -q;
        if (f << -q == c) return digits_of(f, 0);
    }
    const uint32_t out = c & 1;  // an odd c excludes the interval's ends (they round to even)
    const uint64_t cb = uint64_t{c} << 2;
    const uint64_t cbr = cb + 2;
    uint64_t cbl;
    int k;
    if (t != 0 || bq == 1) {
        cbl = cb - 2;
        k = floor_log10_pow2(q);
    } else {  // a power of two: the gap below is half the gap above
        cbl = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    }
    const int h = q + floor_log2_pow10(-k) + 33;
    const uint64_t g = kG[-k - kGMin];
    const uint32_t vb = round_to_odd(g, cb << h);
    const uint32_t vbl = round_to_odd(g, cbl << h);
    const uint32_t vbr = round_to_odd(g, cbr << h);
    const uint32_t s = vb >> 2;  // at least c, above 2^23
    const uint32_t sp10 = s / 10 * 10;
    const uint32_t tp10 = sp10 + 10;
    const bool upin = vbl + out <= sp10 << 2;
    const bool wpin = (tp10 << 2) + out <= vbr;
    if (upin != wpin) return digits_of(upin ? sp10 : tp10, k);
    const uint32_t s1 = s + 1;
    const bool uin = vbl + out <= s << 2;
    const bool win = (s1 << 2) + out <= vbr;
    if (uin != win) return digits_of(uin ? s : s1, k);
    const int32_t cmp = static_cast<int32_t>(vb - ((s + s1) << 1));
    return digits_of(cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : s1, k);
}

Digits shortest(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    bits &= 0x7FFFFFFF;
    if (bits >= 0x00800000u) [[likely]]
        return shortest_normal(bits);
    return shortest_exact(v);  // subnormal: rare, and fewer bits than the interval argument needs
}

char* copy(char* p, const char* s, int n) {
    for (int i = 0; i < n; ++i) *p++ = s[i];
    return p;
}

// The layouts store whole words of digits and step past what belongs to the text: the callers'
// room (kF32JsonBound, and the debug form's 32) holds the words.
char* plain(char* p, const Digits& g) {
    if (g.kk <= 0) {
        std::memcpy(p, "0.000000", 8);  // kk >= -5 here
        p += 2 - g.kk;
        store16(p, g.w);
        return p + g.n;
    }
    if (g.kk >= g.n) {  // kk <= 16 here: the digits and their '0' fill
        store16(p, g.w);
        p += g.kk;
        std::memcpy(p, ".0", 2);
        return p + 2;
    }
    const int b = 8 * g.kk;
    store16(p, (g.w & ((u128{1} << b) - 1)) | (u128{'.'} << b));
    store8(p + g.kk + 1, static_cast<uint64_t>(g.w >> b));  // at most 8 digits after the point
    return p + g.n + 1;
}

char* exponent(char* p, const Digits& g) {
    if (g.n == 1) {
        *p++ = static_cast<char>(g.w & 0xFF);
    } else {
        store16(p, (g.w & 0xFF) | (u128{'.'} << 8) | ((g.w >> 8) << 16));
        p += g.n + 1;
    }
    *p++ = 'e';
    int x = g.kk - 1;
    if (x < 0) {
        *p++ = '-';
        x = -x;
    }
    if (x < 10) {
        *p++ = static_cast<char>('0' + x);
        return p;
    }
    std::memcpy(p, kDigitPairs + 2 * x, 2);
    return p + 2;
}

char* put_f32_debug(char* p, float v) {
    if (std::isnan(v)) return copy(p, "NaN", 3);
    if (std::signbit(v)) *p++ = '-';
    if (std::isinf(v)) return copy(p, "inf", 3);
    if (v == 0.0f) return copy(p, "0.0", 3);
    const float a = std::fabs(v);
    Digits g = shortest(v);
    if (a < 1e-4f || a >= 1e16f) return exponent(p, g);
    return plain(p, g);
}

}  // namespace

void append_f32_debug(std::string& out, float v) {
    char buf[32];
    out.append(buf, put_f32_debug(buf, v));
}

char* put_f32_json(char* p, float v) {
    if (!std::isfinite(v)) return copy(p, "null", 4);
    if (std::signbit(v)) *p++ = '-';
    if (v == 0.0f) return copy(p, "0.0", 3);
    Digits g = shortest(v);
    if (g.kk >= -5 && g.kk <= 13) return plain(p, g);
    return exponent(p, g);
}

void append_f32_json(std::string& out, float v) {
    char buf[kF32JsonBound];
    out.append(buf, put_f32_json(buf, v));
}

std::string f32_debug(float v) {
    std::string s;
    append_f32_debug(s, v);
    return s;
}

std::string f32_json(float v) {
    std::string s;
    append_f32_json(s, v);
    return s;
}

}  // namespace wv::utils
