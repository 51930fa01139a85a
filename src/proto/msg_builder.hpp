#pragma once
// Frames an encoded protobuf payload for one product kind. Only header-version-2 kinds (Hornix,
// Qab) are framed here; the hand's version-0 frames are written by the firmware update, which
// takes only the prefix from ZELTO_MSG_BUILDER().
#include <cstdint>
#include <span>
#include <vector>

#include "proto/enums.hpp"

namespace wv::proto {

struct MsgBuilder {
    std::vector<uint8_t> header_prefix;
    MsgType builder_type = MsgType::Zelto;
    uint8_t header_version = 0;
    uint8_t reserved = 0;

    // Hornix and Qab: "HQVT", 0x02, the type value, version 2; every other type: "MxDk",
    // version 0.
    static MsgBuilder create(MsgType builder_type);

    // prefix, payload length (u16 little-endian), [version 2: source 0x01, destination,
    // reserved], payload, CRC-16/MODBUS of all of it (little-endian). The payload must be
    // shorter than 65536 bytes: the length field holds its low 16 bits.
    std::vector<uint8_t> build(std::span<const uint8_t> payload, uint8_t destination) const;
};

// Process-wide builders, made on first use.
const MsgBuilder& QAB_MSG_BUILDER();
const MsgBuilder& ZELTO_MSG_BUILDER();

}  // namespace wv::proto
