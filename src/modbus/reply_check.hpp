#pragma once
// The checks of a reply frame against its request, one algorithm for both links: their
// differences (where the checksum sits, how a byte count is judged, the texts) come from the
// link's Dialect. A reply that fails a check is not data.
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/frame.hpp"
#include "modbus/link.hpp"

namespace wv::modbus {

// One exchange, checked.
struct Reply {
    // Failed: the frame was refused by a check, or the link failed or was closed (`error` says which).
    enum class Kind { Data, Exception, Failed, Silent };
    Kind kind = Kind::Failed;
    std::vector<uint16_t> registers;  // reads; empty for writes
    // The exception code the reply carried: an Exception's, and that of an exception reply the
    // dialect refuses as a wrong function code (Acknowledge still counts for a no-retry write).
    uint8_t exception_code = 0;
    ReplyError error;  // Failed
};

Reply check_reply(const Dialect& dialect, uint8_t slave, const Request& req, std::span<const uint8_t> frame);

}  // namespace wv::modbus
