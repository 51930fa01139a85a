// The protobuf decoders of both message sets, behind the module numbers that pick the message:
// any payload decodes or fails with a description, and a decoded message renders as JSON and
// debug text. Input: set selector, source module, destination module, then the payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "proto/messages.hpp"

namespace {
template <class M>
void render(const M& m) {
    std::string json;
    (void)m.serialize(json);
    (void)m.debug_text(false);
    (void)m.debug_text(true);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t set = data[0], source = data[1], destination = data[2];
    std::span<const uint8_t> payload(data + 3, size - 3);
    switch (set % 4) {
        case 0:
            if (auto m = wv::proto::decode_qab_payload(source, destination, payload)) render(*m);
            break;
        case 1:
            if (auto m = wv::proto::decode_zelto_payload(source, destination, payload)) render(*m);
            break;
        case 2:
            (void)wv::proto::decode_umtr_to_app(payload);
            break;
        default:
            (void)wv::proto::decode_umtr_to_main(payload);
            break;
    }
    return 0;
}
