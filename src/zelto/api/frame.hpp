#pragma once
// The frame every hand operation follows: lock the client's context for the whole run, test the
// firmware gate after the lock is taken, run the exchanges, decode, and report an error as the
// operation's sentence followed by the error's text (logged at Info under the hand client's
// target). Failed gates and enumeration values out of range are fatal failures: no Info line.
//
//   asio::awaitable<Result<T>> api::op(SharedModbusCtx ctx, uint8_t slave, ...) {
//       auto bus = co_await ctx.lock();
//       if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
//       co_return report(co_await op_body(*bus, slave, ...), "Error getting <thing>: ");
//   }
#include <string_view>
#include <utility>

#include "utils/error.hpp"
#include "utils/log.hpp"

namespace wv::zelto::api {

inline constexpr const char* kApiTarget = "wv_zelto_sdk::zelto::api";
inline constexpr const char* kClientTarget = "wv_zelto_sdk::python::zelto::modbus_client";

// Errors of the core carry no chain of causes: the error's text is its whole long form.
template <class T>
Result<T> report(Result<T> r, std::string_view sentence) {
    if (r || r.error().is_fatal()) return r;
    std::string text = std::string(sentence) + r.error().message;
    WV_INFO(kClientTarget, "{}", text);
    return std::unexpected(Error::op(std::move(text), r.error().code));
}

}  // namespace wv::zelto::api
