#include "utils/base64.hpp"

#include <cstring>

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
}  // namespace

char* put_base64(char* p, std::span<const uint8_t> data) {
    const uint8_t* s = data.data();
    const size_t n = data.size();
    size_t i = 0;
    // Six bytes a step from one 8-byte load (while 8 are readable): four pair look-ups, one store.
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
