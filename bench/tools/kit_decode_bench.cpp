// Benchmark tool: the kit's receive path as the module runs it for each frame payload (decode of a
// sensor-to-app payload into the typed message, then its JSON text), timed in-process.
//
//   wv_kit_decode_bench ROUNDS < payloads   (one hex payload a line)
//
// Prints "messages=<n> seconds=<t> json_bytes=<n> failures=<n>".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "proto/messages.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ROUNDS < payloads\n", argv[0]);
        return 2;
    }
    const long rounds = std::atol(argv[1]);
    std::vector<std::vector<uint8_t>> payloads;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        std::vector<uint8_t> p;
        for (size_t i = 0; i + 1 < line.size(); i += 2) p.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        payloads.push_back(std::move(p));
    }
    constexpr auto kSensor = static_cast<uint8_t>(wv::proto::QabModuleId::Sensor);
    constexpr auto kApp = static_cast<uint8_t>(wv::proto::QabModuleId::App);
    size_t failures = 0, json_bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long r = 0; r < rounds; ++r) {
        for (const auto& p : payloads) {
            auto m = wv::proto::decode_qab_payload(kSensor, kApp, p);
            if (!m) {
                ++failures;
                continue;
            }
            auto j = m->to_json();
            if (!j) ++failures;
            else json_bytes += j->size();
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("messages=%zu seconds=%.6f json_bytes=%zu failures=%zu\n", payloads.size() * static_cast<size_t>(rounds),
                secs, json_bytes, failures);
    return failures ? 1 : 0;
}
