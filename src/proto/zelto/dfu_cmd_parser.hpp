#pragma once
// Replies of the hand's firmware-update command protocol: the check of one serial reply frame,
// the parser of reply data, and the cutter that finds reply frames in a serial byte stream.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace wv::proto::zelto {

struct DfuDeviceInfo {
    uint8_t device_id;
    std::string fw_version;  // "1.2.3"
    std::string hw_version;
};
struct DfuStartUpgrade {
    uint8_t device_id;
    uint8_t status;
};
struct DfuTransferData {
    uint8_t device_id;
    uint32_t next_offset;  // below 2^24
};
struct DfuTransferDone {
    uint8_t device_id;
    uint8_t status;
};
struct DfuExitUpgrade {
    uint8_t device_id;
    uint8_t status;
};
using DfuResponse = std::variant<DfuDeviceInfo, DfuStartUpgrade, DfuTransferData, DfuTransferDone, DfuExitUpgrade>;

// Checks one serial reply frame (length, header, length byte, sum, non-empty data) and returns
// the device id with the data.
Result<std::pair<uint8_t, std::vector<uint8_t>>> parse_dfu_frame(std::span<const uint8_t> frame);
// Parses non-empty reply data.
Result<DfuResponse> parse_dfu_response(uint8_t device_id, std::span<const uint8_t> data);

// What a DfuFrameCutter hands on, the way the message parser hands its messages to a sink: each
// frame as it is cut, before the next one is looked for, and each run of bytes it drops, in the
// order they stood in the stream. A sink must not push into the cutter that calls it.
class DfuFrameSink {
public:
    // A whole frame whose sum checks out; the bytes are valid during the call only.
    virtual void frame(std::span<const uint8_t> frame) = 0;
    // Bytes that belong to no frame (noise, a header whose frame does not check out); valid
    // during the call only.
    virtual void dropped(std::span<const uint8_t> bytes) = 0;

protected:
    ~DfuFrameSink() = default;
};

// Cuts reply frames out of the bytes of successive reads: a reply split across two reads, or two
// replies in one read, still come out as whole frames. Bytes before a header and headers whose
// frame does not check out are dropped (the search goes on from the next byte). Holds at most
// one incomplete frame (67 bytes) between reads.
class DfuFrameCutter {
public:
    // Appends `data` and hands every complete frame found and every run of bytes dropped to
    // `sink`, in the order they stand in the stream.
    void push(std::span<const uint8_t> data, DfuFrameSink& sink);
    size_t pending() const { return buf_.size(); }

private:
    std::vector<uint8_t> buf_;
};

}  // namespace wv::proto::zelto
