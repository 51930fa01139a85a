#pragma once
// The client loop above a link, one for both kinds: the attempts, the quiet-line rule, the reply
// checks and the rule of the no-retry registers. Each link only moves bytes or frames; what
// differs between them is the data of its Dialect.
//
// Attempts: as many as the dialect has (serial 3, CAN FD 1), each within the link's per-attempt
// deadline; a Warn line for each failed attempt of a road that retries, and then "{op} failed
// after 3 attempts". A road of one attempt has nothing to retry: its error is the attempt's own.
//
// The quiet-line rule: after an exchange that was abandoned (deadline, cancellation) or whose
// reply failed a check, nothing is sent until that exchange's whole answer window (its deadline,
// counted from when its request had gone out) has passed and the line has then been quiet for the link's settle
// time; the link drops what arrives meanwhile. A reply can come as late as its window allows, so
// a shorter wait could hand it to the next request. An exchange in which any attempt was
// abandoned ends with the line unsettled too, whatever its last attempt brought: that attempt
// may have taken the late reply of an earlier one, and then its own is still to come. (CAN FD:
// a frame answers the request it was read for, and its wait does nothing.)
//
// Cancellation: a call cancelled before an attempt's request is written sends nothing and leaves
// the line as it was; one cancelled after it ends the exchange as abandoned.
//
// No-retry registers (900, 1009): the write goes out once; the device may restart before it
// answers, so no reply, or an Acknowledge exception, counts as sent.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "modbus/frame.hpp"
#include "modbus/link.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

class ClientLoop {
public:
    // One register operation over `link` (which must outlive it; one at a time: the caller holds
    // the bus lock). `op` is its operation text when the caller built it already (writes), else
    // it is built when a line or an error needs it. The registers read (empty for writes), or
    // the error; on a closed link the error carries Error::Code::Closed and nothing is sent.
    asio::awaitable<Result<std::vector<uint16_t>>> run(Link* link, uint8_t slave, Request req, std::string op);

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
    bool dirty_ = false;  // the line is unsettled: wait it out before the next request
    std::chrono::steady_clock::time_point window_end_{};  // end of the last exchange's answer window
};

}  // namespace wv::modbus
