#pragma once
// Modbus RTU over one serial port: moves one request frame out and one reply frame in at a time.
// Replies are cut by length (function code and byte count), never by line silence
// (pseudo-terminals and USB adapters have no line timing). Input pending when a request is written
// is dropped first: whatever arrived before it (a duplicated reply, a second responder, an echo)
// is no answer to it. The reply checks and the quiet-line rule are the client loop's.
//
// A read or write error of the port (EIO, hang-up: the adapter is gone) closes the link with an
// Error line naming the port; every later exchange then reports the link closed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "modbus/link.hpp"
#include "serial/port_io.hpp"
#include "serial/serialport.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

// The serial road's reply layout and texts.
const Dialect& serial_dialect();

class SerialLink : public Link {
public:
    // Requests go out through `write_call` (see wv::serial::WriteCall).
    explicit SerialLink(std::unique_ptr<wv::serial::SerialPort> port, wv::serial::WriteCall write_call = &::write);

    const std::string& port_name() const { return port_->path(); }
    uint32_t baud_rate() const { return baud_; }

    Kind kind() const override { return Kind::Serial; }
    const Dialect& dialect() const override { return serial_dialect(); }
    // Time of one attempt: 50 ms plus the line time of request and reply (10 bits a byte) plus
    // two 3.5-character gaps.
    std::chrono::microseconds attempt_deadline(const Request& req) const override;
    // Long enough for a reply held back by a USB adapter's latency timer (16 ms by default).
    std::chrono::microseconds settle_time() const override;

    asio::awaitable<ExchangeResult> exchange(uint8_t slave, Request req, std::chrono::microseconds deadline) override;
    asio::awaitable<void> discard_until_quiet(std::chrono::steady_clock::time_point not_before,
                                              std::chrono::microseconds quiet) override;
    std::string closed_text() const override;
    Status close() override;
    bool closed() const override { return closed_.load(std::memory_order_acquire); }

private:
    // Closes the link after the port failed under it (device gone).
    void lost(const std::error_code& ec);
    // What an exchange that ended with `ec` brought back: silence (its deadline passed), an
    // abandoned exchange, or a closed link.
    [[gnu::cold, gnu::noinline]] ExchangeResult unanswered(const std::error_code& ec, bool timed_out, size_t have);

    std::unique_ptr<wv::serial::SerialPort> port_;
    uint32_t baud_;
    std::atomic<bool> closed_{false};
    wv::serial::PortIo io_;  // the exchanges' requests, replies and deadline
};

// Bytes a reply to `req` needs given what has arrived (the RTU length rule); 0 while its header
// is incomplete.
size_t needed_length(const Request& req, std::span<const uint8_t> got);

}  // namespace wv::modbus
