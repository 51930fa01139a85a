#include "proto/frame_cutter.hpp"

#include <algorithm>
#include <cstring>

#include "utils/crc.hpp"

namespace wv::proto {
namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

FrameCutter::FrameCutter(std::vector<uint8_t> header_prefix, size_t header_len, uint8_t header_version,
                         size_t max_frame)
    : prefix_(std::move(header_prefix)),
      header_len_(header_len),
      header_version_(header_version),
      max_frame_(max_frame) {}

std::optional<size_t> FrameCutter::find_prefix(std::span<const uint8_t> hay) const {
    const size_t p = prefix_.size();
    if (p == 0 || hay.size() < p) return std::nullopt;
    // memchr for the first byte, then compare the rest: the scan runs at memory speed.
    const uint8_t* base = hay.data();
    const uint8_t* at = base;
    const uint8_t* last = base + (hay.size() - p);
    while (at <= last) {
        const void* hit = std::memchr(at, prefix_[0], static_cast<size_t>(last - at) + 1);
        if (hit == nullptr) return std::nullopt;
        at = static_cast<const uint8_t*>(hit);
        if (std::memcmp(at + 1, prefix_.data() + 1, p - 1) == 0) return static_cast<size_t>(at - base);
        ++at;
    }
    return std::nullopt;
}

size_t FrameCutter::partial_prefix_tail(std::span<const uint8_t> hay) const {
    const size_t max = std::min(hay.size(), prefix_.empty() ? size_t{0} : prefix_.size() - 1);
    for (size_t n = max; n > 0; --n)
        if (std::equal(hay.end() - static_cast<ptrdiff_t>(n), hay.end(), prefix_.begin())) return n;
    return 0;
}

std::span<const uint8_t> FrameCutter::payload(std::span<const uint8_t> frame, size_t pad_len) const {
    const size_t tail = header_version_ == 0 ? 4 + pad_len : 2;
    return frame.subspan(header_len_, frame.size() - tail - header_len_);
}

Cut FrameCutter::cut(std::span<const uint8_t> rest) {
    using K = Cut::Kind;
    const size_t H = header_len_;
    if (expected_length_ == 0) {
        auto i = find_prefix(rest);
        if (!i) return Cut{K::NoPrefix, partial_prefix_tail(rest)};
        if (*i > 0) return Cut{K::Junk, *i};
        if (rest.size() < H) return Cut{K::NeedMore, 0};
        const uint8_t* f = rest.data();
        size_t E = 0, P = 0;
        if (header_version_ == 0) {
            const size_t L = be16(f + 6);
            P = (4 - (H + L) % 4) % 4;
            E = H + L + P + 4;
        } else {
            const size_t L = le16(f + prefix_.size());
            E = H + L + 2;
        }
        if (E > max_frame_) return Cut{K::TooLarge, E};
        expected_length_ = E;
        pad_len_ = P;
    }
    const size_t E = expected_length_;
    if (E > rest.size()) return Cut{K::NeedMore, E};
    const size_t P = pad_len_;
    forget();
    const uint8_t* f = rest.data();
    uint32_t received = 0, calculated = 0;
    if (header_version_ == 0) {
        received = be32(f + E - 4);
        calculated = wv::utils::crc32_words({f, E - 4});
    } else {
        received = le16(f + E - 2);
        calculated = wv::utils::crc16_modbus({f, E - 2});
    }
    if (received != calculated) return Cut{K::BadChecksum, E, 0, received, calculated};
    return Cut{K::Frame, E, P};
}

}  // namespace wv::proto
