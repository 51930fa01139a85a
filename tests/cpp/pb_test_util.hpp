#pragma once
// Helpers shared by the protobuf tests: hex in and out, and one outcome text per decode.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "../tools/pb_registry.hpp"

namespace pbt {

inline std::vector<uint8_t> hex(std::string_view s) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(const std::vector<uint8_t>& b) {
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02X}", i ? " " : "", b[i]);
    return s;
}

// One decode case of the tables: the JSON on success, the error's debug text on failure.
struct DecodeCase {
    const char* what;
    const char* type;
    const char* payload;
    const char* want;
};
#define PBT_ERR(desc, ...) "DecodeError { description: \"" desc "\", stack: [" __VA_ARGS__ "] }"

// The JSON object of m, or "error: <message>".
template <class M>
std::string json(const M& m) {
    auto r = wv::pb::to_json(m);
    return r ? *r : "error: " + r.error().message;
}

template <class E>
int32_t v(E e) {
    return static_cast<int32_t>(e);
}

// The error's debug text on failure, else the JSON object (or "json: <error>").
inline std::string outcome(std::string_view type, std::string_view payload_hex) {
    const auto* t = wv::pb::testing::find_type(type);
    if (!t) return "no such type";
    wv::pb::testing::AnyMsg m(*t);
    auto bytes = hex(payload_hex);
    auto r = wv::pb::engine::merge(m.desc(), m.get(), bytes);
    if (!r) return r.error().debug_text();
    std::string out;
    auto j = wv::pb::engine::json(m.desc(), m.get(), out);
    if (!j) return "json: " + j.error().message;
    return out;
}

}  // namespace pbt
