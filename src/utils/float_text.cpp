#include "utils/float_text.hpp"

#include <charconv>
#include <cmath>

namespace wv::utils {
namespace {

// Shortest digits of a finite, non-zero |v| and kk with 10^(kk-1) <= |v| < 10^kk.
struct Digits {
    char d[16];
    int n = 0;
    int kk = 0;
};

Digits shortest(float v) {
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
