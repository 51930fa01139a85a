#pragma once
// Runs a coroutine on the runtime and waits for it, bounded, from a test's own thread.
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/runtime.hpp"

namespace wvtest {

// The same on a given executor.
template <class T>
T run_sync_on(asio::any_io_executor ex, asio::awaitable<T> t,
              std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto prom = std::make_shared<std::promise<T>>();
    auto fut = prom->get_future();
    asio::co_spawn(ex, std::move(t), [prom](std::exception_ptr e, T v) {
        if (e)
            prom->set_exception(e);
        else
            prom->set_value(std::move(v));
    });
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return fut.get();
}

template <class T>
T run_sync(asio::awaitable<T> t, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return run_sync_on(wv::runtime::next_worker(), std::move(t), limit);
}

// Runs op with a deadline: the result, or nullopt when the time ran out first (op is then
// cancelled and has finished by the time this returns). op must report failures as values, not
// exceptions: a throwing op would be waited out until the deadline. For tests only: Asio's
// operators set up their waits where a failed allocation ends the process.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto race = std::move(op) || std::move(wait);
    auto r = co_await std::move(race);
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}

// Polls `pred` until it holds or `limit` has passed; whether it held.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Whether a task ended as cancelled: with Asio's operation_aborted.
inline bool aborted(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// How a task started by `spawn_noted` ended: whether it has, its exception, and its value.
template <class T = std::monostate>
struct Ended {
    bool done = false;
    std::exception_ptr error;
    T result{};
};

// Starts `t` on `io`, a context the test steps (cancellable through `sig` when given); `end`
// notes how it ended.
template <class T, class R>
void spawn_noted(asio::io_context& io, asio::awaitable<T> t, asio::cancellation_signal* sig, Ended<R>* end) {
    auto on_end = [end](std::exception_ptr e, auto... v) {
        end->done = true;
        end->error = e;
        if constexpr (sizeof...(v) == 1) end->result = std::move(v...);
    };
    if (sig != nullptr)
        asio::co_spawn(io, std::move(t), asio::bind_cancellation_slot(sig->slot(), on_end));
    else
        asio::co_spawn(io, std::move(t), on_end);
}

}  // namespace wvtest
