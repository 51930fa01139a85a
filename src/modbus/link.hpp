#pragma once
// The link under a hand client: how one Modbus request reaches the device and its reply frame
// comes back. Two kinds: serial RTU over one serial port (serial_link.hpp) and CAN FD through the
// host application's callables (canfd_link.hpp). A link only moves bytes or frames; what is done
// with them (attempts, the quiet-line rule, the reply checks, the no-retry registers) is the
// client loop's (client_loop.hpp), written once for both. What differs between the two is data:
// the link's Dialect.
//
// A client's link is chosen when the client is opened; clients opened on the same port share one
// link and its bus lock (modbus_ctx.hpp).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/frame.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

// Why an exchange or its reply was no answer.
struct ReplyError {
    enum class Kind { NotConnected, Io, InvalidCrc, InvalidSlave, InvalidFunction, InvalidLength, InvalidEcho };
    Kind kind = Kind::Io;
    std::string message;
    Error::Code code = Error::Code::Decode;
    // Detailed form, for the retry Warn lines: "InvalidCrc(\"...\")".
    std::string debug() const;
};

// How a link's reply frames are laid out and what its errors say. The format texts take indexed
// arguments, listed beside each; nullptr where the link has no such check.
struct Dialect {
    // Where a reply's checksum sits. FrameEnd: the last two bytes, low byte first, checked before
    // anything is read from the frame (the frame was cut by its own header: only the checksum
    // vouches for that header). AfterData: after a read's data (high byte first) or after a
    // write's six echo bytes (either order), checked once the header has been; what follows it is
    // padding.
    enum class Checksum { FrameEnd, AfterData };
    Checksum checksum = Checksum::FrameEnd;
    int attempts = 1;
    bool trace_reads = false;  // reads log their operation text at Trace (writes always do)
    bool addressed = false;    // the client addresses one slave at a time (current_slave_id follows)
    // Whether an exception reply is an answer (retried; a no-retry write fails with its
    // description). Otherwise it fails as a wrong function code, Acknowledge of a no-retry write
    // excepted.
    bool exceptions_answer = false;
    // A frame is exactly as long as its header says (nothing follows the checksum), and a read
    // carries exactly the registers asked for. Otherwise any even byte count that fits is taken.
    bool exact_length = false;

    const char* crc_value;        // one checksum, shown: {0}
    const char* crc_mismatch;     // {0} received, {1} calculated (shown, or redacted)
    const char* short_frame;      // {0} frame length: under 5 bytes
    const char* wrong_slave;      // {0} received, {1} expected
    const char* wrong_function;   // {0} received, {1} expected
    const char* odd_count;        // {0} byte count
    const char* count_mismatch;   // {0} byte count, {1} expected count, {2} length needed, {3} frame length
    const char* echo_length;      // {0} frame length: a write's echo that is not whole
    const char* echo_mismatch;    // {0}/{1} expected address/word, {2}/{3} received address/word
    const char* echo_mismatch_secret;  // {0} address
    const char* no_reply;         // the error of an exchange nobody answered (a road of one attempt)
    Error::Code no_reply_code;
    const char* counted_as_sent;  // Warn of an unanswered no-retry write: {0} operation text, {1} ms
};

// What one exchange on a link brought back.
struct ExchangeResult {
    enum class Kind {
        Frame,   // a reply frame, as the link cut it
        Silent,  // no reply within the exchange's limit
        Failed,  // the exchange failed on the link (error)
        Closed,  // the link is closed, or the port failed under it: nothing was or will be sent
    };
    Kind kind = Kind::Failed;
    std::vector<uint8_t> frame;
    bool surplus = false;  // Frame: more bytes followed it (something else is on the line)
    ReplyError error;      // Failed
    // When the request had gone out (its write, or the transmit callable, returned): the reply
    // wait and the answer window run from then. Where it never went out in full, when the
    // exchange ended (what did go out went out before). Unset: the link does not say.
    std::chrono::steady_clock::time_point sent{};
};

// "port /dev/ttyUSB0 is closed; open it again with modbus_open": every call on a closed link,
// naming the function that opens such a link.
std::string closed_text(const std::string& port, const char* opener = "modbus_open");
inline std::unexpected<Error> closed_error(const std::string& port, const char* opener = "modbus_open") {
    return op_error(closed_text(port, opener), Error::Code::Closed);
}

class Link {
public:
    enum class Kind { Serial, CanFd };
    virtual ~Link() = default;
    virtual Kind kind() const = 0;
    virtual const Dialect& dialect() const = 0;
    // Time allowed for one exchange of `req`, counted from when its request has gone out (zero:
    // the link has no limit of its own).
    virtual std::chrono::microseconds attempt_deadline(const Request& req) const = 0;
    // Quiet time that ends the wait after an exchange that was abandoned or failed a check.
    virtual std::chrono::microseconds settle_time() const = 0;
    // One exchange with `slave`: sends the request and brings back one reply frame, given up once
    // `deadline` has passed, counted from when the request has gone out (nothing before that,
    // the discard of pending input included, shortens it); a request that never goes out in full
    // ends `deadline` after the exchange began. Failures come back as values; cancellation of
    // the calling task throws.
    virtual asio::awaitable<ExchangeResult> exchange(uint8_t slave, Request request,
                                                     std::chrono::microseconds deadline) = 0;
    // Reads and drops input until `not_before` has passed and the line has then been quiet for
    // `quiet`. Nothing to do where a late reply cannot be taken for another one (CAN FD).
    virtual asio::awaitable<void> discard_until_quiet(std::chrono::steady_clock::time_point not_before,
                                                      std::chrono::microseconds quiet) = 0;
    // The error text of a call on the closed link.
    virtual std::string closed_text() const = 0;
    virtual Status close() = 0;
    virtual bool closed() const = 0;
};

}  // namespace wv::modbus
