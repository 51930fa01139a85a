// Frame cutting with checksums, decoding excluded: the frame parser's cutter over a capture of
// valid kit frames, fed in chunks from 1 byte to 16 MiB, three ways side by side in interleaved
// rounds: lent (every whole frame cut where it lies in the chunk, only a frame still arriving
// kept), appended (every chunk copied into the cutter's buffer, then cut) and a plain memcpy of
// the same chunks. Median and spread per way; the ratio lent/appended is taken per round. Rates
// are over the timing thread's CPU time (a loaded machine shares its cores: wall time then mostly
// counts other processes); the wall-time medians are printed beside them.
//
//   wv_frame_cut_bench [LABEL] [--rounds N] [--chunks 1,64,...] [--frame-bytes N] [--tsv]
//   wv_frame_cut_bench --only lent|appended [--chunks ...] [--frame-bytes N]
// LABEL names the build timed. The capture mixes frames of 40 to 400 payload bytes, or with
// --frame-bytes N holds frames of N bytes each (header and checksum included). --tsv prints one
// line per round and chunk instead of the table: "chunk<TAB>lend MB/s<TAB>append MB/s<TAB>memcpy
// MB/s" (bench/bench_frame_cut.py interleaves two builds' tools that way). --only cuts the
// capture's first 4 MB once per chunk, one way, untimed: for an instruction count under
// `valgrind --tool=callgrind --toggle-collect='*::cut_all(*'`, repeatable where timings are not
// (cut_all() is never inlined, so that the count holds the cutting alone). Built by
// bench/bench_frame_cut.py and bench/bench_kit_stream.py (a Release build in build/bench).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Kit frames (header version 2) of 40 to 400 payload bytes, like a sensor stream's mix, or all
// `frame_bytes` long (header and checksum included) when that is not 0.
Bytes capture(size_t size, size_t frame_bytes) {
    const auto entry = wv::proto::header_entry(wv::proto::MsgType::Qab);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> len(40, 400), byte(0, 255);
    Bytes out;
    while (out.size() < size) {
        const size_t n = frame_bytes != 0 ? frame_bytes - entry.header_len - 2 : static_cast<size_t>(len(rng));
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

enum class Way { Lend, Append, Copy };
constexpr Way kWays[] = {Way::Lend, Way::Append, Way::Copy};

// The parser's loop without decoding: each chunk goes in (lent, or appended) as far as the cutter
// takes it, every whole frame is handed out, and a lent chunk's rest is kept when the call ends,
// as the parser does. Returns the number of frames cut. One loop per way, so that neither way's
// code shapes the other's.
template <bool lend>
size_t cut_all_as(std::span<const uint8_t> data, size_t chunk) {
    using wv::proto::Cut;
    wv::proto::FrameCutter cutter(wv::proto::header_entry(wv::proto::MsgType::Qab), wv::proto::BUFFER_MAX_SIZE);
    size_t frames = 0;
    for (size_t at = 0; at < data.size();) {
        const auto piece = data.subspan(at, std::min(chunk, data.size() - at));
        for (size_t taken = 0; taken < piece.size();) {
            const auto rest = piece.subspan(taken);
            taken += lend ? cutter.lend(rest) : cutter.append(rest);
            for (Cut c = cutter.next(); c.kind != Cut::Kind::NeedMore; c = cutter.next())
                if (c.kind == Cut::Kind::Frame) ++frames;
        }
        if (lend) cutter.keep();
        at += piece.size();
    }
    return frames;
}

[[gnu::noinline]] size_t cut_all(std::span<const uint8_t> data, size_t chunk, bool lend) {
    return lend ? cut_all_as<true>(data, chunk) : cut_all_as<false>(data, chunk);
}

size_t copy_all(std::span<const uint8_t> data, size_t chunk, Bytes& dest) {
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

std::string spread(const std::vector<double>& v, int decimals = 0) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", decimals, median(v), decimals, *lo, decimals, *hi);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string build = "unknown";
    int rounds = 7;
    bool tsv = false;
    std::string only;
    size_t frame_bytes = 0;
    std::vector<size_t> chunks = {1, 64, 1024, 4096, 65536, size_t{16} << 20};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--frame-bytes" && i + 1 < argc) {
            frame_bytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--tsv") {
            tsv = true;
        } else if (a == "--chunks" && i + 1 < argc) {
            chunks.clear();
            for (const char* p = argv[++i]; *p != '\0';) {
                char* end = nullptr;
                chunks.push_back(std::strtoull(p, &end, 10));
                p = *end == ',' ? end + 1 : end;
                if (end == p && *p != '\0') break;
            }
        } else {
            build = a;
        }
    }
    const size_t least = wv::proto::header_entry(wv::proto::MsgType::Qab).header_len + 2;
    if (frame_bytes != 0 && (frame_bytes < least || frame_bytes > least + 0xFFFF)) {
        std::printf("--frame-bytes takes %zu to %zu\n", least, least + 0xFFFF);
        return 2;
    }
    if (!only.empty()) {
        if (only != "lent" && only != "appended") {
            std::printf("--only takes lent or appended\n");
            return 2;
        }
        const Bytes data = capture(4u << 20, frame_bytes);
        for (size_t chunk : chunks)
            if (chunk != 0) std::printf("%zu: %zu frames\n", chunk, cut_all(data, chunk, only == "lent"));
        return 0;
    }
    const Bytes data = capture(32u << 20, frame_bytes);
    Bytes dest(data.size());
    if (!tsv) {
        std::printf("build timed: %s\n", build.c_str());
        std::printf("capture: %.1f MB of kit frames (%s), load average before: %.2f\n", data.size() / 1e6,
                    frame_bytes != 0 ? (std::to_string(frame_bytes) + " bytes each").c_str() : "40-400 payload bytes",
                    load_average());
        std::printf("MB/s over CPU time, median (lowest-highest) of %d interleaved rounds; lent/appended per round;"
                    " wall-time medians after '|'\n",
                    rounds);
        std::printf("%9s %22s %22s %20s %22s | %9s %9s\n", "chunk", "lent", "appended", "lent/appended", "memcpy",
                    "lent", "appended");
    }
    size_t sink = 0;
    for (size_t chunk : chunks) {
        if (chunk == 0) continue;
        // Small chunks are timed on the capture's first 4 MB: the same rate, in less time.
        const std::span<const uint8_t> part(data.data(), chunk < 64 ? size_t{4} << 20 : data.size());
        const size_t expected = cut_all(part, 65536, false);
        const double mb = static_cast<double>(part.size()) / 1e6;
        std::vector<double> rate[3], wall[3], ratio;
        for (int round = 0; round < rounds; ++round) {
            // Interleaved: each round runs every way, starting with a different one.
            for (int k = 0; k < 3; ++k) {
                const Way way = kWays[(round + k) % 3];
                const auto w0 = Clock::now();
                const double c0 = cpu_now();
                size_t frames = expected;
                if (way == Way::Copy) sink += copy_all(part, chunk, dest);
                else frames = cut_all(part, chunk, way == Way::Lend);
                const double c1 = cpu_now();
                const auto w1 = Clock::now();
                if (frames != expected) {
                    std::printf("chunk %zu: %zu frames, expected %zu\n", chunk, frames, expected);
                    return 1;
                }
                rate[static_cast<int>(way)].push_back(mb / (c1 - c0));
                wall[static_cast<int>(way)].push_back(mb / std::chrono::duration<double>(w1 - w0).count());
            }
            ratio.push_back(rate[0].back() / rate[1].back());
            if (tsv)
                std::printf("%zu\t%.1f\t%.1f\t%.1f\n", chunk, rate[0].back(), rate[1].back(), rate[2].back());
        }
        if (!tsv)
            std::printf("%9zu %22s %22s %20s %22s | %9.0f %9.0f\n", chunk, spread(rate[0]).c_str(),
                        spread(rate[1]).c_str(), spread(ratio, 3).c_str(), spread(rate[2]).c_str(), median(wall[0]),
                        median(wall[1]));
        std::fflush(stdout);
    }
    if (sink == 1) std::printf("\n");  // keeps the copies
    if (!tsv) std::printf("load average after: %.2f\n", load_average());
    return 0;
}
