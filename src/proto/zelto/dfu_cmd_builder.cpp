/*
 * Builds the firmware-update command frames. Each command helper lays its fields out big-endian
 * into a payload and passes it, with its code byte, to build_dfu_frame. That function either wraps
 * code and payload in a serial frame (header, slave id, length, data, and an 8-bit sum of
 * everything before the sum) or, when raw, returns code and payload alone. Only the transfer
 * builder takes a caller-sized chunk, so only it returns the Result; the other helpers go through
 * built().
 */
#include "proto/zelto/dfu_cmd_builder.hpp"

namespace wv::proto::zelto {
namespace {
// Writes the low 24 bits of v, most significant first, and drops the higher bits: 0x01ABCDEF
// writes AB CD EF.
void put24(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Every caller below stays within 64 bytes of data.
std::vector<uint8_t> built(uint8_t code, std::span<const uint8_t> payload, uint8_t slave_id, bool raw) {
    // An error from build_dfu_frame becomes an empty vector. The callers' payloads of 0, 6, 4 and
    // 1 bytes stay well under the limit.
    auto r = build_dfu_frame(code, payload, slave_id, raw);
    return r ? std::move(*r) : std::vector<uint8_t>{};
}
}  // namespace

Result<std::vector<uint8_t>> build_dfu_frame(uint8_t code, std::span<const uint8_t> payload, uint8_t slave_id,
                                             bool raw) {
    // n counts the code byte plus the payload. A 63-byte payload gives 64, the largest accepted; a
    // 64-byte payload gives 65 and fails.
    const size_t n = payload.size() + 1;
    if (n > kDfuMaxData) return op_error("DATA length exceeds 64 bytes");
    std::vector<uint8_t> out;
    // A serial frame is four bytes longer than its data: header, slave id, length and sum.
    out.reserve(raw ? n : n + 4);
    if (!raw) {
        out.push_back(kDfuFrameHeader);
        out.push_back(slave_id);
        out.push_back(static_cast<uint8_t>(n));
    }
    out.push_back(code);
    out.insert(out.end(), payload.begin(), payload.end());
    if (!raw) {
        uint8_t sum = 0;
        // The sum wraps modulo 256 and also covers header, slave id and length. For example, A5 01
        // 01 F0 adds up to 0x197, so the sum byte is 0x97.
        for (uint8_t b : out) sum = static_cast<uint8_t>(sum + b);
        out.push_back(sum);
    }
    return out;
}

std::vector<uint8_t> build_dfu_query(uint8_t slave_id, bool raw) {
    return built(static_cast<uint8_t>(DfuCmd::QueryDeviceInfo), {}, slave_id, raw);
}

std::vector<uint8_t> build_dfu_start(uint8_t slave_id, uint32_t image_size, bool raw) {
    std::vector<uint8_t> p;
    put24(p, image_size);
    put24(p, kDfuGuard);
    return built(static_cast<uint8_t>(DfuCmd::StartUpgrade), p, slave_id, raw);
}

Result<std::vector<uint8_t>> build_dfu_transfer(uint8_t slave_id, uint32_t offset, std::span<const uint8_t> chunk,
                                                bool raw) {
    std::vector<uint8_t> p;
    // Three offset bytes come before the chunk, so a chunk longer than 60 bytes makes the data 65
    // bytes or more and the call fails.
    p.reserve(3 + chunk.size());
    put24(p, offset);
    p.insert(p.end(), chunk.begin(), chunk.end());
    return build_dfu_frame(static_cast<uint8_t>(DfuCmd::TransferData), p, slave_id, raw);
}

std::vector<uint8_t> build_dfu_done(uint8_t slave_id, uint32_t crc, bool raw) {
    // The CRC travels as all four of its bytes, big-endian, unlike sizes and offsets, which are
    // cut to 24 bits.
    const uint8_t p[] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                         static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    return built(static_cast<uint8_t>(DfuCmd::TransferDone), p, slave_id, raw);
}

std::vector<uint8_t> build_dfu_exit(uint8_t slave_id, bool raw) {
    const uint8_t p[] = {0x04};
    return built(static_cast<uint8_t>(DfuCmd::ExitUpgrade), p, slave_id, raw);
}

}  // namespace wv::proto::zelto
