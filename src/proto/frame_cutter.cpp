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
      least_frame_(header_len_ + 2),
      header_version_(header.header_version),
      capacity_(capacity),
      copy_below_(bound()) {
    buffer_.reserve(capacity_);
}

FrameCutter::FrameCutter(const FrameCutter& o)
    : prefix_(o.prefix_),
      header_len_(o.header_len_),
      least_frame_(o.least_frame_),
      header_version_(o.header_version_),
      capacity_(o.capacity_),
      expected_length_(o.expected_length_),
      pad_len_(o.pad_len_),
      reach_(o.reach_),
      copy_below_(bound()) {
    buffer_.reserve(capacity_);
    const auto h = o.held();
    buffer_.assign(h.begin(), h.end());
}

FrameCutter& FrameCutter::operator=(const FrameCutter& o) {
    if (this == &o) return *this;
    view_ = nullptr;
    view_size_ = 0;
    pending_.reset();
    frame_in_buffer_ = false;
    prefix_ = o.prefix_;
    header_len_ = o.header_len_;
    least_frame_ = o.least_frame_;
    header_version_ = o.header_version_;
    capacity_ = o.capacity_;
    buffer_.reserve(capacity_);
    const auto h = o.held();
    buffer_.assign(h.begin(), h.end());  // keeps the room already reserved
    pos_ = 0;
    expected_length_ = o.expected_length_;
    pad_len_ = o.pad_len_;
    last_frame_ = 0;
    reach_ = o.reach_;
    after_frame_ = false;
    unlend();
    return *this;
}

size_t FrameCutter::append(std::span<const uint8_t> data) {
    keep();
    drop_consumed();
    const size_t take = std::min(capacity_ - buffer_.size(), data.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    return take;
}

size_t FrameCutter::lend_chunk(std::span<const uint8_t> data) {
    if (frameless()) return append(data);
    if (view_ != nullptr && data.data() == view_ + view_size_) {
        // The same chunk goes on: the bytes in place grow as an append would fill the buffer.
        const size_t take = std::min(capacity_ - (view_size_ - pos_), data.size());
        view_size_ += take;
        return take;
    }
    keep();
    drop_consumed();
    const size_t take = std::min(capacity_ - buffer_.size(), data.size());
    if (take == 0) return 0;
    const auto window = data.first(take);
    if (buffer_.empty()) {
        if (!opens_whole_frame(window)) {
            buffer_.insert(buffer_.end(), window.begin(), window.end());
            return take;
        }
        view_ = window.data();
        view_size_ = take;
        copy_below_ = 0;
        last_frame_ = 0;
        return take;
    }
    if (!after_frame_ && top_up(window)) return take;
    buffer_.insert(buffer_.end(), window.begin(), window.end());
    return take;
}

FrameCutter::Extent FrameCutter::frame_extent(const uint8_t* header) const {
    const size_t H = header_len_;
    if (header_version_ == 0) {
        // The payload is padded to a whole number of words before the CRC-32.
        const size_t L = be16(header + 6);
        const size_t P = (4 - (H + L) % 4) % 4;
        return {H + L + P + 4, P};
    }
    return {H + le16(header + prefix_.size()) + 2, 0};
}

bool FrameCutter::top_up(std::span<const uint8_t> window) {
    const size_t held_n = buffer_.size(), H = header_len_;
    // A frame measured by next() already stands at the front: small chunks that do not complete
    // it cost two comparisons here, no reading of its header.
    Extent x{expected_length_, pad_len_};
    if (x.length == 0) {
        uint8_t header[16];
        if (H > sizeof header || held_n + window.size() < H) return false;
        const size_t from_buffer = std::min(held_n, H);
        std::memcpy(header, buffer_.data(), from_buffer);
        std::memcpy(header + from_buffer, window.data(), H - from_buffer);
        if (!starts_with_prefix({header, H})) return false;
        x = frame_extent(header);
    }
    const auto [E, P] = x;
    if (E > capacity_ || E <= held_n || E > held_n + window.size()) return false;
    const size_t need = E - held_n;
    buffer_.insert(buffer_.end(), window.begin(), window.begin() + static_cast<ptrdiff_t>(need));
    expected_length_ = E;
    pad_len_ = P;
    pending_ = window.subspan(need);
    copy_below_ = 0;
    return true;
}

bool FrameCutter::opens_whole_frame(std::span<const uint8_t> bytes) const {
    return bytes.size() > header_len_ && starts_with_prefix(bytes) && frame_extent(bytes.data()).length <= bytes.size();
}

// Inline: next() is its one caller, once per frame.
inline FrameCutter::Verdict FrameCutter::check(std::span<const uint8_t> frame) const {
    const uint8_t* f = frame.data();
    const size_t E = frame.size();
    if (header_version_ == 0) return {be32(f + E - 4), wv::utils::crc32_words({f, E - 4})};
    return {le16(f + E - 2), wv::utils::crc16_modbus({f, E - 2})};
}

void FrameCutter::keep_lent() noexcept {
    // Within the room reserved at creation: no allocation.
    if (pending_) {
        buffer_.insert(buffer_.end(), pending_->begin(), pending_->end());
        pending_.reset();
    }
    frame_in_buffer_ = false;
    unlend();
    if (view_ == nullptr) return;
    const auto rest = held();
    buffer_.assign(rest.begin(), rest.end());
    view_ = nullptr;
    view_size_ = 0;
    pos_ = 0;
    last_frame_ = 0;
}

void FrameCutter::clear() {
    view_ = nullptr;
    view_size_ = 0;
    pending_.reset();
    frame_in_buffer_ = false;
    buffer_.clear();
    pos_ = 0;
    last_frame_ = 0;
    after_frame_ = false;
    forget();
    unlend();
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
    pos_ = end() - partial_prefix_tail(rest);
}

void FrameCutter::reject() {
    if (!after_frame_) return;
    after_frame_ = false;
    if (frame_in_buffer_) {
        // The frame lies in the buffer and what follows it in the lent chunk: joined, as an
        // append would have held them, for the search through the frame's remaining bytes.
        frame_in_buffer_ = false;
        const std::span<const uint8_t> rest(view_, view_size_);
        view_ = nullptr;
        view_size_ = 0;
        unlend();
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(last_frame_));
        buffer_.insert(buffer_.end(), rest.begin(), rest.end());
        last_frame_ = 0;
    }
    pos_ = last_frame_ + prefix_.size();
    resynchronise();
}

Cut FrameCutter::next() {
    using K = Cut::Kind;
    frame_in_buffer_ = false;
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
            pos_ = end() - partial_prefix_tail(rest);
            return Cut{K::NoPrefix, rest};
        }
        if (*i > 0) {
            pos_ += *i;
            return Cut{K::Junk, rest.first(*i)};
        }
        const uint8_t* f = rest.data();
        const auto [E, P] = frame_extent(f);
        if (E > capacity_) {
            pos_ += p;
            resynchronise();
            return Cut{K::TooLarge, rest.first(H), E};
        }
        expected_length_ = E;
        pad_len_ = P;
        aim();
    }
    const size_t E = expected_length_;
    if (E > rest.size()) return Cut{K::NeedMore, {}, E};
    const size_t P = pad_len_;
    const auto frame = rest.first(E);
    const Verdict v = check(frame);
    if (!v.sound()) {
        // A frame completed by top_up(): the rest of its chunk joins it in the buffer, as an
        // append would have held them, for the search through the frame's remaining bytes.
        if (pending_) keep_lent();
        pos_ += p;
        resynchronise();
        return Cut{K::BadChecksum, frame, E, 0, v.received, v.calculated};
    }
    reach_ = std::max(lend_floor, E);
    forget();
    last_frame_ = pos_;
    pos_ += E;
    after_frame_ = true;
    if (pending_) {
        // The frame completed by top_up() is out (its bytes stay in the buffer); the rest of
        // the chunk is cut in place.
        view_ = pending_->data();
        view_size_ = pending_->size();
        pending_.reset();
        pos_ = 0;
        frame_in_buffer_ = true;
    }
    return Cut{K::Frame, frame, E, P};
}

}  // namespace wv::proto
