#include "runtime/async_mutex.hpp"

#include <new>
#include <tuple>

#include "runtime/out_of_memory.hpp"

namespace wv::runtime {

// The lock on its way to a waiter, turned into the waiter's Guard when its completion runs. A
// completion queued and then dropped unrun (its executor gone) releases the lock, so the next
// waiter is woken; one that could not be queued at all leaves the lock with whoever is handing it
// over, to try again. The wait's `queuing` mark tells the two apart: set for the time of the
// queuing, and taken by whichever of the two sides sees the drop first.
struct AsyncMutex::Handover {
    Handover(AsyncMutex* mx, std::shared_ptr<WaitT> wait) : m(mx), w(std::move(wait)) {}
    Handover(Handover&& o) noexcept : m(std::exchange(o.m, nullptr)), w(std::move(o.w)) {}
    Handover& operator=(Handover&&) = delete;
    ~Handover() {
        if (m == nullptr || w->queuing.exchange(false)) return;
        m->unlock();
    }
    std::tuple<Guard, std::error_code> operator()() { return {Guard(std::exchange(m, nullptr)), std::error_code{}}; }
    AsyncMutex* m;
    std::shared_ptr<WaitT> w;
};

AsyncMutex::~AsyncMutex() {
    // One at a time: a long chain destroyed from its head would recurse once per wait.
    auto w = std::move(head_);
    while (w) w = std::move(w->next_parked);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto g = try_lock(); g.owns_lock()) co_return std::move(g);
    auto p = WaitT::prepare<Handler>();
    // Made before the co_await, whose temporaries g++ destroys twice when it throws.
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(Guard, std::error_code)>(
        [this, p = std::move(p)](Handler handler) mutable noexcept {
            p->install(std::move(handler));
            initiate(std::move(p));
        },
        asio::use_awaitable);
    auto [guard, ec] = co_await std::move(waiting);
    throw_if_failed(ec);
    co_return std::move(guard);
}

void AsyncMutex::initiate(std::shared_ptr<WaitT> p) noexcept {
    std::weak_ptr<WaitT> weak = p;
    const bool cancellable = unless_allocation_fails(
        [&] {
            p->on_cancel([this, weak](asio::cancellation_type) { cancel(weak); });
            return true;
        },
        [] { return false; });
    if (!cancellable) {
        // A wait that could not be cancelled could outlast its caller's deadline: it ends here.
        {
            std::lock_guard lk(m_);
            p->decided = true;
        }
        end_wait(std::move(p), no_memory());
        return;
    }
    // Decided here, under the lock: once parked, `p->decided` belongs to whoever unlocks next,
    // and reading it afterwards could grant the same waiter twice.
    bool granted_now = false;
    {
        std::lock_guard lk(m_);
        if (!locked_) {
            locked_ = true;
            p->decided = true;
            granted_now = true;
        } else {
            park_back(p);
        }
    }
    if (granted_now) grant(std::move(p));
}

void AsyncMutex::cancel(const std::weak_ptr<WaitT>& weak) noexcept {
    auto waiter = weak.lock();
    if (!waiter) return;
    {
        std::lock_guard lk(m_);
        if (waiter->decided) return;  // granted already: its Guard releases the lock
        waiter->decided = true;
        unpark(waiter.get());
    }
    end_wait(std::move(waiter), asio::error::operation_aborted);
}

void AsyncMutex::unlock() noexcept {
    std::shared_ptr<WaitT> next;
    {
        std::lock_guard lk(m_);
        next = pop_front();
        if (!next) {
            locked_ = false;
            return;
        }
        next->decided = true;  // the lock passes straight to the next waiter
    }
    grant(std::move(next));
}

void AsyncMutex::grant(std::shared_ptr<WaitT> w) noexcept {
    bool dropped = false;
    const bool queued = retry_until_memory_returns([&] {
        w->queuing.store(true);
        w->complete_with(Handover(this, w));
        dropped = !w->queuing.exchange(false);
    });
    if (queued) {
        if (dropped) unlock();  // dropped unrun while being queued: the lock goes on to the next
        return;
    }
    // Nothing runs any more: the wait keeps its turn and the lock, and goes with the mutex.
    std::lock_guard lk(m_);
    w->decided = false;
    park_front(std::move(w));
}

void AsyncMutex::end_wait(std::shared_ptr<WaitT> w, std::error_code ec) noexcept {
    if (retry_until_memory_returns([&] { w->complete(Guard(), ec); })) return;
    // Nothing runs any more: kept rather than destroyed here, which may be inside the wait's own
    // cancellation handler.
    std::lock_guard lk(m_);
    w->decided = false;
    park_back(std::move(w));
}

void AsyncMutex::park_back(std::shared_ptr<WaitT> w) noexcept {
    WaitT* raw = w.get();
    if (tail_ != nullptr)
        tail_->next_parked = std::move(w);
    else
        head_ = std::move(w);
    tail_ = raw;
    ++parked_;
}

void AsyncMutex::park_front(std::shared_ptr<WaitT> w) noexcept {
    if (!head_) tail_ = w.get();
    w->next_parked = std::move(head_);
    head_ = std::move(w);
    ++parked_;
}

std::shared_ptr<AsyncMutex::WaitT> AsyncMutex::pop_front() noexcept {
    if (!head_) return nullptr;
    auto w = std::move(head_);
    head_ = std::move(w->next_parked);
    if (!head_) tail_ = nullptr;
    --parked_;
    return w;
}

void AsyncMutex::unpark(const WaitT* w) noexcept {
    WaitT* prev = nullptr;
    for (auto* link = &head_; *link; prev = link->get(), link = &(*link)->next_parked) {
        if (link->get() != w) continue;
        auto gone = std::move(*link);
        *link = std::move(gone->next_parked);
        if (tail_ == w) tail_ = prev;
        --parked_;
        return;
    }
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lk(m_);
    if (locked_ || head_) return Guard();
    locked_ = true;
    return Guard(this);
}

size_t AsyncMutex::waiters() const {
    std::lock_guard lk(m_);
    return parked_;
}

bool AsyncMutex::locked() const {
    std::lock_guard lk(m_);
    return locked_;
}

}  // namespace wv::runtime
