#include "modbus/client_loop.hpp"

#include <fmt/format.h>

#include "modbus/reply_check.hpp"
#include "runtime/runtime.hpp"
#include "utils/log.hpp"

namespace wv::modbus {
namespace {
constexpr const char* kTarget = "wv_zelto_sdk::modbus::modbus_ctx";

Reply judge(const Dialect& d, uint8_t slave, const Request& req, const Moved& moved) {
    Reply r;
    switch (moved.kind) {
        case Moved::Kind::Frame: return check_reply(d, slave, req, moved.frame);
        case Moved::Kind::Silent: r.kind = Reply::Kind::Silent; break;
        case Moved::Kind::Failed:
        case Moved::Kind::Closed: r.error = moved.error; break;
    }
    return r;
}
}  // namespace

asio::awaitable<Result<std::vector<uint16_t>>> ClientLoop::run(Link* link, uint8_t slave, Request req,
                                                               std::string op) {
    const Dialect& d = link->dialect();
    const bool once = !req.is_read() && is_no_retry_register(req.address);
    const auto deadline = link->attempt_deadline(req);
    auto text = [&]() -> const std::string& {
        if (op.empty()) op = operation_text(slave, req);
        return op;
    };
    for (int n = 0; n < d.attempts; ++n) {
        // A closed link fails at once: nothing is sent, nothing is retried.
        if (link->closed()) co_return op_error(link->closed_text(), Error::Code::Closed);
        if (dirty_) {
            auto settle = link->discard_until_quiet(window_end_, link->settle_time());
            co_await std::move(settle);
            dirty_ = false;
        }
        // Until the reply has been read in full and checked, the exchange counts as abandoned,
        // and its answer window is what the next request waits out.
        dirty_ = true;
        window_end_ = std::chrono::steady_clock::now() + deadline;
        auto call = link->exchange(slave, req, deadline);
        const Moved moved = co_await std::move(call);
        co_await wv::runtime::throw_if_cancelled();
        if (moved.kind == Moved::Kind::Closed) co_return op_error(link->closed_text(), Error::Code::Closed);
        Reply reply = judge(d, slave, req, moved);
        if (moved.kind == Moved::Kind::Frame && !moved.surplus && reply.kind != Reply::Kind::Transport) dirty_ = false;

        if (once) {
            if (reply.kind == Reply::Kind::Silent) {
                WV_WARN(kTarget, "{}",
                        fmt::format(fmt::runtime(d.counted_as_sent), text(),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()));
                co_return std::vector<uint16_t>{};
            }
            if (reply.kind == Reply::Kind::Data || reply.exception_code == kExceptionAcknowledge)
                co_return std::vector<uint16_t>{};
            if (reply.kind == Reply::Kind::Exception)
                co_return op_error(fmt::format("{} failed with exception: {}", text(),
                                               exception_description(reply.exception_code)));
            co_return op_error(reply.error.message, reply.error.code);
        }
        if (reply.kind == Reply::Kind::Data) co_return std::move(reply.registers);
        if (d.attempts == 1) {
            switch (reply.kind) {
                case Reply::Kind::Silent: co_return op_error(d.no_reply, d.no_reply_code);
                case Reply::Kind::Exception: co_return op_error(exception_description(reply.exception_code));
                default: co_return op_error(reply.error.message, reply.error.code);
            }
        }
        switch (reply.kind) {
            case Reply::Kind::Silent: WV_WARN(kTarget, "{} timeout, retry {}/{}", text(), n, d.attempts); break;
            case Reply::Kind::Exception:
                WV_WARN(kTarget, "{} failed with exception: {}, retry {}/{}", text(),
                        exception_name(reply.exception_code), n, d.attempts);
                if (req.function == Function::WriteMultiple)
                    co_return op_error(exception_description(reply.exception_code));
                break;
            default:
                WV_WARN(kTarget, "{} failed: {}, retry {}/{}", text(), reply.error.debug(), n, d.attempts);
                break;
        }
    }
    co_return op_error(fmt::format("{} failed after {} attempts", text(), d.attempts), Error::Code::Timeout);
}

}  // namespace wv::modbus
