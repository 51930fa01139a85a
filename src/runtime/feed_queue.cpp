#include "runtime/feed_queue.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

namespace wv::runtime {

// A thread that feeds queues: the queue it waits for room in, if any. Written by its own thread
// and read by others, always with the outer lock held. Trivially destructible: a thread_local
// with a destructor registers it on first touch, which ends the process when memory has run out.
struct FeedQueue::Feeder {
    FeedQueue* waiting_on = nullptr;
};

FeedQueue::Feeder& FeedQueue::this_thread() {
    thread_local Feeder me;
    return me;
}

// One feed's place: in the line or not, whether it may take room out of turn, its chunk's copy.
struct FeedQueue::Ticket {
    FeedQueue& q;
    Feeder& me = this_thread();
    bool in_line = false;
    bool may_jump = false;  // this feed cannot wait: it takes room it finds, line or not
    std::optional<std::vector<uint8_t>> copy;  // made outside m_, once the chunk is to be queued

    ~Ticket() {  // however the feed ends
        me.waiting_on = nullptr;
        if (!in_line) return;
        std::lock_guard lk(q.m_);
        q.leave_line(&me);
    }
};

// Under m_ for the whole decision: take the role, queue the chunk, copy it first, or wait.
FeedQueue::Step FeedQueue::decide(Ticket& t, std::string& device_id, std::span<const uint8_t> data,
                                  size_t& left) {
    std::lock_guard lk(m_);
    const bool head = t.in_line ? line_.front() == &t.me : line_.empty();
    const bool jump = !t.in_line && t.may_jump;
    Step next = Step::Wait;
    if (deliverer_ == nullptr && (head || jump)) {
        deliverer_ = &t.me;
        left = fed_.size();
        next = Step::Deliver;
    } else if (deliverer_ != nullptr &&
               (data.empty() || ((jump || (head && !handing_over_)) && fits(data.size())))) {
        if (!t.copy && !data.empty()) return Step::Copy;
        append({std::move(device_id), t.copy ? std::move(*t.copy) : std::vector<uint8_t>()}, false);
        next = Step::Queued;
    }
    if (next != Step::Wait && t.in_line) {
        leave_line(&t.me);
        t.in_line = false;
    }
    return next;
}

FeedQueue::Fed FeedQueue::feed(std::string& device_id, std::span<const uint8_t> data) {
    Ticket t{*this, this_thread(), false, false, std::nullopt};
    for (;;) {
        size_t left = 0;
        switch (decide(t, device_id, data, left)) {
            case Step::Deliver: t.me.waiting_on = nullptr; return {Fed::Deliver, left};
            case Step::Queued: return {Fed::Queued};
            case Step::Copy: t.copy.emplace(data.begin(), data.end()); continue;
            case Step::Wait: break;
        }
        if (!t.in_line) {
            // A thread that delivers a queue waits only where that cannot close a cycle of waits.
            if (wait_closes_cycle()) {
                if (t.may_jump) return {Fed::Refused};
                t.may_jump = true;
                continue;
            }
            std::lock_guard lk(m_);
            line_.push_back(&t.me);
            t.in_line = true;
            t.me.waiting_on = this;
        }
        switch (hooks_->before_wait()) {
            case Hooks::Check::Wait: break;
            case Hooks::Check::Closing: return {Fed::Closing};
            case Hooks::Check::Interrupted: {
                // The chunk is queued all the same, so that a feed that raises has taken it.
                if (!t.copy) t.copy.emplace(data.begin(), data.end());
                std::lock_guard lk(m_);
                leave_line(&t.me);
                t.in_line = false;
                append({std::move(device_id), std::move(*t.copy)}, true);
                return {Fed::Interrupted};
            }
        }
        wait_for_room(data.size());
    }
}

// Without the outer lock, for a while: until this feed may take the role or, at the head of the
// line, its chunk fits (an empty chunk always does).
void FeedQueue::wait_for_room(size_t n) {
    struct Wait {
        FeedQueue& q;
        Feeder& me;
        size_t n;
    } w{*this, this_thread(), n};
    hooks_->unlocked(
        [](void* p) {
            auto& w = *static_cast<Wait*>(p);
            std::unique_lock lk(w.q.m_);
            w.q.changed_.wait_for(lk, std::chrono::milliseconds(100), [&] {
                const bool head = w.q.line_.front() == &w.me;
                return w.q.deliverer_ == nullptr ? head
                                                 : w.n == 0 || (head && !w.q.handing_over_ && w.q.fits(w.n));
            });
        },
        &w);
}

// With the outer lock held: whether this thread, waiting for room here, could wait for itself:
// this queue is delivered by this thread, or by one that waits for room in a queue this thread
// delivers, directly or through others. Threads start and stop delivering and waiting only with
// the outer lock held, and every wait is checked so before it starts, so no cycle of waits ever
// forms. (A thread seen waiting may have just woken: that only refuses to be safe.)
bool FeedQueue::wait_closes_cycle() const {
    const Feeder* self = &this_thread();
    const FeedQueue* q = this;
    for (int hops = 0; q != nullptr; ++hops) {
        Feeder* d = nullptr;
        {
            std::lock_guard lk(q->m_);
            d = q->deliverer_;
        }
        if (d == nullptr) return false;
        if (d == self || hops > 100000) return true;
        q = d->waiting_on;
    }
    return false;
}

// Under m_. `interrupt`: the one chunk an interrupt may add beyond the bound.
void FeedQueue::append(Chunk c, bool interrupt, std::ptrdiff_t at) {
    const size_t n = c.bytes.size();
    // An empty chunk adds nothing, also to a queue an interrupt left beyond the bound.
    if (!(n == 0 || fits(n) || interrupt)) {
        ++beyond_bound_;
#if WV_CHECK_INVARIANTS
        std::fprintf(stderr, "feed queue: %zu bytes appended to %zu queued, beyond the bound\n", n, fed_bytes_);
        std::abort();
#endif
    }
    if (at < 0) {
        fed_.push_back(std::move(c));
    } else {
        fed_.insert(fed_.begin() + at, std::move(c));
    }
    fed_bytes_ += n;
    changed_.notify_all();
}

// Under m_.
void FeedQueue::leave_line(const Feeder* f) {
    for (auto it = line_.begin(); it != line_.end(); ++it) {
        if (*it == f) {
            line_.erase(it);
            changed_.notify_all();
            return;
        }
    }
}

// Delivers the chunk at the front of the queue, where it stays (and counts) until it is done.
// False when a stop ended it: its rest stays at the front for the next delivery. A failed
// allocation inside the consumer drops that chunk's rest and is rethrown.
bool FeedQueue::deliver_front(Consumer& consumer) {
    Chunk* c = nullptr;
    {
        std::lock_guard lk(m_);
        c = &fed_.front();  // appends at the back leave it where it is
    }
    size_t rest = 0;
    try {
        rest = consumer.take(c->device_id, c->bytes);
    } catch (...) {
        std::lock_guard lk(m_);
        fed_bytes_ -= fed_.front().bytes.size();
        fed_.pop_front();
        changed_.notify_all();
        throw;
    }
    std::lock_guard lk(m_);
    const size_t taken = c->bytes.size() - rest;
    if (rest == 0) {
        fed_.pop_front();
    } else {
        c->bytes.erase(c->bytes.begin(), c->bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    fed_bytes_ -= taken;
    changed_.notify_all();
    return rest == 0;
}

FeedQueue::Delivered FeedQueue::deliver(size_t left, const std::string& device_id, std::span<const uint8_t> own,
                                        Consumer& consumer) {
    size_t from_queue = 0;
    const auto step_down = [this] {
        std::lock_guard lk(m_);
        deliverer_ = nullptr;
        handing_over_ = false;
        changed_.notify_all();
    };
    try {
        for (; left > 0 && !consumer.stopping(); ++from_queue)
            if (deliver_front(consumer)) --left;
        if (!consumer.stopping()) {
            const size_t rest = consumer.take(device_id, own);
            if (rest != 0) {
                std::lock_guard lk(m_);
                append({device_id, {own.end() - static_cast<std::ptrdiff_t>(rest), own.end()}}, true, 0);
            }
        } else {
            std::vector<uint8_t> copy(own.begin(), own.end());
            std::lock_guard lk(m_);
            append({device_id, std::move(copy)}, true, static_cast<std::ptrdiff_t>(left));
        }
        while (!consumer.stopping()) {
            {
                std::lock_guard lk(m_);
                if (fed_.empty() || (from_queue > 0 && !line_.empty())) break;
                handing_over_ = from_queue > 0;
            }
            deliver_front(consumer);
            ++from_queue;
        }
    } catch (...) {
        step_down();
        throw;
    }
    step_down();
    return consumer.stopping() ? Delivered::Stopped : Delivered::Done;
}

bool FeedQueue::busy() const {
    std::lock_guard lk(m_);
    return deliverer_ != nullptr || !fed_.empty();
}

size_t FeedQueue::queued_bytes() const {
    std::lock_guard lk(m_);
    return fed_bytes_;
}

size_t FeedQueue::waiting() const {
    std::lock_guard lk(m_);
    return line_.size();
}

size_t FeedQueue::appends_beyond_bound() const {
    std::lock_guard lk(m_);
    return beyond_bound_;
}

}  // namespace wv::runtime
