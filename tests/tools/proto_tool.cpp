// Test-only command-line face of the protobuf engine, driven by the Python cross-check and the
// benchmark.
//
// Line mode (default): each stdin line is "<op> <Type> <hex payload>", answered by one line:
//   json     -> "OK <json>" | "DECODE_ERR <error debug text>" | "JSON_ERR <message>"
//   debug    -> "OK <debug text>" | "DECODE_ERR ..."
//   reencode -> "OK <hex of the re-encoded body>" | "DECODE_ERR ..."
// Batch mode: "--bench <Type> <rounds>" reads one hex payload per stdin line, then decodes and
// renders JSON for all of them <rounds> times and prints "messages=<n> bytes=<n> seconds=<t>".
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "protobuf/pb/pb.hpp"
#include "pb_registry.hpp"

namespace {

using wv::pb::testing::AnyMsg;

// ok is false for odd lengths and stops at the first non-hex digit: "0aF" fails on length and "1g"
// fails on its digit. The bytes decoded up to that point are still returned, and an empty string
// succeeds with no bytes.
std::vector<uint8_t> from_hex(std::string_view s, bool& ok) {
    std::vector<uint8_t> out;
    ok = s.size() % 2 == 0;
    auto nib = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (size_t i = 0; ok && i + 1 < s.size(); i += 2) {
        int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0) ok = false;
        else out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string to_hex(const std::vector<uint8_t>& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += kHex[x >> 4];
        s += kHex[x & 15];
    }
    return s;
}

// Splits at the first two spaces; the payload is optional and decodes as empty. The type is
// checked first, then the hex, then the decode. The op is checked only after a successful decode,
// so an unknown op with a payload that fails to decode answers DECODE_ERR, not BAD_OP.
std::string answer(const std::string& line) {
    const size_t a = line.find(' ');
    if (a == std::string::npos) return "BAD_REQUEST";
    const size_t b = line.find(' ', a + 1);
    const std::string op = line.substr(0, a);
    const std::string type = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    const std::string payload = b == std::string::npos ? "" : line.substr(b + 1);
    const auto* t = wv::pb::testing::find_type(type);
    if (!t) return "BAD_TYPE " + type;
    bool ok;
    auto bytes = from_hex(payload, ok);
    if (!ok) return "BAD_HEX";
    AnyMsg m(*t);
    // Merges into a freshly created default instance of the type.
    auto r = wv::pb::engine::merge(m.desc(), m.get(), bytes);
    if (!r) return "DECODE_ERR " + r.error().debug_text();
    std::string out;
    if (op == "json") {
        auto j = wv::pb::engine::json(m.desc(), m.get(), out);
        if (!j) return "JSON_ERR " + j.error().message;
    } else if (op == "debug") {
        wv::pb::engine::debug(m.desc(), m.get(), out);
    } else if (op == "reencode") {
        std::vector<uint8_t> enc;
        // Reserving the exact encoded length means encode fills the buffer without growing it.
        enc.reserve(wv::pb::engine::encoded_len(m.desc(), m.get()));
        wv::pb::engine::encode(m.desc(), m.get(), enc);
        out = to_hex(enc);
    } else {
        return "BAD_OP " + op;
    }
    return "OK " + out;
}

// Reads all payloads before the clock starts, so reading and hex decoding stay out of the timing;
// empty lines are skipped and a bad line exits with 2. Each decode builds a new AnyMsg inside the
// timed loop, so creation and destruction are counted. json_bytes sums the output sizes so the
// rendering has a visible use. Any failure makes the exit status 1.
int bench(const std::string& type, long rounds) {
    const auto* t = wv::pb::testing::find_type(type);
    if (!t) {
        std::fprintf(stderr, "unknown type %s\n", type.c_str());
        return 2;
    }
    std::vector<std::vector<uint8_t>> payloads;
    size_t total = 0;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        bool ok;
        payloads.push_back(from_hex(line, ok));
        if (!ok) {
            std::fprintf(stderr, "bad hex line\n");
            return 2;
        }
        total += payloads.back().size();
    }
    std::string out;
    size_t failures = 0, checksum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long r = 0; r < rounds; ++r) {
        for (const auto& p : payloads) {
            AnyMsg m(*t);
            if (!wv::pb::engine::merge(m.desc(), m.get(), p)) {
                ++failures;
                continue;
            }
            out.clear();
            if (!wv::pb::engine::json(m.desc(), m.get(), out)) ++failures;
            checksum += out.size();
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("messages=%zu bytes=%zu seconds=%.6f failures=%zu json_bytes=%zu\n",
                payloads.size() * static_cast<size_t>(rounds), total * static_cast<size_t>(rounds), secs,
                failures, checksum);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // atol returns 0 for non-numeric text, so a bad rounds value runs no rounds and prints zero
    // counts.
    if (argc == 4 && std::string(argv[1]) == "--bench") return bench(argv[2], std::atol(argv[3]));
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--bench <Type> <rounds>] < input\n", argv[0]);
        return 2;
    }
    for (std::string line; std::getline(std::cin, line);) {
        std::cout << answer(line) << '\n';
        // Flushes after every answer, so a driver that waits for each reply gets it before it
        // sends the next line.
        std::cout.flush();
    }
    return 0;
}
