// Frame cutting with checksums, decoding excluded: the frame parser's cutter (it cuts every whole
// frame out of the chunk where it lies, with its checksum checked, and keeps the frame still
// arriving) over a capture of valid kit frames, in chunks of 64 B, 4 KB and 64 KB; beside it
// memcpy of the same capture in the same chunks. Interleaved rounds, median and spread. Rates
// are over the timing thread's CPU time (a loaded machine shares its cores: wall time then
// mostly counts other processes); the wall-time rates are printed beside them.
// Built and run by bench/bench_kit_stream.py (a Release build in build/bench); the first
// argument names the build timed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "proto/enums.hpp"
#include "proto/frame_cutter.hpp"
#include "proto/msg_parser.hpp"
#include "utils/crc.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Kit frames (header version 2) of 40 to 400 payload bytes, like a sensor stream's mix.
Bytes capture(size_t size) {
    const auto entry = wv::proto::header_entry(wv::proto::MsgType::Qab);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> len(40, 400), byte(0, 255);
    Bytes out;
    while (out.size() < size) {
        const size_t n = static_cast<size_t>(len(rng));
        Bytes f = entry.header_prefix;
        f.push_back(static_cast<uint8_t>(n & 0xFF));
        f.push_back(static_cast<uint8_t>(n >> 8));
        f.insert(f.end(), {3, 1, 0});
        for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(byte(rng)));
        const uint16_t crc = wv::utils::crc16_modbus(f);
        f.push_back(static_cast<uint8_t>(crc & 0xFF));
        f.push_back(static_cast<uint8_t>(crc >> 8));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// The parser's loop without decoding: the parser's own cutter cuts each chunk where it lies,
// keeping only a frame still arriving, and hands out every whole frame; returns the number of
// frames cut.
size_t cut_all(const Bytes& data, size_t chunk) {
    using wv::proto::Cut;
    wv::proto::FrameCutter cutter(wv::proto::header_entry(wv::proto::MsgType::Qab), wv::proto::BUFFER_MAX_SIZE);
    const std::span<const uint8_t> all(data);
    size_t frames = 0;
    for (size_t at = 0; at < data.size();) {
        at += cutter.lend(all.subspan(at, std::min(chunk, data.size() - at)));
        for (Cut c = cutter.next(); c.kind != Cut::Kind::NeedMore; c = cutter.next())
            if (c.kind == Cut::Kind::Frame) ++frames;
        cutter.keep();  // as the parser does when its call ends
    }
    return frames;
}

size_t copy_all(const Bytes& data, size_t chunk, Bytes& dest) {
    for (size_t at = 0; at < data.size(); at += chunk)
        std::memcpy(dest.data() + at, data.data() + at, std::min(chunk, data.size() - at));
    return dest[data.size() / 2];
}

double load_average() {
    std::ifstream f("/proc/loadavg");
    double l = 0;
    f >> l;
    return l;
}

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const char* build = argc > 1 ? argv[1] : "unknown";
    const Bytes data = capture(32u << 20);
    Bytes dest(data.size());
    const size_t expected = cut_all(data, 65536);
    std::printf("build timed: %s\n", build);
    std::printf("capture: %.1f MB of kit frames (%zu frames), load average before: %.2f\n", data.size() / 1e6,
                expected, load_average());
    std::printf("MB/s over CPU time (median, lowest-highest of 7 interleaved rounds); wall-time medians after '|'\n");
    std::printf("%8s %22s %12s %9s | %10s %12s\n", "chunk", "cut", "memcpy", "cut/copy", "cut wall", "memcpy wall");
    size_t sink = 0;
    for (size_t chunk : {size_t{64}, size_t{4096}, size_t{65536}}) {
        std::vector<double> cut_rates, copy_rates, cut_wall, copy_wall;
        for (int round = 0; round < 7; ++round) {  // interleaved rounds
            const auto w0 = Clock::now();
            const double c0 = cpu_now();
            const size_t frames = cut_all(data, chunk);
            const double c1 = cpu_now();
            const auto w1 = Clock::now();
            sink += copy_all(data, chunk, dest);
            const double c2 = cpu_now();
            const auto w2 = Clock::now();
            if (frames != expected) {
                std::printf("chunk %zu: %zu frames, expected %zu\n", chunk, frames, expected);
                return 1;
            }
            const double mb = static_cast<double>(data.size()) / 1e6;
            cut_rates.push_back(mb / (c1 - c0));
            copy_rates.push_back(mb / (c2 - c1));
            cut_wall.push_back(mb / std::chrono::duration<double>(w1 - w0).count());
            copy_wall.push_back(mb / std::chrono::duration<double>(w2 - w1).count());
        }
        const auto [lo, hi] = std::minmax_element(cut_rates.begin(), cut_rates.end());
        const double cut = median(cut_rates), copy = median(copy_rates);
        std::printf("%8zu %8.0f (%5.0f-%-5.0f) %12.0f %9.3f | %10.0f %12.0f\n", chunk, cut, *lo, *hi, copy, cut / copy,
                    median(cut_wall), median(copy_wall));
    }
    if (sink == 1) std::printf("\n");  // keeps the copies
    std::printf("load average after: %.2f\n", load_average());
    return 0;
}
