#include "modbus/canfd_link.hpp"

#include <algorithm>
#include <new>
#include <thread>
#include <type_traits>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"
#include "utils/crc.hpp"
#include "utils/log.hpp"

namespace wv::modbus {

size_t canfd_frame_length(size_t n) {
    if (n == 0 || n > 64) return 0;
    if (n <= 8) return n;
    for (size_t len : {12u, 16u, 20u, 24u, 32u, 48u, 64u})
        if (n <= len) return len;
    return 0;
}

std::vector<uint8_t> encode_modbus_request_canfd(const Request& req, uint8_t slave_id) {
    return encode_request(slave_id, req);
}

namespace {
// Sends `payload` in one zero-filled frame (identifier: slave, master 1, length); `shown` gives
// the payload as the Debug line shows it.
template <class Shown>
Status send_frame(CanFdHooks* hooks, bool canfd_driver, uint8_t slave_id, std::span<const uint8_t> payload,
                  Shown shown) {
    const size_t n = payload.size();
    if (n > CANFD_MAX_PAYLOAD) return op_error("Data length exceeds 64 bytes");
    const size_t dlc = canfd_frame_length(n);
    if (dlc == 0) return op_error(fmt::format("Invalid can_dlc length, expected 0~64 bytes, got {}", n));
    const uint32_t can_id = (static_cast<uint32_t>(slave_id) << 16) | 0x100u | static_cast<uint32_t>(n);
    WV_DEBUG(kCanFdTarget, "canfd send, can_id: {}, data: {}, len: {}, dlc: {}", can_id, shown(), n, dlc);
    std::vector<uint8_t> frame(payload.begin(), payload.end());
    frame.resize(dlc, 0);
    if (!canfd_driver) return op_error("Driver not initialized");
    if (!hooks) return op_error("CAN FD write callback not set");
    return hooks->transmit(slave_id, can_id, frame);
}
}  // namespace

const Dialect& canfd_dialect() {
    static const Dialect d{
        .checksum = Dialect::Checksum::AfterData,
        .attempts = 1,
        .trace_reads = false,
        .addressed = false,
        .exceptions_answer = false,
        .exact_length = false,
        .crc_value = "{0}",
        .crc_mismatch = "crc check failed, expected: {0}, calculated: {1}",
        .short_frame = "Invalid data length, expected at least 5 bytes, got {0}",
        .wrong_slave = "Invalid device ID",
        .wrong_function = "Invalid function code",
        .odd_count = "Invalid byte count, expected even number, got {0}",
        .count_mismatch = "Invalid data length, byte count {0} needs {2} bytes, got {3}",
        .echo_length = "Invalid data length, expected at least 8 bytes, got {0}",
        .echo_mismatch = "Invalid write echo, expected address {0} and {1}, got address {2} and {3}",
        .echo_mismatch_secret = "Invalid write echo for address {0}",
        .no_reply = kNoResponse,
        .no_reply_code = Error::Code::NoResponse,
        .counted_as_sent = "{0} no reply, counted as sent",
    };
    return d;
}

Result<std::vector<uint8_t>> canfd_transact(CanFdHooks* hooks, bool canfd_driver, uint8_t slave_id,
                                            std::span<const uint8_t> payload, const Request* request) {
    auto shown = [&] { return request ? request_byte_list(payload, *request) : byte_list(payload); };
    if (auto st = send_frame(hooks, canfd_driver, slave_id, payload, shown); !st) return std::unexpected(st.error());
    auto rx = hooks->receive(slave_id);
    if (!rx) return std::unexpected(rx.error());
    auto& [reply_id, reply] = *rx;
    if (reply_id == 0 || reply.empty()) return op_error(kNoResponse, Error::Code::NoResponse);
    if (((reply_id >> 8) & 0xFF) != 1) return op_error("Invalid master ID");
    if (((reply_id >> 16) & 0xFF) != slave_id) return op_error("Invalid slave ID");
    return std::move(reply);
}

Status canfd_transmit_raw(CanFdHooks* hooks, bool canfd_driver, uint8_t slave_id, std::span<const uint8_t> payload,
                          size_t secret_from) {
    return send_frame(hooks, canfd_driver, slave_id, payload, [&] {
        return utils::list_text(payload, [secret_from](size_t i) { return i >= secret_from; });
    });
}

Result<std::optional<std::pair<uint32_t, std::vector<uint8_t>>>> canfd_receive_raw(CanFdHooks* hooks, uint8_t slave_id) {
    if (!hooks) return op_error("CAN FD write callback not set");
    auto rx = hooks->receive(slave_id);
    if (!rx) return std::unexpected(rx.error());
    if (rx->first == 0 || rx->second.empty()) return std::nullopt;
    return std::optional(std::move(*rx));
}

namespace {
ExchangeResult canfd_exchange_now(CanFdHooks* hooks, uint8_t slave, const Request& req) {
    auto payload = encode_modbus_request_canfd(req, slave);
    auto reply = canfd_transact(hooks, true, slave, payload, &req);
    ExchangeResult m;
    if (reply) {
        m.kind = ExchangeResult::Kind::Frame;
        m.frame = std::move(*reply);
    } else if (reply.error().code == Error::Code::NoResponse) {
        m.kind = ExchangeResult::Kind::Silent;
    } else {
        m.error = ReplyError{ReplyError::Kind::Io, reply.error().message, reply.error().code};
    }
    return m;
}

ExchangeResult stuck_reply(uint8_t stuck, std::chrono::microseconds deadline) {
    ExchangeResult m;
    m.error = ReplyError{ReplyError::Kind::Io, CanFdLink::stuck_text(stuck, deadline), Error::Code::Timeout};
    return m;
}

// Where one exchange is, shared by the pool thread that runs its callables and the deadline
// timer: whichever moves it out of Transmitting or Receiving first completes the exchange.
enum Phase : uint8_t { kTransmitting, kReceiving, kDone, kGaveUpInTransmit, kGaveUpInReceive };

// When an exchange's request went out, and until when its reply is waited for (the transmit
// callable's return plus the reply wait; before that: the exchange's start plus the wait).
struct SentMark {
    std::chrono::steady_clock::time_point at{};  // written before the exchange enters Receiving
    std::atomic<std::chrono::steady_clock::rep> reply_until{0};
};

// The host's callables as one exchange calls them: the receive callable only while the exchange
// is still waited for. The reply wait runs from the transmit callable's return: a slow transmit
// must not shorten it.
class PhasedHooks final : public CanFdHooks {
public:
    PhasedHooks(CanFdHooks* inner, std::atomic<uint8_t>& phase, SentMark& sent, std::chrono::microseconds wait)
        : inner_(inner), phase_(phase), sent_(sent), wait_(wait) {}
    Status transmit(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> frame) override {
        Status st = inner_->transmit(slave_id, can_id, frame);
        sent_.at = std::chrono::steady_clock::now();
        sent_.reply_until.store((sent_.at + wait_).time_since_epoch().count(), std::memory_order_release);
        return st;
    }
    Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t slave_id) override {
        uint8_t expected = kTransmitting;
        if (!phase_.compare_exchange_strong(expected, kReceiving, std::memory_order_acq_rel))
            return op_error("given up");  // the transmit returned late: its exchange has failed
        return inner_->receive(slave_id);
    }

private:
    CanFdHooks* inner_;
    std::atomic<uint8_t>& phase_;
    SentMark& sent_;
    std::chrono::microseconds wait_;
};

// The exchange's failure when the module's own code fails to allocate on the way (never a
// callable's "did not return"). The text fits a string's inline buffer: building it allocates
// nothing.
ExchangeResult out_of_memory() {
    ExchangeResult m;
    m.error = ReplyError{ReplyError::Kind::Io, "out of memory", Error::Code::OutOfMemory};
    return m;
}

// The awaiting task's completion handler, kept in place: storing it allocates nothing, so it can
// be taken inside Asio's initiation, which must not fail (its await_suspend is noexcept).
class HeldHandler {
public:
    HeldHandler() = default;
    HeldHandler(const HeldHandler&) = delete;
    HeldHandler& operator=(const HeldHandler&) = delete;
    ~HeldHandler() { reset(); }

    template <class Handler>
    void hold(Handler&& h) noexcept {
        using H = std::decay_t<Handler>;
        static_assert(sizeof(H) <= sizeof(buf_) && alignof(H) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<H>);
        ::new (static_cast<void*>(buf_)) H(std::move(h));
        call_ = [](unsigned char* b, ExchangeResult* m) {
            H& held = *std::launder(reinterpret_cast<H*>(b));
            if (m != nullptr) {
                H local(std::move(held));
                held.~H();
                std::move(local)(std::move(*m));
            } else {
                held.~H();
            }
        };
    }
    // Completes the held handler with `m` (once).
    void complete(ExchangeResult m) {
        auto call = std::exchange(call_, nullptr);
        if (call != nullptr) call(buf_, &m);
    }

private:
    void reset() noexcept {
        if (auto call = std::exchange(call_, nullptr)) call(buf_, nullptr);
    }
    alignas(std::max_align_t) unsigned char buf_[4 * sizeof(void*)];
    void (*call_)(unsigned char*, ExchangeResult*) = nullptr;
};

// One exchange, made before the awaiting task suspends (a failed allocation there ends the call
// with MemoryError like any other), so that starting it allocates nothing it cannot give back.
struct CanFdCall {
    CanFdCall(const asio::any_io_executor& timer_on, std::shared_ptr<std::atomic<uint8_t>> stuck_mark)
        : timer(timer_on), stuck(std::move(stuck_mark)) {}
    HeldHandler handler;
    asio::any_io_executor resume_on;  // the waiting task's
    asio::steady_timer timer;         // the deadline, on the link's worker
    std::shared_ptr<std::atomic<uint8_t>> stuck;
    std::atomic<uint8_t> phase{kTransmitting};
    SentMark sent;
    ExchangeResult result;            // the outcome, from the thread that decided it
    wv::runtime::PostRoom room;       // the way back when queueing it needs memory there is not

    // Once the phase has been decided: hands `m` to the waiting task on its executor. Handing it
    // on needs memory (Asio's type-erased function, from this thread); while there is none, it
    // goes to the task's worker in the room kept with the call, else (an executor on no worker)
    // tries again (these threads may block) rather than leave the call unresolved, until the
    // runtime stops.
    void resume(ExchangeResult m, const std::shared_ptr<CanFdCall>& self) noexcept {
        result = std::move(m);
        const auto back = [self] { self->handler.complete(std::move(self->result)); };
        if (room.post_else_in_room(resume_on, back)) return;
        bool first = true;
        (void)wv::runtime::retry_until_memory_returns([&] {
            if (!std::exchange(first, false)) result = out_of_memory();
            asio::post(resume_on, back);
        });
    }
};

// The exchange's deadline, on the link's worker: once it has passed with a callable still running,
// the exchange is given up. While the transmit callable's return has moved the reply wait on, the
// timer waits again.
void give_up_at_deadline(const std::shared_ptr<CanFdCall>& call, std::chrono::microseconds deadline) {
    call->timer.async_wait([call, deadline](std::error_code ec) {
        using clock = std::chrono::steady_clock;
        if (ec) return;  // cancelled: the callables returned in time
        uint8_t phase = call->phase.load(std::memory_order_acquire);
        for (;;) {
            if (phase != kTransmitting && phase != kReceiving) return;  // they returned meanwhile
            const auto until = clock::time_point(clock::duration(call->sent.reply_until.load(std::memory_order_acquire)));
            if (until > clock::now()) {
                call->timer.expires_at(until);
                give_up_at_deadline(call, deadline);
                return;
            }
            const uint8_t stuck = phase == kTransmitting ? CanFdLink::kTransmitStuck : CanFdLink::kReceiveStuck;
            // Marked before the exchange is given up: the pool thread clears the mark only
            // after it has seen the exchange given up.
            call->stuck->store(stuck, std::memory_order_release);
            const uint8_t gave_up = phase == kTransmitting ? kGaveUpInTransmit : kGaveUpInReceive;
            if (call->phase.compare_exchange_weak(phase, gave_up, std::memory_order_acq_rel)) {
                // Decided: the call ends here whatever else fails (the text, the log line).
                ExchangeResult m;
                try {
                    WV_WARN(kCanFdTarget, "{}", CanFdLink::stuck_text(stuck, deadline));
                    m = stuck_reply(stuck, deadline);
                } catch (...) {
                    m = out_of_memory();
                }
                // A transmit that has not returned: whatever it sends goes out before now.
                m.sent = phase == kReceiving ? call->sent.at : clock::now();
                call->resume(std::move(m), call);
                return;
            }
            call->stuck->store(CanFdLink::kNotStuck, std::memory_order_release);
        }
    });
}

// The exchange's callables on the blocking pool, raced against its deadline. Whatever fails on
// the pool's side, the exchange ends there and its marks are cleared: a failure of the module's
// own code is that failure, never a callable that did not return.
void run_exchange(const std::shared_ptr<CanFdCall>& call, CanFdHooks* hooks, uint8_t slave, const Request& req,
                  std::chrono::microseconds deadline) noexcept {
    ExchangeResult m;
    try {
        PhasedHooks phased(hooks, call->phase, call->sent, deadline);
        m = canfd_exchange_now(hooks != nullptr ? &phased : nullptr, slave, req);
    } catch (const std::bad_alloc&) {
        m = out_of_memory();
    } catch (const std::exception& e) {
        try {
            m = ExchangeResult{};
            m.error = ReplyError{ReplyError::Kind::Io, e.what(), Error::Code::Io};
        } catch (...) {
            m = out_of_memory();
        }
    } catch (...) {
        m = ExchangeResult{};
        m.error = ReplyError{ReplyError::Kind::Io, "exchange failed", Error::Code::Io};
    }
    m.sent = call->sent.at;
    uint8_t phase = call->phase.load(std::memory_order_acquire);
    while (phase == kTransmitting || phase == kReceiving) {
        if (call->phase.compare_exchange_weak(phase, kDone, std::memory_order_acq_rel)) {
            call->resume(std::move(m), call);
            // The timer is the link worker's to touch.
            try {
                asio::post(call->timer.get_executor(), [call] { call->timer.cancel(); });
            } catch (...) {
                // It fires at the deadline and finds the exchange done.
            }
            return;
        }
    }
    // Given up at the deadline: what the callables brought is dropped; the link serves again.
    call->stuck->store(CanFdLink::kNotStuck, std::memory_order_release);
}

// Starts the exchange `call`, made beforehand. Inside Asio's initiation: nothing here may throw;
// what fails to start completes the exchange at once with the failure.
struct StartCanFdCall {
    template <class Handler>
    void operator()(Handler handler, std::shared_ptr<CanFdCall> call, CanFdHooks* hooks, uint8_t slave,
                    Request* req, std::chrono::microseconds deadline) const noexcept {
        call->resume_on =
            asio::get_associated_executor(handler, asio::any_io_executor(wv::runtime::io().get_executor()));
        call->handler.hold(std::move(handler));
        try {
            call->timer.expires_after(deadline);
            give_up_at_deadline(call, deadline);
        } catch (...) {
            call->phase.store(kDone, std::memory_order_release);
            call->handler.complete(out_of_memory());
            return;
        }
        try {
            asio::post(wv::runtime::blocking_pool(),
                       [call, hooks, slave, deadline, r = std::move(*req)]() { run_exchange(call, hooks, slave, r, deadline); });
        } catch (...) {
            // The deadline's timer then finds the exchange done.
            call->phase.store(kDone, std::memory_order_release);
            call->handler.complete(out_of_memory());
        }
    }
};
}  // namespace

std::string CanFdLink::stuck_text(uint8_t stuck, std::chrono::microseconds deadline) {
    return fmt::format("CAN FD {} callable did not return within {} ms", stuck == kTransmitStuck ? "transmit" : "receive",
                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count());
}

asio::awaitable<ExchangeResult> CanFdLink::exchange(uint8_t slave, Request req, std::chrono::microseconds deadline) {
    if (closed()) {
        ExchangeResult m;
        m.kind = ExchangeResult::Kind::Closed;
        co_return m;
    }
    // A callable of an exchange given up has not returned yet: fail now, without queueing a
    // second call behind it.
    if (const uint8_t stuck = stuck_->load(std::memory_order_acquire); stuck != kNotStuck) [[unlikely]]
        co_return stuck_reply(stuck, deadline);
    auto call = std::make_shared<CanFdCall>(home_ ? home_ : asio::any_io_executor(wv::runtime::io().get_executor()),
                                            stuck_);
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(ExchangeResult)>(
        StartCanFdCall{}, asio::use_awaitable, call, hooks_, slave, &req, deadline);
    auto m = co_await std::move(op);
    co_return m;
}

asio::awaitable<void> CanFdLink::discard_until_quiet(std::chrono::steady_clock::time_point,
                                                     std::chrono::microseconds) {
    co_return;
}

std::string CanFdLink::closed_text() const { return wv::modbus::closed_text(kCanFdPort, kCanFdOpener); }

}  // namespace wv::modbus
