#pragma once
// Frames written independently of the builder, for the parser tests.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/crc.hpp"

namespace wvtest {

using Bytes = std::vector<uint8_t>;

inline void put_crc16(Bytes& f) {
    uint16_t crc = wv::utils::crc16_modbus(f);
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
}

// Header version 2: prefix, length (LE), source, destination, reserved, payload, CRC-16 (LE).
inline Bytes v2_frame(const Bytes& prefix, uint8_t source, uint8_t destination, const Bytes& payload) {
    Bytes f = prefix;
    f.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.insert(f.end(), {source, destination, 0x00});
    f.insert(f.end(), payload.begin(), payload.end());
    put_crc16(f);
    return f;
}

inline Bytes qab_frame(uint8_t source, uint8_t destination, const Bytes& payload) {
    return v2_frame({'H', 'Q', 'V', 'T', 0x02, 0x0C}, source, destination, payload);
}

// Header version 1: prefix, length (LE), payload, CRC-16 (LE).
inline Bytes v1_frame(uint8_t type, const Bytes& payload) {
    Bytes f{'H', 'Q', 'V', 'T', 0x01, type};
    f.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.insert(f.end(), payload.begin(), payload.end());
    put_crc16(f);
    return f;
}

// Header version 0 (hand): "MxDk", destination, source, length (BE), payload, zero padding to a
// word, word-wise CRC-32 (BE).
inline Bytes zelto_frame(uint8_t source, uint8_t destination, const Bytes& payload) {
    Bytes f{'M', 'x', 'D', 'k', destination, source, static_cast<uint8_t>(payload.size() >> 8),
            static_cast<uint8_t>(payload.size() & 0xFF)};
    f.insert(f.end(), payload.begin(), payload.end());
    while (f.size() % 4) f.push_back(0);
    uint32_t crc = wv::utils::crc32_words(f);
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(crc >> s));
    return f;
}

// A varint, seven bits a byte, lowest first.
inline Bytes varint(uint64_t v) {
    Bytes out;
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
    return out;
}

// A kit's frame (source 3, destination 1) carrying a SensorApp with msg_id `id` (field 1).
inline Bytes sensor_frame(uint32_t id) {
    Bytes payload{0x08};
    const Bytes v = varint(id);
    payload.insert(payload.end(), v.begin(), v.end());
    return qab_frame(3, 1, payload);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace wvtest
