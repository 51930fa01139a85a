#pragma once
// The frame cutter of the framed message protocol, in the manner of an HDLC decoder: it holds the
// received bytes not consumed yet, finds the frame at their front, checks its checksum and says
// what it found: a whole frame, a need for more bytes, bytes dropped (with the reason), or a frame
// longer than its buffer. After a bad frame it resynchronises on the next header prefix by itself.
// It neither logs nor decodes: its caller (the frame parser, the benchmark) decides what a result
// means.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/enums.hpp"

namespace wv::proto {

struct Cut {
    enum class Kind : uint8_t {
        Frame,        // `bytes` is a whole frame whose checksum matches; consumed
        NeedMore,     // nothing more to cut until bytes arrive; `length` is the frame's, 0 when unknown
        Junk,         // `bytes` stood before the next prefix and belong to no frame; dropped
        NoPrefix,     // no prefix in `bytes` (every byte held): dropped but for a prefix still arriving
        BadChecksum,  // `bytes` is the frame at the front and fails its checksum; its prefix dropped
        TooLarge,     // the header at the front announces `length` bytes, more than the buffer holds
    };
    Kind kind;
    // Valid until the next append(), lend(), keep() or clear(). A dropped frame's bytes stay
    // readable meanwhile.
    std::span<const uint8_t> bytes{};
    size_t length = 0;
    size_t pad_len = 0;       // Frame: its padding (header version 0)
    uint32_t received = 0;    // BadChecksum: the checksum carried by the frame
    uint32_t calculated = 0;  // BadChecksum: the checksum of its bytes
};

class FrameCutter {
public:
    // `capacity` bytes are reserved at once: the most the cutter ever holds.
    FrameCutter(const HeaderEntry& header, size_t capacity);
    // A copy holds the bytes not consumed yet (a frame handed out before is not among them) and
    // starts its search afresh.
    FrameCutter(const FrameCutter& o);
    FrameCutter& operator=(const FrameCutter& o);
    FrameCutter(FrameCutter&&) noexcept = default;
    FrameCutter& operator=(FrameCutter&&) noexcept = default;

    // Takes as much of `data` as there is room for (consumed bytes make room); the count taken.
    size_t append(std::span<const uint8_t> data);
    // As append(), with the same results from next(), but without copying what can be cut where
    // it lies: the frames wholly inside `data` are cut in place, and of a frame held from before
    // only its missing bytes are copied, and what follows that frame is cut in place too: a frame
    // still arriving at its end is copied once, by keep(), where appending would copy it and then
    // move it to the buffer's front. A chunk too short to complete the held frame and bring after
    // it as many bytes as the last frame had, and at least `lend_floor`, is copied as append()
    // does. `data` must stay alive and unchanged until keep(); a next lend()
    // of the bytes right after it extends the same chunk.
    size_t lend(std::span<const uint8_t> data) {
        // Below the bound nothing would be cut where it lies, or too little to pay for lending:
        // the chunk is copied right here, with no header read and no call. The same test says
        // that nothing is lent (the bound is 0 then), so keep() has nothing to do first. Small
        // reads are common, and a guess that comes out the same way all along a stream costs no
        // mispredicted branch; a wrong guess changes no result, only what is copied.
        if (buffer_.size() - pos_ + data.size() < copy_below_) {
            drop_consumed();
            buffer_.insert(buffer_.end(), data.begin(), data.end());  // below the bound: within capacity
            return data.size();
        }
        return lend_chunk(data);
    }
    // Lending a chunk costs a fixed amount (its header read, the rest copied at keep()) that only
    // the bytes it leaves uncopied pay back: fewer than this past the held frame do not, whatever
    // the frames.
    static constexpr size_t lend_floor = 1024;
    // Copies whatever of a lent chunk is still held into the cutter's own buffer, so the chunk
    // may go. Call it before the chunk goes away, also when unwinding; with nothing lent it costs
    // one test.
    void keep() noexcept {
        if (copy_below_ == 0) keep_lent();
    }
    // What is at the front of the bytes held, past which the cutter has moved as the result says.
    // After a frame, bytes without a prefix stay held (NeedMore) until more arrive.
    Cut next();
    // The frame last returned cannot be used: its prefix is dropped and the cutter resynchronises.
    void reject();
    // Drops every byte held.
    void clear();

    // The bytes held and not consumed yet.
    std::span<const uint8_t> held() const { return {base() + pos_, end() - pos_}; }
    // Index of the first whole prefix in `hay`.
    std::optional<size_t> find_prefix(std::span<const uint8_t> hay) const;
    // Payload of a whole frame (between header and padding/checksum).
    std::span<const uint8_t> payload(std::span<const uint8_t> frame, size_t pad_len) const;

    const std::vector<uint8_t>& header_prefix() const { return prefix_; }
    size_t header_len() const { return header_len_; }
    uint8_t header_version() const { return header_version_; }
    size_t capacity() const { return capacity_; }
    // Of the frame at the front once measured, else 0.
    size_t expected_length() const { return expected_length_; }
    size_t pad_len() const { return pad_len_; }
    // True for kinds whose header cannot hold a length behind the prefix: they have no frames, and
    // the cutter holds nothing of theirs.
    bool frameless() const { return header_len_ < prefix_.size() + 2; }

private:
    // Where the bytes held lie: a lent chunk, or the cutter's own buffer.
    const uint8_t* base() const { return view_ != nullptr ? view_ : buffer_.data(); }
    size_t end() const { return view_ != nullptr ? view_size_ : buffer_.size(); }
    // With bytes held at the front of the buffer: when `window` completes the frame they start,
    // copies only that frame's missing bytes and keeps the rest of the window to be cut in place
    // after it (next() checks the frame). False (nothing copied) otherwise.
    bool top_up(std::span<const uint8_t> window);
    size_t lend_chunk(std::span<const uint8_t> data);
    void keep_lent() noexcept;
    // Consumed bytes leave once per append or lend, so a chunk of many small frames costs one
    // move of the rest rather than one per frame.
    void drop_consumed() {
        if (pos_ == 0) return;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(pos_));
        last_frame_ = 0;
        pos_ = 0;
    }
    // A frame's whole length (header, payload, padding, checksum) and its padding, from its header.
    struct Extent {
        size_t length;
        size_t pad;
    };
    Extent frame_extent(const uint8_t* header) const;
    // Whether `bytes` opens with a whole frame (by its header's length; its checksum unchecked).
    bool opens_whole_frame(std::span<const uint8_t> bytes) const;
    // Whether `hay` opens with the whole prefix (compared byte by byte: it is short).
    bool starts_with_prefix(std::span<const uint8_t> hay) const {
        if (hay.size() < prefix_.size()) return false;
        for (size_t k = 0; k < prefix_.size(); ++k)
            if (hay[k] != prefix_[k]) return false;
        return true;
    }
    // Length of the longest tail of `hay` (shorter than the prefix) that starts the prefix.
    size_t partial_prefix_tail(std::span<const uint8_t> hay) const;
    // From `pos_`: on to the next prefix, or keep only a prefix still arriving.
    void resynchronise();
    // The checksum carried by the whole frame at the front and the one of its bytes.
    struct Verdict {
        uint32_t received;
        uint32_t calculated;
        bool sound() const { return received == calculated; }
    };
    Verdict check(std::span<const uint8_t> frame) const;
    void forget() {
        expected_length_ = 0;
        pad_len_ = 0;
        aim();
    }
    // The bound of lend()'s inline copy, from the held frame's length and the last one's; left at
    // 0 while a chunk is lent.
    void aim() {
        if (copy_below_ != 0) copy_below_ = bound();
    }
    size_t bound() const { return std::min(capacity_, expected_length_ + reach_); }
    // Nothing is lent any more.
    void unlend() {
        copy_below_ = 1;
        aim();
    }

    std::vector<uint8_t> prefix_;
    size_t header_len_;
    size_t least_frame_;  // no frame is shorter: a header, no payload, a two-byte checksum
    uint8_t header_version_;
    size_t capacity_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;              // bytes at the front of `buffer_` consumed; removed at the next append
    size_t expected_length_ = 0;  // of the frame at the front once measured, else 0
    size_t pad_len_ = 0;          // its padding (header version 0)
    size_t last_frame_ = 0;       // where the frame last handed out starts
    size_t reach_ = lend_floor;   // its length, at least `lend_floor`: what a lent chunk brings past the held frame
    bool after_frame_ = false;    // a frame was handed out by the last next()
    // A lent chunk being cut in place: bytes [0, view_size_) of it (`buffer_` is then not read,
    // but for the frame last handed out when `frame_in_buffer_`).
    const uint8_t* view_ = nullptr;
    size_t view_size_ = 0;
    // After top_up(): the frame at the front of `buffer_` is whole, and this rest of the lent
    // chunk (empty when the frame took all of it) follows it; once that frame is handed out, it is
    // cut in place.
    std::optional<std::span<const uint8_t>> pending_;
    // While nothing is lent (neither `view_` nor `pending_` set): a chunk that leaves fewer bytes
    // held than this is copied inline by lend(). 0 while a chunk is lent, so that this one test
    // also tells keep() whether it has work to do.
    size_t copy_below_;
    bool frame_in_buffer_ = false;  // the frame last handed out lies in `buffer_` at `last_frame_`
};

}  // namespace wv::proto
