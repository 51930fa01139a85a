#include "modbus/client_loop.hpp"

#include <optional>
#include <system_error>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "modbus/reply_check.hpp"
#include "runtime/runtime.hpp"
#include "utils/log.hpp"

namespace wv::modbus {
namespace {
constexpr const char* kTarget = "wv_zelto_sdk::modbus::modbus_ctx";

Reply judge(const Dialect& d, uint8_t slave, const Request& req, const ExchangeResult& got) {
    Reply r;
    switch (got.kind) {
        case ExchangeResult::Kind::Frame: return check_reply(d, slave, req, got.frame);
        case ExchangeResult::Kind::Silent: r.kind = Reply::Kind::Silent; break;
        case ExchangeResult::Kind::Failed:
        case ExchangeResult::Kind::Closed: r.error = got.error; break;
    }
    return r;
}
}  // namespace

namespace {
using Words = Result<std::vector<uint16_t>>;

// An attempt that brought no data, or any attempt of a no-retry write: the operation's outcome,
// or nothing when another attempt follows (its Warn line logged). Kept out of the loop's
// coroutine: the exchange that succeeds never runs it.
[[gnu::cold, gnu::noinline]] std::optional<Words> after_attempt(const Dialect& d, uint8_t slave, const Request& req,
                                                               std::string& op, Reply& reply, int n, bool once,
                                                               std::chrono::microseconds deadline) {
    auto text = [&]() -> const std::string& {
        if (op.empty()) op = operation_text(slave, req);
        return op;
    };
    if (once) {
        if (reply.kind == Reply::Kind::Silent) {
            WV_WARN(kTarget, "{}",
                    fmt::format(fmt::runtime(d.counted_as_sent), text(),
                                std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()));
            return std::vector<uint16_t>{};
        }
        if (reply.kind == Reply::Kind::Data || reply.exception_code == kExceptionAcknowledge)
            return std::vector<uint16_t>{};
        if (reply.kind == Reply::Kind::Exception)
            return op_error(fmt::format("{} failed with exception: {}", text(),
                                        exception_description(reply.exception_code)));
        return op_error(reply.error.message, reply.error.code);
    }
    if (d.attempts == 1) {
        switch (reply.kind) {
            case Reply::Kind::Silent: return op_error(d.no_reply, d.no_reply_code);
            case Reply::Kind::Exception: return op_error(exception_description(reply.exception_code));
            default: return op_error(reply.error.message, reply.error.code);
        }
    }
    switch (reply.kind) {
        case Reply::Kind::Silent: WV_WARN(kTarget, "{} timeout, retry {}/{}", text(), n, d.attempts); break;
        case Reply::Kind::Exception:
            WV_WARN(kTarget, "{} failed with exception: {}, retry {}/{}", text(),
                    exception_name(reply.exception_code), n, d.attempts);
            if (req.function == Function::WriteMultiple) return op_error(exception_description(reply.exception_code));
            break;
        default: WV_WARN(kTarget, "{} failed: {}, retry {}/{}", text(), reply.error.debug(), n, d.attempts); break;
    }
    return std::nullopt;
}

[[gnu::cold, gnu::noinline]] Words out_of_attempts(const Dialect& d, uint8_t slave, const Request& req,
                                                   std::string& op) {
    if (op.empty()) op = operation_text(slave, req);
    return op_error(fmt::format("{} failed after {} attempts", op, d.attempts), Error::Code::Timeout);
}
}  // namespace

asio::awaitable<Result<std::vector<uint16_t>>> ClientLoop::run(Link* link, uint8_t slave, Request req,
                                                               std::string op) {
    const Dialect& d = link->dialect();
    const bool once = !req.is_read() && is_no_retry_register(req.address);
    const auto deadline = link->attempt_deadline(req);
    // An attempt of this exchange went unanswered: its reply may yet come, late enough to be taken
    // by a later attempt, whose own reply is then still on its way when the exchange ends.
    bool abandoned = false;
    for (int n = 0; n < d.attempts; ++n) {
        // A closed link fails at once: nothing is sent, nothing is retried.
        if (link->closed()) [[unlikely]]
            co_return op_error(link->closed_text(), Error::Code::Closed);
        if (dirty_) [[unlikely]] {
            auto settle = link->discard_until_quiet(window_end_, link->settle_time());
            co_await std::move(settle);
            dirty_ = false;
        }
        // A call cancelled while it waited for the bus or for the quiet line sends nothing, and
        // leaves the line as it was. Asked here, once the bus is held: a cancellation that came
        // after the lock was decided for this call no longer reaches the lock's wait, and the
        // caller may have turned off Asio's own check at its next co_await.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) [[unlikely]]
            throw std::system_error(asio::error::operation_aborted);
        // Until the reply has been read in full and checked, the exchange counts as abandoned,
        // and its answer window is what the next request waits out.
        dirty_ = true;
        window_end_ = std::chrono::steady_clock::now() + deadline;
        auto call = link->exchange(slave, req, deadline);
        const ExchangeResult got = co_await std::move(call);
        // The window runs from when the request had gone out: a thread held up before or in the
        // write must not shorten it.
        if (got.sent != std::chrono::steady_clock::time_point{}) window_end_ = got.sent + deadline;
        // Cancelled meanwhile: this task ends here (checked inline: no coroutine of its own).
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) [[unlikely]]
            throw std::system_error(asio::error::operation_aborted);
        if (got.kind == ExchangeResult::Kind::Closed) [[unlikely]]
            co_return op_error(link->closed_text(), Error::Code::Closed);
        Reply reply = judge(d, slave, req, got);
        if (got.kind == ExchangeResult::Kind::Frame && !got.surplus && reply.kind != Reply::Kind::Failed)
            dirty_ = false;
        if (got.kind != ExchangeResult::Kind::Frame) [[unlikely]]
            abandoned = true;
        // Whatever the last attempt brought, an exchange that abandoned one leaves the line
        // unsettled: the next request waits out the last attempt's window and the quiet after it.
        if (reply.kind == Reply::Kind::Data && !once) [[likely]] {
            if (abandoned) [[unlikely]]
                dirty_ = true;
            co_return std::move(reply.registers);
        }
        if (auto end = after_attempt(d, slave, req, op, reply, n, once, deadline)) {
            dirty_ = dirty_ || abandoned;
            co_return std::move(*end);
        }
    }
    dirty_ = dirty_ || abandoned;
    co_return out_of_attempts(d, slave, req, op);
}

}  // namespace wv::modbus
