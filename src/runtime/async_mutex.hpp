#pragma once
// A FIFO asynchronous mutex with one permit. Waiters are served in the order they asked.
// Cancellation-safe: a waiter whose wait is cancelled leaves the queue and never takes the lock;
// a grant that races with a cancellation hands over a Guard that releases the lock as soon as the
// cancelled coroutine unwinds, so the next waiter is always woken.
//
// A failed allocation ends only the lock() that made it (std::bad_alloc, the lock not taken). A
// free lock is taken without suspending, and a wait is allocated before its coroutine suspends.
// Inside Asio's initiation, where nothing may throw, the wait installs its handler (no
// allocation), its cancellation handler (which allocates: without memory for it the wait ends at
// once with std::bad_alloc) and is parked in a list linked through the waits themselves, or, the
// lock being free by then, granted. Handing the lock over or ending a wait queues a completion,
// which needs memory: it never throws, and is tried again until memory returns.
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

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
        void release() noexcept {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Awaits the lock; throws system_error(operation_aborted) when cancelled, and std::bad_alloc
    // when there is no memory to wait with (the lock is then not taken).
    asio::awaitable<Guard> lock();

    // Takes the lock only when it is free and nobody waits.
    Guard try_lock();

    // Tests: number of queued waiters.
    size_t waiters() const;
    bool locked() const;

private:
    // The error comes second, as a plain value: given first, Asio would build the exception that
    // carries it in its own resumption code, where a failure to allocate leaves the coroutine.
    using WaitT = detail::SuspendedWait<Guard, std::error_code>;
    using Handler = asio::async_result<asio::use_awaitable_t<>, void(Guard, std::error_code)>::handler_type;
    struct Handover;

    void initiate(std::shared_ptr<WaitT> p) noexcept;
    void cancel(const std::weak_ptr<WaitT>& weak) noexcept;
    void unlock() noexcept;
    void grant(std::shared_ptr<WaitT> w) noexcept;
    void end_wait(std::shared_ptr<WaitT> w, std::error_code ec) noexcept;
    // Under m_.
    void park_back(std::shared_ptr<WaitT> w) noexcept;
    void park_front(std::shared_ptr<WaitT> w) noexcept;
    std::shared_ptr<WaitT> pop_front() noexcept;
    void unpark(const WaitT* w) noexcept;

    mutable std::mutex m_;
    bool locked_ = false;
    // Parked waits, oldest first, linked through `next_parked`.
    std::shared_ptr<WaitT> head_;
    WaitT* tail_ = nullptr;
    size_t parked_ = 0;
};

}  // namespace wv::runtime
