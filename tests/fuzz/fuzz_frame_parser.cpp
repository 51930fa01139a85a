// The frame parser of every product kind, fed a byte stream in chunks of any size: it never
// crashes, never holds more than its buffer, and whatever it publishes renders as JSON and text.
// Input: kind selector, chunk-size seed, then the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "proto/msg_parser.hpp"

namespace {
using wv::proto::MsgType;
#define WV_FUZZ_KIND(name, value) MsgType::name,
constexpr MsgType kKinds[] = {WV_MSG_TYPE(WV_FUZZ_KIND)};
#undef WV_FUZZ_KIND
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
