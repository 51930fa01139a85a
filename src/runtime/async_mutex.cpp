#include "runtime/async_mutex.hpp"

#include <algorithm>

namespace wv::runtime {

void AsyncMutex::initiate(std::shared_ptr<WaitT> p) {
    // Decided here, under the lock: once queued, `p->decided` belongs to whoever unlocks next,
    // and reading it afterwards could grant the same waiter twice.
    bool granted_now = false;
    {
        std::lock_guard lk(m_);
        if (!locked_) {
            locked_ = true;
            p->decided = true;
            granted_now = true;
        } else {
            queue_.push_back(p);
        }
    }
    if (granted_now) {
        p->complete(std::error_code{}, Guard(this));
        return;
    }
    std::weak_ptr<WaitT> weak = p;
    p->on_cancel([this, weak](asio::cancellation_type) {
        auto waiter = weak.lock();
        if (!waiter) return;
        {
            std::lock_guard lk(m_);
            if (waiter->decided) return;  // granted already: its Guard releases the lock
            waiter->decided = true;
            queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
        }
        waiter->complete(asio::error::operation_aborted, Guard());
    });
}

void AsyncMutex::unlock() {
    std::shared_ptr<WaitT> next;
    {
        std::lock_guard lk(m_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
        next->decided = true;  // the lock passes straight to the next waiter
    }
    next->complete(std::error_code{}, Guard(this));
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lk(m_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
}

size_t AsyncMutex::waiters() const {
    std::lock_guard lk(m_);
    return queue_.size();
}

bool AsyncMutex::locked() const {
    std::lock_guard lk(m_);
    return locked_;
}

}  // namespace wv::runtime
