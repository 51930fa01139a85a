// The frame parser of every product kind, fed a byte stream in chunks of any size: it never
// crashes, never holds more than its buffer, and whatever it publishes renders as JSON and text.
// Its cutter, lending the same stream's chunks, says exactly what it says when they are appended.
// Input: kind selector, chunk-size seed, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/frame_cutter.hpp"
#include "proto/msg_parser.hpp"

namespace {
using wv::proto::MsgType;
#define WV_FUZZ_KIND(name, value) MsgType::name,
constexpr MsgType kKinds[] = {WV_MSG_TYPE(WV_FUZZ_KIND)};
#undef WV_FUZZ_KIND

// Every result of cutting `stream` in chunks of 1..1024 bytes from `seed`, lent or appended, with
// the bytes held after each chunk; a frame whose length is odd is refused, as a failed decode is.
// A small capacity makes frames too large for it and chunks the cutter takes in pieces, and has
// chunks lent as well as copied.
std::vector<uint8_t> cut_log(MsgType kind, size_t seed, std::span<const uint8_t> stream, bool lend) {
    using wv::proto::Cut;
    wv::proto::FrameCutter cutter(wv::proto::header_entry(kind), 600);
    std::vector<uint8_t> log;
    const auto note = [&](uint8_t tag, std::span<const uint8_t> bytes) {
        log.push_back(tag);
        log.push_back(static_cast<uint8_t>(bytes.size()));
        log.push_back(static_cast<uint8_t>(bytes.size() >> 8));
        log.insert(log.end(), bytes.begin(), bytes.end());
    };
    for (size_t pos = 0; pos < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const auto piece = stream.subspan(pos, std::min<size_t>(1 + (seed >> 16) % 1024, stream.size() - pos));
        for (size_t taken = 0; taken < piece.size();) {
            const size_t n = lend ? cutter.lend(piece.subspan(taken)) : cutter.append(piece.subspan(taken));
            if (n == 0) cutter.clear();
            taken += n;
            for (Cut c = cutter.next(); c.kind != Cut::Kind::NeedMore; c = cutter.next()) {
                note(static_cast<uint8_t>(c.kind), c.bytes);
                if (c.kind == Cut::Kind::Frame && c.bytes.size() % 2 == 1) cutter.reject();
            }
        }
        if (lend) cutter.keep();
        note(0xFF, cutter.held());
        pos += piece.size();
    }
    return log;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const MsgType kind = kKinds[data[0] % std::size(kKinds)];
    size_t chunk_seed = data[1];
    std::span<const uint8_t> stream(data + 2, size - 2);

    auto parser = wv::proto::MsgParser::create("fuzz", kind, nullptr);
    auto rx = parser.subscribe();
    for (size_t pos = 0; pos < stream.size();) {
        // Chunk sizes 1..64 from a small generator seeded by the input.
        chunk_seed = chunk_seed * 1103515245u + 12345u;
        size_t n = std::min<size_t>(1 + (chunk_seed >> 16) % 64, stream.size() - pos);
        parser.receive_data("fuzz", stream.subspan(pos, n));
        if (parser.buffer().size() > wv::proto::BUFFER_MAX_SIZE) __builtin_trap();
        pos += n;
    }
    if (cut_log(kind, data[1], stream, true) != cut_log(kind, data[1], stream, false)) __builtin_trap();
    while (auto next = rx.try_recv()) {
        if (next->index() == 2) break;     // closed
        if (next->index() != 0) continue;  // a lag report
        const auto& item = std::get<0>(*next);
        std::string json;
        (void)item.second.serialize(json);
        (void)item.second.debug_text(true);
    }
    return 0;
}
