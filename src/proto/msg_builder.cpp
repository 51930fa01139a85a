/*
 * Frames encoded payloads for each product kind. `create` chooses a header prefix and version per
 * type. `build` writes the prefix, the payload length, the routing bytes (version 2 only), the
 * payload and a CRC trailer. The two process-wide builders are made once and only read afterwards.
 */
#include "proto/msg_builder.hpp"

#include "utils/crc.hpp"
#include "utils/log.hpp"

namespace wv::proto {
namespace {
constexpr const char* kTarget = "wv_zelto_sdk::proto::msg_builder";
}

MsgBuilder MsgBuilder::create(MsgType builder_type) {
    MsgBuilder b;
    b.builder_type = builder_type;
    // Used only in the debug line; other kinds log 10.
    uint8_t project_id = 10;
    if (builder_type == MsgType::Hornix || builder_type == MsgType::Qab) {
        const auto v = static_cast<uint8_t>(builder_type);
        b.header_prefix = {'H', 'Q', 'V', 'T', 0x02, v};
        b.header_version = 2;
        project_id = v;
    } else {
        b.header_prefix = {'M', 'x', 'D', 'k'};
        b.header_version = 0;
    }
    WV_DEBUG(kTarget, "BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", builder_type,
             project_id, b.header_version, bytes_hex(b.header_prefix));
    return b;
}

std::vector<uint8_t> MsgBuilder::build(std::span<const uint8_t> payload, uint8_t destination) const {
    std::vector<uint8_t> out;
    // 5 covers the two length bytes plus three routing bytes, reserved even for version 0. A Qab
    // frame with a 10-byte payload is 6+5+10+2 = 23 bytes, an exact fit.
    out.reserve(header_prefix.size() + 5 + payload.size() + 2);
    out.insert(out.end(), header_prefix.begin(), header_prefix.end());
    const auto len = static_cast<uint16_t>(payload.size());
    out.push_back(static_cast<uint8_t>(len & 0xFF));
    out.push_back(static_cast<uint8_t>(len >> 8));
    if (header_version == 2) {
        out.push_back(0x01);  // source: the host application
        out.push_back(destination);
        out.push_back(reserved);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC spans everything written so far (prefix, length, routing, payload), so it must come
    // before the trailer is appended.
    const uint16_t crc = wv::utils::crc16_modbus(out);
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    return out;
}

const MsgBuilder& QAB_MSG_BUILDER() {
    // A function-local static is initialised once, even with concurrent first calls.
    static const MsgBuilder b = MsgBuilder::create(MsgType::Qab);
    return b;
}

const MsgBuilder& ZELTO_MSG_BUILDER() {
    static const MsgBuilder b = MsgBuilder::create(MsgType::Zelto);
    return b;
}

}  // namespace wv::proto
