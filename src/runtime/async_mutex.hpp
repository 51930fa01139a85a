#pragma once
// A FIFO asynchronous mutex with one permit. Waiters are served in the order they asked.
// Cancellation-safe: a waiter whose wait is cancelled leaves the queue and never takes the lock;
// a grant that races with a cancellation hands over a Guard that releases the lock as soon as the
// cancelled coroutine unwinds, so the next waiter is always woken.
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/detail/suspended_wait.hpp"

namespace wv::runtime {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        bool owns_lock() const { return m_ != nullptr; }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes with (error_code, Guard); operation_aborted when the wait was cancelled.
    template <class Token = const asio::use_awaitable_t<>&>
    auto async_lock(Token&& token = asio::use_awaitable) {
        return asio::async_initiate<Token, void(std::error_code, Guard)>(
            [this](auto handler) { initiate(WaitT::make(std::move(handler))); }, token);
    }

    // Awaits the lock; throws system_error(operation_aborted) when cancelled.
    asio::awaitable<Guard> lock() { return async_lock(asio::use_awaitable); }

    // Takes the lock only when it is free and nobody waits.
    Guard try_lock();

    // Tests: number of queued waiters.
    size_t waiters() const;
    bool locked() const;

private:
    using WaitT = detail::SuspendedWait<std::error_code, Guard>;
    void initiate(std::shared_ptr<WaitT> p);
    void unlock();

    mutable std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<WaitT>> queue_;
};

}  // namespace wv::runtime
