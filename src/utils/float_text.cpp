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
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    Digits out;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') out.d[out.n++] = *p;
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
    while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
    out.kk = exp + 1;
    return out;
}

void plain(std::string& out, const Digits& g) {
    if (g.kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-g.kk), '0');
        out.append(g.d, static_cast<size_t>(g.n));
    } else if (g.kk >= g.n) {
        out.append(g.d, static_cast<size_t>(g.n));
        out.append(static_cast<size_t>(g.kk - g.n), '0');
        out += ".0";
    } else {
        out.append(g.d, static_cast<size_t>(g.kk));
        out += '.';
        out.append(g.d + g.kk, static_cast<size_t>(g.n - g.kk));
    }
}

void exponent(std::string& out, const Digits& g) {
    out += g.d[0];
    if (g.n > 1) {
        out += '.';
        out.append(g.d + 1, static_cast<size_t>(g.n - 1));
    }
    out += 'e';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, g.kk - 1);
    out.append(buf, r.ptr);
}

}  // namespace

void append_f32_debug(std::string& out, float v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::signbit(v)) out += '-';
    if (std::isinf(v)) {
        out += "inf";
        return;
    }
    if (v == 0.0f) {
        out += "0.0";
        return;
    }
    const float a = std::fabs(v);
    Digits g = shortest(v);
    if (a < 1e-4f || a >= 1e16f)
        exponent(out, g);
    else
        plain(out, g);
}

void append_f32_json(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (std::signbit(v)) out += '-';
    if (v == 0.0f) {
        out += "0.0";
        return;
    }
    Digits g = shortest(v);
    if (g.kk >= -5 && g.kk <= 13)
        plain(out, g);
    else
        exponent(out, g);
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
