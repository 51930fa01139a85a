#pragma once
// The link under a hand client: how one Modbus request reaches the device and its reply comes
// back. Two kinds: serial RTU over one serial port (rtu_client.hpp) and CAN FD through the host
// application's callables (canfd_link.hpp). A client's link is chosen when the client is opened;
// clients opened on the same port share one link and its bus lock (modbus_ctx.hpp).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/frame.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

struct RtuError {
    enum class Kind { NotConnected, Io, InvalidCrc, InvalidSlave, InvalidFunction, InvalidLength, InvalidEcho };
    Kind kind = Kind::Io;
    std::string message;
    Error::Code code = Error::Code::Decode;
    // Detailed form, for the retry Warn lines: "InvalidCrc(\"...\")".
    std::string debug() const;
};

// The outcome of one exchange.
struct RtuReply {
    enum class Kind { Data, Exception, Transport, Timeout };
    Kind kind = Kind::Transport;
    std::vector<uint16_t> registers;  // reads; empty for writes
    uint8_t exception_code = 0;
    RtuError error;
};

// "port /dev/ttyUSB0 is closed; open it again with modbus_open": every call on a closed link,
// naming the function that opens such a link.
std::string closed_text(const std::string& port, const char* opener = "modbus_open");
inline std::unexpected<Error> closed_error(const std::string& port, const char* opener = "modbus_open") {
    return op_error(closed_text(port, opener), Error::Code::Closed);
}

class Link {
public:
    virtual ~Link() = default;
    // One exchange with `slave`, given up once `deadline` (counted from the request) has passed.
    // Failures come back as values; cancellation of the calling task throws.
    virtual asio::awaitable<RtuReply> exchange(uint8_t slave, Request request, std::chrono::microseconds deadline) = 0;
    // Reads and drops input until `not_before` has passed and the line has then been quiet for
    // `quiet`. Nothing to do where a late reply cannot be taken for another one (CAN FD).
    virtual asio::awaitable<void> discard_until_quiet(std::chrono::steady_clock::time_point not_before,
                                                      std::chrono::microseconds quiet) = 0;
    virtual Status close() = 0;
    virtual bool closed() const = 0;
};

}  // namespace wv::modbus
