#pragma once
// The CAN FD link: the module builds Modbus requests that fit one CAN FD frame and reaches the
// bus through the host application's transmit and receive callables, which the opener of the
// link passes in (the Python face passes its callback slots; the core has no Python).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "modbus/frame.hpp"
#include "modbus/link.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

inline constexpr const char* kCanFdTarget = "wv_zelto_sdk::modbus::canfd_ctx";
inline constexpr size_t CANFD_MAX_PAYLOAD = 64;

// The host's side of the link. Calls block the calling thread (they may run Python code).
class CanFdHooks {
public:
    virtual ~CanFdHooks() = default;
    virtual Status transmit(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> frame) = 0;
    virtual Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t slave_id) = 0;
};

// Frame length (DLC bytes) for a payload of n bytes; 0 when n is 0 or above 64.
size_t canfd_frame_length(size_t n);

std::vector<uint8_t> encode_modbus_request_canfd(const Request& req, uint8_t slave_id);

// One exchange through `hooks` (none: "CAN FD write callback not set"): `payload` goes out in one
// zero-filled frame, and the one reply frame of `slave_id` comes back as received, padding
// included, once its identifier names master 1 and that slave. No reply (identifier 0 or no
// bytes) fails with kNoResponse. `request`: the Modbus request `payload` encodes, whose secret
// values the Debug line then shows as "<redacted>".
Result<std::vector<uint8_t>> canfd_transact(CanFdHooks* hooks, bool canfd_driver, uint8_t slave_id,
                                            std::span<const uint8_t> payload, const Request* request = nullptr);

// The two halves of a raw exchange, for a caller that waits for the reply itself (the firmware
// update polls the receive callable until its own deadline). The log line shows the payload
// bytes from index `secret_from` on as "<redacted>".
Status canfd_transmit_raw(CanFdHooks* hooks, bool canfd_driver, uint8_t slave_id, std::span<const uint8_t> payload,
                          size_t secret_from = SIZE_MAX);
// One call of the receive callable: the reply's identifier and data, or nullopt when nothing
// has arrived.
Result<std::optional<std::pair<uint32_t, std::vector<uint8_t>>>> canfd_receive_raw(CanFdHooks* hooks, uint8_t slave_id);

// Text of the link's empty-reply error (its code is NoResponse).
inline constexpr const char* kNoResponse = "No response from slave";

// How the closed error names the CAN FD link, which has no port path.
inline constexpr const char* kCanFdPort = "CAN FD";
inline constexpr const char* kCanFdOpener = "canfd_open";

// The CAN FD road's reply layout and texts.
const Dialect& canfd_dialect();

// How long one exchange may wait for its reply, counted from the transmit callable's return: by
// then the receive callable must have returned. A transmit callable that has not returned by this
// long after the exchange began fails it too.
inline constexpr std::chrono::milliseconds kCanFdReplyWait{1000};

// The CAN FD link: every exchange goes through the host's callables on the blocking pool (they
// may run Python code). A frame answers the request it was read for, so nothing can go stale:
// discard_until_quiet does nothing. Closing it touches no device; it only refuses every later
// exchange, as a closed serial link does.
//
// A callable cannot be interrupted. One that has not returned by the exchange's deadline fails
// the exchange then ("CAN FD receive callable did not return within {ms} ms", transmit alike,
// logged at Warn); until it returns, every exchange fails at once with the same text rather than
// queue behind it on the host's side. What it returns then is dropped (a transmit that returns
// late is not followed by a receive), and the link serves again.
class CanFdLink : public Link {
public:
    // `hooks` must outlive the link. `home`: the worker that keeps the exchanges' deadline timers
    // (none: the runtime's first worker).
    explicit CanFdLink(CanFdHooks* hooks, asio::any_io_executor home = {},
                       std::chrono::microseconds reply_wait = kCanFdReplyWait)
        : hooks_(hooks), home_(std::move(home)), reply_wait_(reply_wait) {}
    CanFdHooks* hooks() const { return hooks_; }
    Kind kind() const override { return Kind::CanFd; }
    const Dialect& dialect() const override { return canfd_dialect(); }
    // The reply wait: how long a reply may take is the receive callable's business within it.
    std::chrono::microseconds attempt_deadline(const Request&) const override { return reply_wait_; }
    std::chrono::microseconds settle_time() const override { return {}; }
    asio::awaitable<ExchangeResult> exchange(uint8_t slave, Request req, std::chrono::microseconds deadline) override;
    asio::awaitable<void> discard_until_quiet(std::chrono::steady_clock::time_point, std::chrono::microseconds) override;
    std::string closed_text() const override;
    Status close() override {
        closed_.store(true, std::memory_order_release);
        return {};
    }
    bool closed() const override { return closed_.load(std::memory_order_acquire); }

    // Which callable of an exchange given up at its deadline is still running (none: 0).
    enum Stuck : uint8_t { kNotStuck = 0, kTransmitStuck = 1, kReceiveStuck = 2 };
    // The error text of an exchange while a callable is stuck, `deadline` being its wait.
    static std::string stuck_text(uint8_t stuck, std::chrono::microseconds deadline);

private:
    CanFdHooks* hooks_;
    asio::any_io_executor home_;
    std::chrono::microseconds reply_wait_;
    std::atomic<bool> closed_{false};
    // Shared with the pool thread of an exchange given up, which clears it when its callable
    // returns (the link may be gone by then).
    std::shared_ptr<std::atomic<uint8_t>> stuck_ = std::make_shared<std::atomic<uint8_t>>(kNotStuck);
};

}  // namespace wv::modbus

namespace wv::modbus {
// One CAN FD frame as the host's bus library describes it (the Python class PyCanFdMessage).
struct CanFdMessage {
    uint32_t can_id = 0;
    uint64_t timestamp = 0;
    bool is_remote_frame = false;
    bool is_error_frame = false;
    std::string channel;
    uint64_t length = 0;
    std::vector<uint8_t> data;
    bool is_tx = false;
    bool bitrate_switch = false;
    bool error_state_indicator = false;
};
}  // namespace wv::modbus
