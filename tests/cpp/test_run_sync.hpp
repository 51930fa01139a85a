#pragma once
// Runs a coroutine on the runtime and waits for it, bounded, from a test's own thread.
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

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

}  // namespace wvtest
