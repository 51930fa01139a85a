#include "utils/base64.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace wv::utils {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit group: three bytes become two look-ups.
struct Pairs {
    char c[4096][2];
    constexpr Pairs() : c{} {
        for (int i = 0; i < 4096; ++i) {
            c[i][0] = kAlphabet[i >> 6];
            c[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr Pairs kPairs;

// Six bytes a step from one 8-byte load (while 8 are readable), then three, then the padded end.
char* put_scalar(char* p, const uint8_t* s, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 6, p += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        w = __builtin_bswap64(w);  // the first byte on top
        std::memcpy(p, kPairs.c[(w >> 52) & 4095], 2);
        std::memcpy(p + 2, kPairs.c[(w >> 40) & 4095], 2);
        std::memcpy(p + 4, kPairs.c[(w >> 28) & 4095], 2);
        std::memcpy(p + 6, kPairs.c[(w >> 16) & 4095], 2);
    }
    for (; i + 3 <= n; i += 3, p += 4) {
        const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
        std::memcpy(p, kPairs.c[v >> 12], 2);
        std::memcpy(p + 2, kPairs.c[v & 4095], 2);
    }
    const size_t rest = n - i;
    if (rest == 0) return p;
    uint32_t v = uint32_t{s[i]} << 16;
    if (rest == 2) v |= uint32_t{s[i + 1]} << 8;
    p[0] = kAlphabet[(v >> 18) & 63];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    p[3] = '=';
    return p + 4;
}

#if defined(__x86_64__)
// The wheel targets baseline x86-64 (SSE2), so the SSSE3 path is compiled for that target alone
// and chosen at run time.
#define WV_SSSE3 __attribute__((target("ssse3")))

// Sixteen characters from twelve bytes laid out as [b1 b0 b2 b1] in each 32-bit lane, so every
// 6-bit group sits where one 16-bit multiply moves it to the low bits of its own byte.
WV_SSSE3 inline __m128i encode_lanes(__m128i in) {
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(hi, lo);  // 0..63 in each byte
    // Map each index to the offset that makes its character: 0..25 -> class 13 ('A'), 26..51 ->
    // class 0 ('a' - 26), 52..61 -> 1..10 ('0' - 52), 62 -> 11 ('+'), 63 -> 12 ('/').
    __m128i cls = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    cls = _mm_or_si128(cls, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm_add_epi8(idx, _mm_shuffle_epi8(offsets, cls));
}

WV_SSSE3 inline __m128i encode12(__m128i in) {
    return encode_lanes(_mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10)));
}

// The last 1..11 bytes are gathered without reading past them: two overlapping 8-byte loads
// (8..11 bytes), two 4-byte loads (4..7) or three single bytes (1..3). Row r of this table takes
// each byte of the gathered vector to its place in the lanes above, and zero past the input.
struct TailShuffles {
    uint8_t m[12][16];
    uint8_t last_data[12];  // index of the last character from data, ceil(4r/3) - 1
    constexpr TailShuffles() : m{}, last_data{} {
        constexpr uint8_t lanes[16] = {1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10};
        for (unsigned r = 1; r < 12; ++r) {
            last_data[r] = static_cast<uint8_t>((4 * r + 2) / 3 - 1);
            for (unsigned k = 0; k < 16; ++k) {
                const unsigned j = lanes[k];
                const unsigned at = r >= 8 ? (j < 8 ? j : j + 16 - r) : r >= 4 ? (j < 4 ? j : j + 8 - r) : j;
                m[r][k] = j < r ? static_cast<uint8_t>(at) : 0x80;
            }
        }
    }
};
constexpr TailShuffles kTail;

inline uint64_t load8(const uint8_t* s) {
    uint64_t v;
    std::memcpy(&v, s, 8);
    return v;
}
inline uint32_t load4(const uint8_t* s) {
    uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
}

// Twelve bytes a step while a 16-byte load stays inside the input; one more step from an exact
// 12-byte load when 12..15 are left; then the gathered tail, padded, stored in pieces of exactly
// its length. Nothing is read past the input or written past base64_length(n).
WV_SSSE3 char* put_ssse3(char* p, std::span<const uint8_t> data) {
    const uint8_t* s = data.data();
    const size_t n = data.size();
    size_t i = 0;
    for (; i + 16 <= n; i += 12, p += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), encode12(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
    if (i + 12 <= n) {
        const __m128i in = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(load8(s + i))),
                                              _mm_cvtsi32_si128(static_cast<int>(load4(s + i + 8))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), encode12(in));
        i += 12;
        p += 16;
    }
    const size_t r = n - i;
    if (r == 0) return p;
    s += i;
    __m128i in;
    if (r >= 8)
        in = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(load8(s))),
                                _mm_cvtsi64_si128(static_cast<long long>(load8(s + r - 8))));
    else if (r >= 4)
        in = _mm_cvtsi64_si128(static_cast<long long>(load4(s) | uint64_t{load4(s + r - 4)} << 32));
    else
        in = _mm_cvtsi32_si128(static_cast<int>(s[0] | uint32_t{s[r / 2]} << 8 | uint32_t{s[r - 1]} << 16));
    __m128i text = encode_lanes(_mm_shuffle_epi8(in, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTail.m[r]))));
    // Characters past the data's are padding.
    const __m128i pad = _mm_cmpgt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                       _mm_set1_epi8(static_cast<char>(kTail.last_data[r])));
    text = _mm_or_si128(_mm_andnot_si128(pad, text), _mm_and_si128(pad, _mm_set1_epi8('=')));
    const size_t len = (kTail.last_data[r] + 4u) & ~3u;
    if (len == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), text);
    } else if (len >= 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), text);
        if (len == 12) {
            const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(text, 8)));
            std::memcpy(p + 8, &last, 4);
        }
    } else {
        const uint32_t first = static_cast<uint32_t>(_mm_cvtsi128_si32(text));
        std::memcpy(p, &first, 4);
    }
    return p + len;
}

// Zero until the check below has run (a writer used before this file's initialisers still works).
// Asked of the processor itself: the release build's compiler runtime answers
// __builtin_cpu_supports with "no" inside a shared object, whatever the processor has.
const bool g_ssse3 = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
}();
#endif
}  // namespace

char* put_base64(char* p, std::span<const uint8_t> data) {
#if defined(__x86_64__)
    if (g_ssse3) return put_ssse3(p, data);
#endif
    return put_scalar(p, data.data(), data.size());
}

namespace detail {
char* put_base64_scalar(char* p, std::span<const uint8_t> data) { return put_scalar(p, data.data(), data.size()); }

PutBase64 put_base64_vector() {
#if defined(__x86_64__)
    if (g_ssse3) return put_ssse3;
#endif
    return nullptr;
}
}  // namespace detail

void append_base64(std::string& out, std::span<const uint8_t> data) {
    const size_t at = out.size();
    out.resize_and_overwrite(at + base64_length(data.size()),
                             [&](char* buf, size_t) { return static_cast<size_t>(put_base64(buf + at, data) - buf); });
}

std::string base64_encode(std::span<const uint8_t> data) {
    std::string s;
    append_base64(s, data);
    return s;
}

}  // namespace wv::utils
