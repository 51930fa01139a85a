// The firmware update's command-frame cutter over a serial byte stream in chunks of any size,
// then the frame check and the reply parser on every frame it cuts out: it never holds more
// than one incomplete frame, and every frame it hands out checks out. Input: chunk-size seed,
// then the stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/zelto/dfu_cmd_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wv::proto::zelto;
    if (size < 1) return 0;
    size_t chunk_seed = data[0];
    std::span<const uint8_t> stream(data + 1, size - 1);
    DfuFrameCutter cutter;
    for (size_t pos = 0; pos < stream.size();) {
        chunk_seed = chunk_seed * 1103515245u + 12345u;
        size_t n = std::min<size_t>(1 + (chunk_seed >> 16) % 80, stream.size() - pos);
        for (const auto& frame : cutter.push(stream.subspan(pos, n))) {
            auto checked = parse_dfu_frame(frame);
            if (!checked) __builtin_trap();  // the cutter hands out checked frames only
            (void)parse_dfu_response(checked->first, checked->second);
        }
        if (cutter.pending() > 67) __builtin_trap();
        pos += n;
    }
    // The checks on the raw input as one frame, too.
    if (auto one = parse_dfu_frame(stream)) (void)parse_dfu_response(one->first, one->second);
    return 0;
}
