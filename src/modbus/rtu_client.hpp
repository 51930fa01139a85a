#pragma once
// Modbus RTU client over a serial port: one exchange at a time, replies cut by length (function
// code and byte count), never by line silence (pseudo-terminals and USB adapters have no line
// timing). Every reply is checked (CRC, slave id, function code, byte count or echo); a reply that
// fails a check is not data. After an exchange that was abandoned (deadline, cancellation) or
// that failed a check, the line is drained until quiet before the next request, and pending
// input is always discarded before a request goes out, so a late reply is never taken as the
// answer to the next request.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "modbus/frame.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

struct RtuError {
    enum class Kind { NotConnected, Io, InvalidCrc, InvalidSlave, InvalidFunction, InvalidLength, InvalidEcho };
    Kind kind = Kind::Io;
    std::string message;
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

class RtuClient {
public:
    // Takes ownership of the (non-blocking) fd, served by the worker of `ex`; the port's baud rate
    // sets the deadlines.
    RtuClient(int fd, uint32_t baud_rate, const asio::any_io_executor& ex);

    void set_slave(uint8_t slave) { slave_ = slave; }
    uint8_t slave() const { return slave_; }
    uint32_t baud_rate() const { return baud_; }

    // Time of one attempt: 50 ms plus the line time of request and reply (10 bits a byte) plus
    // two 3.5-character gaps.
    std::chrono::microseconds attempt_deadline(const Request& req) const;
    // Quiet time that ends a drain between attempts of one request.
    std::chrono::microseconds quiet_time() const;
    // Quiet time that ends the drain before a new request after an abandoned exchange: long
    // enough for a reply held back by a USB adapter's latency timer (16 ms by default).
    std::chrono::microseconds settle_time() const;

    // Before a request: drains the line after an abandoned exchange, then discards pending input.
    // `new_request` is false for the retries of one request: a late reply to an earlier attempt
    // answers the same question, so a short drain that only regains the frame boundary will do;
    // before a new request the line must have settled.
    asio::awaitable<void> prepare(bool new_request);
    // One exchange with the current slave, given up when `deadline` has passed (kind Timeout).
    // Failures come back as values; cancellation of the calling task throws.
    asio::awaitable<RtuReply> call(Request req, std::chrono::microseconds deadline);

    Status disconnect();
    bool connected() const { return stream_.is_open(); }

private:
    asio::awaitable<void> drain(std::chrono::microseconds quiet);
    void discard_pending();

    asio::posix::stream_descriptor stream_;
    uint32_t baud_;
    uint8_t slave_ = 1;
    bool dirty_ = false;      // the last exchange was abandoned or failed a check
    bool unsettled_ = false;  // an exchange was abandoned since the line last settled
};

// Pure reply checks of the serial road (exposed for tests): validates a complete reply frame.
RtuReply check_reply(uint8_t slave, const Request& req, std::span<const uint8_t> frame);

}  // namespace wv::modbus
