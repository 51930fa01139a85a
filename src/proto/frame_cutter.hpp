#pragma once
// The frame cutter of the framed message protocol: finds the frame at the front of received
// bytes, checks its checksum and says what it found, in the manner of an HDLC decoder: a whole
// frame, a need for more bytes, bytes to drop (with the reason), or a frame longer than any
// buffer. It neither logs nor decodes: its caller (the frame parser, the benchmark) decides what
// a result means and how many bytes to consume.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/enums.hpp"

namespace wv::proto {

struct Cut {
    enum class Kind : uint8_t {
        Frame,        // `length` bytes at the front are a frame whose checksum matches
        NeedMore,     // the front is a frame (or a prefix) still arriving; `length` is the frame's, 0 when unknown
        Junk,         // `length` bytes before the next prefix belong to no frame
        NoPrefix,     // no prefix at all: every byte but `length` tail bytes (a prefix still arriving) is junk
        BadChecksum,  // the frame at the front (`length` bytes) fails its checksum
        TooLarge,     // the header at the front announces `length` bytes, more than any buffer holds
    };
    Kind kind;
    size_t length = 0;
    size_t pad_len = 0;       // Frame: its padding (header version 0)
    uint32_t received = 0;    // BadChecksum: the checksum carried by the frame
    uint32_t calculated = 0;  // BadChecksum: the checksum of its bytes
};

class FrameCutter {
public:
    FrameCutter(std::vector<uint8_t> header_prefix, size_t header_len, uint8_t header_version, size_t max_frame);

    // What is at the front of `rest`, the bytes held that are not consumed yet. A Frame or a
    // BadChecksum of the frame already measured forgets the measure; so does forget().
    Cut cut(std::span<const uint8_t> rest);
    void forget() {
        expected_length_ = 0;
        pad_len_ = 0;
    }

    // Index of the first whole prefix in `hay`.
    std::optional<size_t> find_prefix(std::span<const uint8_t> hay) const;
    // Payload of a whole frame (between header and padding/checksum).
    std::span<const uint8_t> payload(std::span<const uint8_t> frame, size_t pad_len) const;

    const std::vector<uint8_t>& header_prefix() const { return prefix_; }
    size_t header_len() const { return header_len_; }
    uint8_t header_version() const { return header_version_; }
    size_t expected_length() const { return expected_length_; }
    size_t pad_len() const { return pad_len_; }
    // True for kinds whose header cannot hold a length behind the prefix: they have no frames.
    bool frameless() const { return header_len_ < prefix_.size() + 2; }
    // Length of the longest tail of `hay` (shorter than the prefix) that starts the prefix.
    size_t partial_prefix_tail(std::span<const uint8_t> hay) const;

private:

    std::vector<uint8_t> prefix_;
    size_t header_len_;
    uint8_t header_version_;
    size_t max_frame_;
    size_t expected_length_ = 0;  // of the frame at the front once measured, else 0
    size_t pad_len_ = 0;          // its padding (header version 0)
};

}  // namespace wv::proto
