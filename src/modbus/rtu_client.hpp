#pragma once
// Modbus RTU link over one serial port: one exchange at a time, replies cut by length (function
// code and byte count), never by line silence (pseudo-terminals and USB adapters have no line
// timing). Every reply is checked (CRC, slave id, function code, byte count or echo); a reply that
// fails a check is not data.
//
// The quiet-line rule: after an exchange that was abandoned (deadline, cancellation) or whose
// reply failed a check, nothing is sent until that exchange's whole answer window (its deadline,
// counted from its request) has passed and the line has then been quiet for the settle time;
// input arriving meanwhile is dropped. A reply can come as late as its window allows, so a shorter
// wait could hand it to the next request.
//
// A read or write error of the port (EIO, hang-up: the adapter is gone) closes the link with an
// Error line naming the port; every later exchange then fails at once with the closed error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "modbus/link.hpp"
#include "serial/serialport.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

class RtuClient : public Link {
public:
    explicit RtuClient(std::unique_ptr<wv::serial::SerialPort> port);

    const std::string& port_name() const { return port_->path(); }
    uint32_t baud_rate() const { return baud_; }

    // Time of one attempt: 50 ms plus the line time of request and reply (10 bits a byte) plus
    // two 3.5-character gaps.
    std::chrono::microseconds attempt_deadline(const Request& req) const;
    // Quiet time that ends the wait after an abandoned exchange: long enough for a reply held back
    // by a USB adapter's latency timer (16 ms by default).
    std::chrono::microseconds settle_time() const;

    // Before a request: follows the quiet-line rule after an abandoned exchange. (Every request
    // drops the input pending when it is written.)
    asio::awaitable<void> prepare();

    asio::awaitable<RtuReply> exchange(uint8_t slave, Request req, std::chrono::microseconds deadline) override;
    asio::awaitable<void> discard_until_quiet(std::chrono::steady_clock::time_point not_before,
                                              std::chrono::microseconds quiet) override;
    Status close() override;
    bool closed() const override { return closed_.load(std::memory_order_acquire); }

    // The end of the answer window of an abandoned last exchange, which a later link of the same
    // device must wait out too (its reply may still come); nullopt when the line is settled.
    std::optional<std::chrono::steady_clock::time_point> unsettled_until() const {
        if (!dirty_) return std::nullopt;
        return window_end_;
    }
    // A new link of a device whose previous link left an exchange abandoned: the first request
    // follows the quiet-line rule for that exchange's window.
    void settle_first(std::chrono::steady_clock::time_point window_end) {
        dirty_ = true;
        window_end_ = window_end;
    }

private:
    // Closes the link after the port failed under it (device gone).
    void lost(const std::error_code& ec);

    std::unique_ptr<wv::serial::SerialPort> port_;
    uint32_t baud_;
    std::atomic<bool> closed_{false};
    bool dirty_ = false;       // the last exchange was abandoned or failed a check
    std::chrono::steady_clock::time_point window_end_{};  // end of the last exchange's answer window
    wv::serial::DeadlineWatch watch_;  // the exchanges' deadline
};

// Pure reply checks of the serial road (exposed for tests): validates a complete reply frame.
RtuReply check_reply(uint8_t slave, const Request& req, std::span<const uint8_t> frame);

}  // namespace wv::modbus
