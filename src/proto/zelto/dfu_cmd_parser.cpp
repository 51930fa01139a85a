/*
 * Checks and decodes the replies of the firmware-update protocol. parse_dfu_frame validates one
 * serial frame and returns its slave id and data. parse_dfu_response turns that data, chosen by
 * its leading command code, into one of the reply structs. DfuFrameCutter keeps the bytes of
 * successive reads in buf_ and hands on every frame whose length byte and sum check out, in the
 * same form that parse_dfu_frame accepts. The functions share no state; only the cutter carries
 * bytes from one call to the next.
 */
#include "proto/zelto/dfu_cmd_parser.hpp"

#include <fmt/format.h>

#include "proto/zelto/dfu_cmd_builder.hpp"

namespace wv::proto::zelto {
namespace {
// Renders bytes as decimal numbers in brackets for error texts: {165, 1} becomes "[165, 1]".
std::string byte_list(std::span<const uint8_t> b) {
    std::string s = "[";
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(b[i]);
    }
    return s + "]";
}

// The same wrapping 8-bit sum the builder appends to outgoing frames.
uint8_t sum_of(std::span<const uint8_t> b) {
    uint8_t s = 0;
    for (uint8_t x : b) s = static_cast<uint8_t>(s + x);
    return s;
}

// Formats three bytes as a dotted version. Callers always pass exactly three bytes, so v[2] is in
// range.
std::string version(std::span<const uint8_t> v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }
}  // namespace

Result<std::pair<uint8_t, std::vector<uint8_t>>> parse_dfu_frame(std::span<const uint8_t> frame) {
    // Four bytes is the smallest frame: header, id, length and sum with no data. The error text
    // lists the bytes received.
    if (frame.size() < 4)
        return op_error(fmt::format("Invalid response length: expected at least 4, got {}", byte_list(frame)));
    if (frame[0] != kDfuFrameHeader)
        return op_error(fmt::format("Invalid response header: expected 0xA5, response: {}", byte_list(frame)));
    const size_t n = frame[2];
    // The frame must be exactly the length byte plus four, so trailing bytes fail just as missing
    // bytes do.
    if (frame.size() != n + 4)
        return op_error(fmt::format("Invalid response length: expected {}, got {}", n + 4, frame.size()));
    const uint8_t sum = sum_of(frame.first(n + 3));
    if (frame[n + 3] != sum) return op_error(fmt::format("Invalid checksum: expected {}, got {}", sum, frame[n + 3]));
    // This check comes after the sum check, so a well-formed frame with length 0 fails here, not
    // as a checksum error.
    if (n == 0) return op_error("No data in response");
    auto data = frame.subspan(3, n);
    return std::make_pair(frame[1], std::vector<uint8_t>(data.begin(), data.end()));
}

Result<DfuResponse> parse_dfu_response(uint8_t device_id, std::span<const uint8_t> data) {
    if (data.empty()) return op_error("No data in response");
    switch (data[0]) {
        case static_cast<uint8_t>(DfuCmd::QueryDeviceInfo):
            // Device info needs the code plus two three-byte versions: bytes 1 to 3 are the
            // firmware version and bytes 4 to 6 the hardware version. Extra bytes are ignored.
            if (data.size() < 7) return op_error("Invalid device info response");
            return DfuResponse{DfuDeviceInfo{device_id, version(data.subspan(1, 3)), version(data.subspan(4, 3))}};
        case static_cast<uint8_t>(DfuCmd::StartUpgrade):
            if (data.size() < 2) return op_error("Invalid start upgrade response");
            return DfuResponse{DfuStartUpgrade{device_id, data[1]}};
        case static_cast<uint8_t>(DfuCmd::TransferData):
            if (data.size() < 4) return op_error("Invalid transfer data response");
            // The next offset is three bytes, big-endian, so it stays below 2^24; for example, 00
            // 01 00 gives 256.
            return DfuResponse{DfuTransferData{
                device_id, (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | uint32_t{data[3]}}};
        case static_cast<uint8_t>(DfuCmd::TransferDone):
            if (data.size() < 2) return op_error("Invalid transfer done response");
            return DfuResponse{DfuTransferDone{device_id, data[1]}};
        case static_cast<uint8_t>(DfuCmd::ExitUpgrade):
            if (data.size() < 2) return op_error("Invalid exit upgrade response");
            return DfuResponse{DfuExitUpgrade{device_id, data[1]}};
        default: return op_error("Unknown command type");
    }
}

void DfuFrameCutter::push(std::span<const uint8_t> data, DfuFrameSink& sink) {
    enum class At { NoFrame, Incomplete, Frame };
    // Classifies the bytes at p. NoFrame means no header there, or a length byte out of range, or
    // a sum that does not match. Incomplete means a header whose frame runs past the end of the
    // buffer. Frame means a whole frame that checks out.
    auto at = [this](size_t p) {
        if (buf_[p] != kDfuFrameHeader) return At::NoFrame;
        if (buf_.size() - p < 3) return At::Incomplete;
        const size_t n = buf_[p + 2];
        // No reply is that long, and none is empty: a stray "A5 00 00" would otherwise take the
        // header of the reply behind it as its checksum.
        if (n == 0 || n > kDfuMaxData) return At::NoFrame;
        if (buf_.size() - p < n + 4) return At::Incomplete;
        std::span<const uint8_t> f(buf_.data() + p, n + 4);
        return sum_of(f.first(n + 3)) == f[n + 3] ? At::Frame : At::NoFrame;
    };
    // New data is appended to the bytes kept from earlier calls, so a frame split across two reads
    // is whole here.
    buf_.insert(buf_.end(), data.begin(), data.end());
    size_t pos = 0;
    size_t junk_from = 0;  // the bytes from here to `pos` are dropped, not yet handed on
    // Hands the dropped run between the end of the last frame and pos to the sink in one call,
    // before the next frame, so the sink sees bytes in stream order.
    auto hand_junk = [&] {
        if (pos > junk_from) sink.dropped(std::span<const uint8_t>(buf_.data() + junk_from, pos - junk_from));
    };
    while (pos < buf_.size()) {
        const At here = at(pos);
        if (here == At::Frame) {
            hand_junk();
            const size_t len = size_t{buf_[pos + 2]} + 4;
            // The frame is handed on while it still lies in buf_. Nothing is erased until the end
            // of the call, so the span stays valid during frame().
            sink.frame(std::span<const uint8_t>(buf_.data() + pos, len));
            pos += len;
            junk_from = pos;
            continue;
        }
        if (here == At::Incomplete) {
            // A stray 0xA5 must not hold back a whole reply that follows it: the device answers
            // one command at a time, so waiting for the stray "frame" would stall the update.
            size_t later = pos + 1;
            while (later < buf_.size() && at(later) != At::Frame) ++later;
            // No complete frame follows, so the loop stops at the incomplete one and keeps it and
            // everything after it for the next push. For example, A5 01 05 followed by two more
            // bytes stays held.
            if (later == buf_.size()) break;
            // A complete frame follows later. The bytes from the stray header up to that frame
            // stay in the junk run and are handed on when that frame is reached.
            pos = later;
            continue;
        }
        ++pos;
    }
    // Junk before the stopping point goes out now. The bytes from pos on (an incomplete frame, or
    // nothing) are all the cutter keeps.
    hand_junk();
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace wv::proto::zelto
