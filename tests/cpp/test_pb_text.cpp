// Float text, JSON string escaping and the JSON writer of the messages.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protobuf/qab_proto.hpp"
#include "utils/base64.hpp"
#include "utils/float_text.hpp"
#include "utils/json.hpp"

namespace test_pb_text {

using namespace wv::utils;

TEST(PbFloatText, JsonLayout) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { float v; const char* want; };
    const Case cases[] = {
        {1.0f, "1.0"}, {25.0f, "25.0"}, {0.5f, "0.5"}, {3.1415927f, "3.1415927"},
        {0.000001f, "0.000001"}, {1e-7f, "1e-7"}, {1.5e-7f, "1.5e-7"}, {1e13f, "1e13"},
        {1e12f, "1000000000000.0"}, {1e14f, "1e14"}, {2.5e20f, "2.5e20"},
        {3.4028235e38f, "3.4028235e38"}, {0.1f, "0.1"}, {250.0f, "250.0"}, {0.25f, "0.25"},
        {-5.5f, "-5.5"}, {0.0f, "0.0"}, {-0.0f, "-0.0"}, {nan, "null"}, {inf, "null"},
        {-inf, "null"}, {1.17549435e-38f, "1.1754944e-38"}, {1e-45f, "1e-45"},
        {123456.79f, "123456.79"}, {0.00001234f, "0.00001234"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_json(c.v), c.want) << c.want;
}

TEST(PbFloatText, DebugLayout) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { float v; const char* want; };
    const Case cases[] = {
        {1.0f, "1.0"}, {0.25f, "0.25"}, {-3.5f, "-3.5"}, {0.00001f, "1e-5"}, {0.0f, "0.0"},
        {-0.0f, "-0.0"}, {1e16f, "1e16"}, {2.5e16f, "2.5e16"}, {2.5e-7f, "2.5e-7"},
        {0.0001f, "0.0001"}, {1e15f, "1000000000000000.0"}, {nan, "NaN"}, {inf, "inf"},
        {-inf, "-inf"}, {0.1f, "0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_debug(c.v), c.want) << c.want;
}

TEST(PbFloatText, ShortestDigitsReadBack) {
    // Every text must read back to the same float (checks the digit extraction on awkward values).
    uint32_t bits = 0x00000001;
    for (int i = 0; i < 20000; ++i, bits = bits * 2654435761u + 12345u) {
        float f;
        std::memcpy(&f, &bits, 4);
        if (!std::isfinite(f)) continue;
        EXPECT_EQ(std::strtof(f32_json(f).c_str(), nullptr), f) << f32_json(f);
        EXPECT_EQ(std::strtof(f32_debug(f).c_str(), nullptr), f) << f32_debug(f);
    }
}

// The digits and exponent of a text: "-0.00125" -> ("125", -3), "1.5e-7" -> ("15", -7).
static std::pair<std::string, int> digits_of(const std::string& text) {
    std::string digits;
    int point = -1, exp = 0;
    size_t i = text[0] == '-' ? 1 : 0;
    for (; i < text.size() && text[i] != 'e'; ++i) {
        if (text[i] == '.') point = static_cast<int>(digits.size());
        else digits += text[i];
    }
    if (i < text.size()) exp = std::atoi(text.c_str() + i + 1);
    if (point < 0) point = static_cast<int>(digits.size());
    size_t lead = 0;
    while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
    digits.erase(0, lead);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return {digits, point - static_cast<int>(lead) - 1 + exp};
}

TEST(PbFloatText, DigitsAreThoseOfToChars) {
    // The writer finds the shortest digits itself and must agree with std::to_chars everywhere:
    // on a spread of bit patterns, on neighbours of powers of two and ten (uneven gaps, exact
    // ties), on integers past 2^24, on subnormals and at the ends of the range.
    std::vector<float> values;
    for (uint32_t bits = 1, i = 0; i < 200000; ++i, bits = bits * 2654435761u + 12345u) {
        float f;
        std::memcpy(&f, &bits, 4);
        values.push_back(f);
    }
    const auto around = [&](float p) {
        values.push_back(p);
        float f = p;
        for (int k = 0; k < 8; ++k) values.push_back(f = std::nextafter(f, 0.0f));
        f = p;
        for (int k = 0; k < 8; ++k) values.push_back(f = std::nextafter(f, INFINITY));
    };
    for (int e = -149; e <= 127; ++e) around(std::ldexp(1.0f, e));
    for (int e = -45; e <= 38; ++e) around(std::strtof(("1e" + std::to_string(e)).c_str(), nullptr));
    for (float f = 16777216.0f; f < 16777216.0f * 8; f = std::nextafter(f, INFINITY)) {
        values.push_back(f);
        if (values.size() > 400000) break;
    }
    for (uint32_t bits = 1; bits < 5000; ++bits) {
        float f;
        std::memcpy(&f, &bits, 4);
        values.push_back(f);
    }
    values.push_back(std::numeric_limits<float>::max());
    values.push_back(std::nextafter(std::numeric_limits<float>::max(), 0.0f));
    for (int i = 1; i < 100000; ++i) values.push_back(static_cast<float>(i) / 512.0f);  // exact decimals, ties
    for (float v : values) {
        if (!std::isfinite(v) || v == 0.0f) continue;
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
        ASSERT_EQ(digits_of(f32_json(v)), digits_of(std::string(buf, r.ptr))) << f32_json(v);
    }
}

TEST(PbJsonString, Escaping) {
    struct Case { std::string in; const char* want; };
    const Case cases[] = {
        {"a\"b\n", R"("a\"b\n")"}, {"\\/", R"("\\/")"},
        {std::string("\b\t\f\r\x01\x1f\0", 7), R"("\b\t\f\r\u0001\u001f\u0000")"},
        {"h\xC3\xA9\x7f", "\"h\xC3\xA9\x7f\""}, {"", R"("")"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::append_string(out, c.in);
        EXPECT_EQ(out, c.want);
        // The writer into reserved room gives the same text, within its bound.
        std::string room(json::string_bound(c.in.size()), '\0');
        char* end = json::put_string(room.data(), c.in);
        EXPECT_EQ(std::string(room.data(), end), c.want);
    }
}

// A message's JSON is appended after what the buffer holds, however far it outgrows the room
// reserved at first.
TEST(PbJsonWriter, AppendsAndGrowsPastTheFirstRoom) {
    wv::qab_proto::FlexData m;
    m.seq_num = 7;
    std::string want = R"(prefix{"seqNum":7,"channelAdcValue":[)";
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> b(31 + i % 3);
        for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 7 + k);
        want += (i ? ",\"" : "\"") + base64_encode(b) + "\"";
        m.channel_adc_value.push_back(std::move(b));
    }
    want += "]}";
    std::string out = "prefix";
    ASSERT_TRUE(wv::pb::serialize(m, out));
    EXPECT_EQ(out, want);
}

}  // namespace test_pb_text
