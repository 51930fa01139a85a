// The base64 writer: its texts, and both of its paths (the portable one and the vector one the
// machine runs) against a six-bits-at-a-time encoding, each into exactly the room its callers
// reserve, from inputs allocated to their exact size, so the sanitizer build catches a read or
// write past either end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "utils/base64.hpp"

namespace test_base64 {

using namespace wv::utils;

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string bitwise(std::span<const uint8_t> data) {
    std::string want;
    for (size_t bit = 0; bit < 8 * data.size(); bit += 6) {
        unsigned v = 0;
        for (size_t b = bit; b < bit + 6; ++b)
            v = (v << 1) | (b < 8 * data.size() ? (data[b / 8] >> (7 - b % 8)) & 1u : 0u);
        want += kAlphabet[v];
    }
    while (want.size() % 4) want += '=';
    return want;
}

struct Path {
    const char* name;
    detail::PutBase64 put;
};

std::vector<Path> paths() {
    std::vector<Path> out{{"scalar", detail::put_base64_scalar}, {"dispatched", put_base64}};
    if (auto v = detail::put_base64_vector()) out.push_back({"vector", v});
    return out;
}

// Copies `data` into an allocation of its exact size and writes its text into one of exactly
// base64_length bytes.
std::string encode_exact(detail::PutBase64 put, std::span<const uint8_t> data) {
    auto in = std::make_unique<uint8_t[]>(data.size());
    if (!data.empty()) std::memcpy(in.get(), data.data(), data.size());
    const size_t len = base64_length(data.size());
    auto out = std::make_unique<char[]>(len);
    char* end = put(out.get(), std::span<const uint8_t>(in.get(), data.size()));
    EXPECT_EQ(end, out.get() + len);
    return std::string(out.get(), static_cast<size_t>(end - out.get()));
}
}  // namespace

TEST(Base64, EveryPathEveryLengthOnRandomBytes) {
    std::mt19937 rng(20261213);
    for (const Path& path : paths()) {
        for (size_t len = 0; len <= 100; ++len) {
            for (int round = 0; round < 4; ++round) {
                std::vector<uint8_t> data(len);
                for (auto& b : data) b = static_cast<uint8_t>(rng());
                ASSERT_EQ(encode_exact(path.put, data), bitwise(data)) << path.name << " length " << len;
            }
        }
    }
}

// The 48 bytes whose six-bit groups count 0..63 give the whole alphabet in order, so every
// character's mapping is checked in every position of a vector step.
TEST(Base64, EveryPathWritesTheWholeAlphabet) {
    std::vector<uint8_t> counting(48);
    for (unsigned g = 0; g < 64; ++g)
        for (unsigned b = 0; b < 6; ++b)
            if ((g >> (5 - b)) & 1u) counting[(6 * g + b) / 8] |= static_cast<uint8_t>(0x80u >> ((6 * g + b) % 8));
    for (const Path& path : paths()) {
        for (size_t shift = 0; shift < 48; shift += 3) {
            std::vector<uint8_t> rotated(counting.begin() + static_cast<long>(shift), counting.end());
            rotated.insert(rotated.end(), counting.begin(), counting.begin() + static_cast<long>(shift));
            const std::string want = std::string(kAlphabet + shift / 3 * 4, 64 - shift / 3 * 4) + std::string(kAlphabet, shift / 3 * 4);
            EXPECT_EQ(encode_exact(path.put, rotated), want) << path.name << " shift " << shift;
        }
    }
}

TEST(PbBase64, PaddingAndAlphabet) {
    struct Case { std::vector<uint8_t> in; const char* want; };
    const Case cases[] = {
        {{}, ""}, {{0x00}, "AA=="}, {{1, 2}, "AQI="}, {{1, 2, 3}, "AQID"},
        {{0xFB, 0xFF, 0xBF}, "+/+/"}, {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.want);
}

TEST(PbBase64, EveryLengthMatchesABitwiseEncoding) {
    // Long inputs take the writer's wide steps: every length and offset against six bits at a time.
    std::vector<uint8_t> data(80);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
    for (size_t len = 0; len <= data.size(); ++len) {
        const std::span<const uint8_t> part(data.data(), len);
        EXPECT_EQ(base64_encode(part), bitwise(part)) << len;
    }
}

}  // namespace test_base64
