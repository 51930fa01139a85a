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

FrameCutter::FrameCutter(const HeaderEntry& header, size_t capacity)
    : prefix_(header.header_prefix),
      header_len_(header.header_len),
      header_version_(header.header_version),
      capacity_(capacity) {
    buffer_.reserve(capacity_);
}

FrameCutter::FrameCutter(const FrameCutter& o)
    : prefix_(o.prefix_),
      header_len_(o.header_len_),
      header_version_(o.header_version_),
      capacity_(o.capacity_),
      expected_length_(o.expected_length_),
      pad_len_(o.pad_len_) {
    buffer_.reserve(capacity_);
    const auto h = o.held();
    buffer_.assign(h.begin(), h.end());
}

FrameCutter& FrameCutter::operator=(const FrameCutter& o) {
    if (this == &o) return *this;
    prefix_ = o.prefix_;
    header_len_ = o.header_len_;
    header_version_ = o.header_version_;
    capacity_ = o.capacity_;
    buffer_.reserve(capacity_);
    const auto h = o.held();
    buffer_.assign(h.begin(), h.end());  // keeps the room already reserved
    pos_ = 0;
    expected_length_ = o.expected_length_;
    pad_len_ = o.pad_len_;
    last_frame_ = 0;
    after_frame_ = false;
    return *this;
}

size_t FrameCutter::append(std::span<const uint8_t> data) {
    // Consumed bytes leave once per append, so a chunk of many small frames costs one move of
    // the rest rather than one per frame.
    if (pos_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(pos_));
        last_frame_ = 0;
        pos_ = 0;
    }
    const size_t take = std::min(capacity_ - buffer_.size(), data.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    return take;
}

void FrameCutter::clear() {
    buffer_.clear();
    pos_ = 0;
    last_frame_ = 0;
    after_frame_ = false;
    forget();
}

std::optional<size_t> FrameCutter::find_prefix(std::span<const uint8_t> hay) const {
    const size_t p = prefix_.size();
    if (p == 0 || hay.size() < p) return std::nullopt;
    // Most searches start on a frame: the prefix right at the front needs no scan.
    if (starts_with_prefix(hay)) return 0;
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

void FrameCutter::resynchronise() {
    forget();
    const auto rest = held();
    if (auto i = find_prefix(rest)) {
        pos_ += *i;
        return;
    }
    pos_ = buffer_.size() - partial_prefix_tail(rest);
}

void FrameCutter::reject() {
    if (!after_frame_) return;
    after_frame_ = false;
    pos_ = last_frame_ + prefix_.size();
    resynchronise();
}

Cut FrameCutter::next() {
    using K = Cut::Kind;
    if (frameless()) {
        clear();
        return Cut{K::NeedMore};
    }
    const size_t p = prefix_.size();
    const size_t H = header_len_;
    const auto rest = held();
    std::optional<size_t> found;  // where the prefix is, once searched
    if (after_frame_) {
        after_frame_ = false;
        // After a frame the search goes on only towards a prefix; other bytes wait for more.
        found = find_prefix(rest);
        if (!found) return Cut{K::NeedMore};
    }
    if (rest.size() <= H) return Cut{K::NeedMore};
    if (expected_length_ == 0) {
        auto i = found ? found : find_prefix(rest);
        if (!i) {
            pos_ = buffer_.size() - partial_prefix_tail(rest);
            return Cut{K::NoPrefix, rest};
        }
        if (*i > 0) {
            pos_ += *i;
            return Cut{K::Junk, rest.first(*i)};
        }
        const uint8_t* f = rest.data();
        size_t E = 0, P = 0;
        if (header_version_ == 0) {
            const size_t L = be16(f + 6);
            P = (4 - (H + L) % 4) % 4;
            E = H + L + P + 4;
        } else {
            const size_t L = le16(f + p);
            E = H + L + 2;
        }
        if (E > capacity_) {
            pos_ += p;
            resynchronise();
            return Cut{K::TooLarge, rest.first(H), E};
        }
        expected_length_ = E;
        pad_len_ = P;
    }
    const size_t E = expected_length_;
    if (E > rest.size()) return Cut{K::NeedMore, {}, E};
    const size_t P = pad_len_;
    const auto frame = rest.first(E);
    const uint8_t* f = frame.data();
    uint32_t received = 0, calculated = 0;
    if (header_version_ == 0) {
        received = be32(f + E - 4);
        calculated = wv::utils::crc32_words({f, E - 4});
    } else {
        received = le16(f + E - 2);
        calculated = wv::utils::crc16_modbus({f, E - 2});
    }
    if (received != calculated) {
        pos_ += p;
        resynchronise();
        return Cut{K::BadChecksum, frame, E, 0, received, calculated};
    }
    forget();
    last_frame_ = pos_;
    pos_ += E;
    after_frame_ = true;
    return Cut{K::Frame, frame, E, P};
}

}  // namespace wv::proto
