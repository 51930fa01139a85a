/*
 * Decodes raw sample byte strings into numeric vectors. Each parser first checks that the length
 * is a whole number of samples or sample groups; otherwise it logs an Error under kTarget and
 * returns an empty vector. It then walks the bytes at a fixed stride. The 16-bit parsers share
 * le_i16.
 */
#include "data_handler/afe_handler.hpp"

#include "utils/log.hpp"

namespace wv::data_handler {
namespace {
constexpr const char* kTarget = "wv_zelto_sdk::data_handler::afe_handler";

// Byte 0 is the low byte: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives -1 through the
// unsigned-to-signed cast.
int16_t le_i16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }
}  // namespace

std::vector<int16_t> parse_xyz_samples(std::span<const uint8_t> data) {
    if (data.size() % 6 != 0) {
        WV_ERROR(kTarget, "Invalid data length: {}", data.size());
        return {};
    }
    std::vector<int16_t> out;
    out.reserve(data.size() / 2);
    for (size_t i = 0; i < data.size(); i += 2) out.push_back(le_i16(&data[i]));
    return out;
}

std::vector<double> parse_afe_samples(std::span<const uint8_t> data) {
    if (data.size() % 3 != 0) {
        WV_ERROR(kTarget, "Invalid data length: {}", data.size());
        return {};
    }
    std::vector<double> out;
    out.reserve(data.size() / 3);
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t raw = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        // Bytes FF FF FF give raw 0xFFFFFF; the set sign bit fills the top byte, so count is -1,
        // about -0.048 microvolts.
        if (raw & 0x800000u) raw |= 0xFF000000u;  // sign of the 24-bit count
        auto count = static_cast<int32_t>(raw);
        out.push_back((static_cast<double>(count) * AFE_VOLTS_PER_COUNT) * 1000000.0);
    }
    return out;
}

std::vector<double> parse_flex_samples(std::span<const uint8_t> data) {
    constexpr size_t kChannels = 6;
    constexpr size_t kGroup = kChannels * 2;
    if (data.size() % kGroup != 0) {
        WV_ERROR(kTarget, "Invalid data length: {}", data.size());
        return {};
    }
    const size_t groups = data.size() / kGroup;
    std::vector<double> out;
    out.reserve(groups * kChannels);
    for (size_t ch = 0; ch < kChannels; ++ch)
        for (size_t g = 0; g < groups; ++g) out.push_back(le_i16(&data[g * kGroup + ch * 2]));
    return out;
}

}  // namespace wv::data_handler
