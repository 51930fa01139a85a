#include "utils/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>

namespace wv::utils {
namespace {

// Shortest digits of a finite, non-zero |v| and kk with 10^(kk-1) <= |v| < 10^kk.
struct Digits {
    char d[16];
    int n = 0;
    int kk = 0;
};

// Shortest digits as std::to_chars finds them: exact, and the reference where the quick way
// below cannot decide.
Digits shortest_exact(float v) {
    // Scientific form of the shortest round-trip digits: d[.ddd]e(+|-)XX
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    Digits out;
    const char* p = buf;
    out.d[out.n++] = *p++;
    if (*p == '.')
        for (++p; *p != 'e'; ++p) out.d[out.n++] = *p;
    ++p;  // 'e'
    const bool negative = *p++ == '-';
    int exp = 0;
    for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
    if (negative) exp = -exp;
    while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
    out.kk = exp + 1;
    return out;
}

// 10^j for j in -46..56, each literal rounded once by the compiler.
constexpr int kPowMin = -46;
constexpr double kPow10[] = {
    1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35, 1e-34,
    1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21,
    1e-20, 1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7,
    1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10,
    1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26,
    1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39, 1e40, 1e41, 1e42,
    1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49, 1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56
};

// The quick way, in double arithmetic. The float, its neighbours and the midpoints between them
// are exact doubles. Scaled to nine digits before the point (at most 1e9), each carries a relative
// error under 3e-16 (a correctly rounded power of ten, one rounded product), none at all while
// the power is 10^0..10^12 (24 bits of the float or 25 of a midpoint and at most 28 of 5^j fit a
// double). A midpoint within 1e-15 of its size of an integer, or a tie for the nearest that is not
// exact, is left to the exact way: false.
bool shortest_quick(float v, Digits& out) {
    const float a = std::fabs(v);
    uint32_t bits;
    std::memcpy(&bits, &a, 4);
    if (bits >= 0x7F7FFFFFu) return false;  // the largest float has no upper neighbour
    float below_f, above_f;
    const uint32_t b_bits = bits - 1, a_bits = bits + 1;
    std::memcpy(&below_f, &b_bits, 4);
    std::memcpy(&above_f, &a_bits, 4);
    const double x = a;
    const double lo = (x + below_f) / 2;
    const double hi = (x + above_f) / 2;
    const bool even = (bits & 1) == 0;  // a midpoint reads back as the even neighbour
    // Decimal exponent: 10^k <= x < 10^(k+1), from the binary one and one comparison.
    uint64_t xb;
    std::memcpy(&xb, &x, 8);
    const int e2 = static_cast<int>((xb >> 52) & 0x7FF) - 1023;
    int k = (e2 * 78913) >> 18;             // floor(e2 * log10(2))
    if (x >= kPow10[k + 1 - kPowMin]) ++k;  // k lies in -45..38: inside the table
    constexpr double kRel = 1e-15;

    // The nine-digit integers that read back as v: [first, last].
    const int j = 8 - k;
    const bool exact = j >= 0 && j <= 12;
    const double scale = kPow10[j - kPowMin];
    const double l = lo * scale, h = hi * scale;
    int64_t first = static_cast<int64_t>(l), last = static_cast<int64_t>(h);
    if (static_cast<double>(first) == l) {
        if (!exact) return false;
        if (!even) ++first;
    } else {
        ++first;
        if (!exact && (static_cast<double>(first) - l <= kRel * l || l - static_cast<double>(first - 1) <= kRel * l))
            return false;
    }
    if (static_cast<double>(last) == h) {
        if (!exact) return false;
        if (!even) --last;
    } else if (!exact && (h - static_cast<double>(last) <= kRel * h || static_cast<double>(last + 1) - h <= kRel * h)) {
        return false;
    }
    if (first > last) return false;
    // Drop digits while some candidate still ends in zero.
    int removed = 0;
    while (last / 10 >= (first + 9) / 10) {
        first = (first + 9) / 10;
        last /= 10;
        ++removed;
    }
    // The candidate nearest the value; an exact tie goes to the even one, as std::to_chars has it.
    const int jr = j - removed;
    const double t = x * kPow10[jr - kPowMin];
    int64_t d = static_cast<int64_t>(t);
    const double frac = t - static_cast<double>(d);
    if (std::fabs(frac - 0.5) <= kRel * t) {
        if (!(jr >= 0 && jr <= 12) || frac != 0.5) return false;
        if (d % 2) ++d;
    } else if (frac > 0.5) {
        ++d;
    }
    d = std::clamp(d, first, last);
    char* e = std::to_chars(out.d, out.d + sizeof out.d, d).ptr;
    out.n = static_cast<int>(e - out.d);
    out.kk = out.n + k - 8 + removed;
    while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
    return true;
}

Digits shortest(float v) {
    Digits g{};
    if (shortest_quick(v, g)) return g;
    return shortest_exact(v);
}

char* copy(char* p, const char* s, int n) {
    for (int i = 0; i < n; ++i) *p++ = s[i];
    return p;
}

char* zeros(char* p, int n) {
    for (int i = 0; i < n; ++i) *p++ = '0';
    return p;
}

char* plain(char* p, const Digits& g) {
    if (g.kk <= 0) {
        *p++ = '0';
        *p++ = '.';
        p = zeros(p, -g.kk);
        return copy(p, g.d, g.n);
    }
    if (g.kk >= g.n) {
        p = copy(p, g.d, g.n);
        p = zeros(p, g.kk - g.n);
        *p++ = '.';
        *p++ = '0';
        return p;
    }
    p = copy(p, g.d, g.kk);
    *p++ = '.';
    return copy(p, g.d + g.kk, g.n - g.kk);
}

char* exponent(char* p, const Digits& g) {
    *p++ = g.d[0];
    if (g.n > 1) {
        *p++ = '.';
        p = copy(p, g.d + 1, g.n - 1);
    }
    *p++ = 'e';
    return std::to_chars(p, p + 8, g.kk - 1).ptr;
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
