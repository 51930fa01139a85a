// The firmware update's command-frame cutter over a serial byte stream in chunks of any size,
// then the frame check and the reply parser on every frame it hands on: it never holds more
// than one incomplete frame, every frame it hands on checks out, and every byte pushed is handed
// on (in a frame or dropped) or still held. Input: chunk-size seed, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/zelto/dfu_cmd_parser.hpp"

namespace {
using namespace wv::proto::zelto;

struct CheckingSink final : DfuFrameSink {
    size_t handed = 0;
    void frame(std::span<const uint8_t> frame) override {
        auto checked = parse_dfu_frame(frame);
        if (!checked) __builtin_trap();  // the cutter hands on checked frames only
        (void)parse_dfu_response(checked->first, checked->second);
        handed += frame.size();
    }
    void dropped(std::span<const uint8_t> bytes) override {
        if (bytes.empty()) __builtin_trap();
        handed += bytes.size();
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t chunk_seed = data[0];
    std::span<const uint8_t> stream(data + 1, size - 1);
    DfuFrameCutter cutter;
    CheckingSink sink;
    for (size_t pos = 0; pos < stream.size();) {
        chunk_seed = chunk_seed * 1103515245u + 12345u;
        size_t n = std::min<size_t>(1 + (chunk_seed >> 16) % 80, stream.size() - pos);
        cutter.push(stream.subspan(pos, n), sink);
        if (cutter.pending() > 67) __builtin_trap();
        pos += n;
        if (sink.handed + cutter.pending() != pos) __builtin_trap();
    }
    // The checks on the raw input as one frame, too.
    if (auto one = parse_dfu_frame(stream)) (void)parse_dfu_response(one->first, one->second);
    return 0;
}
