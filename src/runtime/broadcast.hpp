#pragma once
// A bounded broadcast channel with lagging receivers. Every receiver gets its own copy of every
// item sent after it subscribed, in order. The channel keeps at most the `capacity` most recent
// items, and only while a receiver that has not read them exists: with no receiver an item is
// dropped as it is sent, and the last receiver to read an item takes it out of the ring. A
// receiver that falls further behind learns how many items it lost (a lag report) and goes on
// with the oldest item still held. Once every sender is gone, receivers drain what is due to them
// and then see the end of the stream. Sending never blocks and never fails.
//
// A passive receiver (subscribe_passive) holds a place without counting: nothing is kept for it.
// Its first read makes it an ordinary receiver at the newest position; the items sent since it
// subscribed are reported as lost (a lag report) first.
//
// Waiting for the next item honours the cancellation slot: a cancelled wait leaves the channel
// untouched and the receiver keeps its position.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/detail/suspended_wait.hpp"
#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"

namespace wv::runtime {

// The receiver fell behind and lost `count` items.
struct Lagged {
    uint64_t count = 0;
    bool operator==(const Lagged&) const = default;
};
// Every sender is gone and nothing more is due.
struct Closed {
    bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastNext = std::variant<T, Lagged, Closed>;

template <class T>
class Broadcast {
    using Waiter = detail::SuspendedWait<WaitEnd>;

    struct State {
        explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
        const size_t capacity;
        std::mutex m;
        // Item `seq` lives at seq % capacity with the count of receivers that have yet to read it;
        // at 0 the item is dropped. The ring is kept in pages, each made when an item first needs
        // it and freed when its last item is dropped: a channel whose receivers keep up holds a
        // page or two, not the room of its whole capacity, which a burst would leave behind.
        struct Slot {
            std::optional<T> value;
            size_t remaining = 0;
        };
        const size_t page_len = std::min<size_t>(capacity, 256);
        std::vector<std::unique_ptr<Slot[]>> ring;  // the pages, once a receiver exists
        std::vector<size_t> live;                   // per page: its slots holding an item

        // Under m: the slot of item `seq`, null when its page is not there (it holds no item).
        Slot* find(uint64_t seq) {
            const size_t at = static_cast<size_t>(seq % capacity);
            if (at / page_len >= ring.size() || !ring[at / page_len]) return nullptr;
            return &ring[at / page_len][at % page_len];
        }
        // Under m: stores `item` as item `seq` for `readers` receivers, its page made if
        // needed. Throws std::bad_alloc, `item` then untouched.
        void put(uint64_t seq, T& item, size_t readers) {
            const size_t at = static_cast<size_t>(seq % capacity), p = at / page_len;
            if (ring.empty()) {
                const size_t pages = (capacity + page_len - 1) / page_len;
                live.resize(pages);
                ring.resize(pages);
            }
            if (!ring[p]) ring[p] = std::make_unique<Slot[]>(page_len);
            Slot& slot = ring[p][at % page_len];
            if (!slot.value) ++live[p];
            slot.value = std::move(item);
            slot.remaining = readers;
        }
        // Under m: drops the item of `slot` (item `seq`), and its page with its last item.
        void drop(uint64_t seq, Slot& slot) noexcept {
            slot.value.reset();
            slot.remaining = 0;
            const size_t p = static_cast<size_t>(seq % capacity) / page_len;
            if (--live[p] == 0) ring[p].reset();
        }
        uint64_t head = 0;  // sequence number of the next item sent
        size_t senders = 0;
        size_t receivers = 0;  // receivers that count (passive ones do not)
        // Parked waits, newest first, linked through the waits themselves: parking and waking
        // allocate nothing.
        std::shared_ptr<Waiter> parked;
        // The way to a worker for the end's wake, taken once (see Sender::wake_at_end).
        PostRoom end_room;

        uint64_t oldest() const { return head > capacity ? head - capacity : 0; }

        // Under m: one counted reader is done with item `seq` (read it or left).
        void release(uint64_t seq) {
            Slot* slot = find(seq);
            if (slot != nullptr && slot->remaining > 0 && --slot->remaining == 0) drop(seq, *slot);
        }
        // Under m: a receiver at `next` starts or stops counting for the items due to it.
        void hold_from(uint64_t next) {
            for (uint64_t q = std::max(next, oldest()); q < head; ++q)
                if (Slot* slot = find(q); slot != nullptr && slot->value) ++slot->remaining;
            ++receivers;
        }
        void release_from(uint64_t next) {
            for (uint64_t q = std::max(next, oldest()); q < head; ++q) release(q);
            --receivers;
        }

        // Under m: takes every parked waiter (each is completed outside the lock).
        std::shared_ptr<Waiter> take_waiters() {
            for (Waiter* w = parked.get(); w != nullptr; w = w->next_parked.get()) w->decided = true;
            return std::move(parked);
        }
        // Under m.
        void park(std::shared_ptr<Waiter> w) {
            w->next_parked = std::move(parked);
            parked = std::move(w);
        }
        // Under m: a cancelled wait leaves the list.
        void unpark(const std::shared_ptr<Waiter>& w) {
            for (auto* link = &parked; *link; link = &(*link)->next_parked) {
                if (*link == w) {
                    *link = std::move(w->next_parked);
                    return;
                }
            }
        }

        // Outside m: completes the waiters taken. One whose completion cannot be queued (no
        // memory) is parked again, undecided, for the next send or the end to wake: a wake never
        // throws, and no waiter is dropped (dropping one destroys a suspended coroutine, which
        // itself allocates, inside a destructor).
        // True when every completion was queued.
        bool wake(std::shared_ptr<Waiter> taken, std::error_code ec = {}) noexcept {
            std::shared_ptr<Waiter> failed;
            while (taken) {
                auto w = std::move(taken);
                taken = std::move(w->next_parked);
                unless_allocation_fails([&] { w->complete(WaitEnd{ec}); },
                                        [&] {
                                            w->next_parked = std::move(failed);
                                            failed = std::move(w);
                                        });
            }
            if (!failed) return true;
            std::lock_guard lk(m);
            while (failed) {
                auto w = std::move(failed);
                failed = std::move(w->next_parked);
                w->decided = false;
                park(std::move(w));
            }
            return false;
        }
    };

public:
    class Receiver;

    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard lk(s_->m);
            ++s_->senders;
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() { drop(); }

        void send(T item) { offer(item); }

        // As send(), but an item that no receiver counts for stays with the caller, who may
        // reuse what it holds; true when the channel took it (moved from `item`).
        bool offer(T& item) {
            std::shared_ptr<Waiter> wake;
            bool taken = false;
            {
                std::lock_guard lk(s_->m);
                State& st = *s_;
                if (st.receivers > 0) {
                    st.put(st.head, item, st.receivers);
                    taken = true;
                } else if (auto* slot = st.find(st.head); slot != nullptr && slot->value) {
                    st.drop(st.head, *slot);  // nobody is left to read the item it replaces
                }
                ++st.head;
                wake = s_->take_waiters();
            }
            s_->wake(std::move(wake));
            return taken;
        }

        // A new receiver that starts with the next item sent.
        Receiver subscribe() const { return Receiver(s_, true); }
        // A receiver that keeps nothing alive until its first read (see the top of this file).
        Receiver subscribe_passive() const { return Receiver(s_, false); }

        // Tests: number of items sent so far.
        uint64_t sent() const {
            std::lock_guard lk(s_->m);
            return s_->head;
        }
        // Tests: number of items the ring holds alive now.
        size_t retained() const {
            std::lock_guard lk(s_->m);
            size_t n = 0;
            for (size_t n_page : s_->live) n += n_page;
            return n;
        }
        // Tests: slots of room the ring holds now (its pages).
        size_t room() const {
            std::lock_guard lk(s_->m);
            size_t n = 0;
            for (const auto& page : s_->ring) n += page ? s_->page_len : 0;
            return n;
        }

    private:
        // The last sender is gone: no later send wakes a waiter that was parked again for want
        // of memory, so its wake is queued once memory returns. Waiting for that is a worker's
        // job, handed over in the channel's room: the thread that dropped the sender may be an
        // event loop's, holding the interpreter lock, and blocking it can keep memory from ever
        // coming back (what the loop would release next).
        void wake_at_end() noexcept {
            if (wake_left(s_)) return;
            const bool handed = unless_allocation_fails(
                [&] {
                    return s_->end_room.post(next_worker(), [s = s_] {
                        (void)retry_until_memory_returns([&] { return wake_left(s); });
                    });
                },
                [] { return false; });
            if (!handed) (void)retry_until_memory_returns([&] { return wake_left(s_); });
        }
        static bool wake_left(const std::shared_ptr<State>& s) noexcept {
            std::shared_ptr<Waiter> left;
            {
                std::lock_guard lk(s->m);
                left = s->take_waiters();
            }
            return !left || s->wake(std::move(left));
        }

        void drop() noexcept {
            if (!s_) return;
            std::shared_ptr<Waiter> wake;
            bool last = false;
            {
                std::lock_guard lk(s_->m);
                if (--s_->senders == 0) {
                    last = true;
                    wake = s_->take_waiters();
                }
            }
            s_->wake(std::move(wake));
            if (last) wake_at_end();
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver(std::shared_ptr<State> s, bool counted) : s_(std::move(s)), counted_(counted) {
            std::lock_guard lk(s_->m);
            next_ = s_->head;
            if (counted_) ++s_->receivers;
        }
        Receiver(Receiver&& o) noexcept
            : s_(std::move(o.s_)), next_(o.next_), counted_(std::exchange(o.counted_, false)) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                leave();
                s_ = std::move(o.s_);
                next_ = o.next_;
                counted_ = std::exchange(o.counted_, false);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { leave(); }

        // The next element if one is due now: an item, a lag report or the end; nullopt when the
        // receiver has to wait for the next send.
        std::optional<BroadcastNext<T>> try_recv() {
            std::lock_guard lk(s_->m);
            return take_locked();
        }

        // Waits for the next element. Throws system_error(operation_aborted) when cancelled.
        asio::awaitable<BroadcastNext<T>> recv() {
            for (;;) {
                if (auto now = try_recv()) co_return std::move(*now);
                auto wait = wait_for_change();
                co_await std::move(wait);
            }
        }

        // Another receiver at the same position (passive when this one is).
        Receiver resubscribe() const {
            Receiver r(s_, false);
            std::lock_guard lk(s_->m);
            r.next_ = next_;
            if (counted_) {
                s_->hold_from(next_);
                r.counted_ = true;
            }
            return r;
        }

    private:
        void leave() {
            if (!s_ || !counted_) return;
            std::lock_guard lk(s_->m);
            s_->release_from(next_);
            counted_ = false;
        }

        std::optional<BroadcastNext<T>> take_locked() {
            if (!counted_) {
                // First read of a passive receiver: it counts from the newest position on.
                counted_ = true;
                ++s_->receivers;
                if (next_ < s_->head) {
                    Lagged lag{s_->head - next_};
                    next_ = s_->head;
                    return BroadcastNext<T>(std::in_place_index<1>, lag);
                }
            }
            const uint64_t oldest = s_->oldest();
            if (next_ < oldest) {
                Lagged lag{oldest - next_};
                next_ = oldest;
                return BroadcastNext<T>(std::in_place_index<1>, lag);
            }
            if (next_ < s_->head) {
                const uint64_t seq = next_;
                auto* found = s_->find(seq);
                ++next_;
                // Counted for this receiver, the item is there; were it not, it is reported lost.
                if (found == nullptr || !found->value) return BroadcastNext<T>(std::in_place_index<1>, Lagged{1});
                auto& slot = *found;
                if (slot.remaining == 1) {  // the last reader takes the item out of the ring
                    BroadcastNext<T> out(std::in_place_index<0>, std::move(*slot.value));
                    s_->drop(seq, slot);
                    return out;
                }
                --slot.remaining;
                return BroadcastNext<T>(std::in_place_index<0>, *slot.value);
            }
            if (s_->senders == 0) return BroadcastNext<T>(std::in_place_index<2>, Closed{});
            return std::nullopt;
        }

        using Handler = asio::async_result<asio::use_awaitable_t<>, void(WaitEnd)>::handler_type;

        // Completes once something may be due (or at once when something is due already). The
        // wait is allocated before the coroutine suspends: Asio runs the initiation where an
        // exception ends the process. A cancelled wait throws here, in the waiting coroutine.
        asio::awaitable<void> wait_for_change() {
            auto p = Waiter::template prepare<Handler>();
            auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitEnd)>(
                [s = s_, next = next_, p](Handler handler) mutable {
                    p->install(std::move(handler));
                    initiate(std::move(s), next, std::move(p));
                },
                asio::use_awaitable);
            const WaitEnd end = co_await std::move(op);
            throw_if_failed(end.ec);
        }

        static void initiate(std::shared_ptr<State> s, uint64_t next, std::shared_ptr<Waiter> p) noexcept {
            bool ready = false;
            {
                std::lock_guard lk(s->m);
                ready = next < s->head || s->senders == 0;
                if (ready)
                    p->decided = true;
                else
                    s->park(p);
            }
            // Decided here, under the lock: once parked, a sender may complete the wait at any
            // moment, so `decided` must not be read again outside the lock.
            if (ready) {
                s->wake(std::move(p));  // parked again if it cannot be queued now
                return;
            }
            std::weak_ptr<Waiter> weak = p;
            std::weak_ptr<State> ws = s;
            auto on_cancel = [ws, weak](asio::cancellation_type) {
                auto w = weak.lock();
                auto st = ws.lock();
                if (!w || !st) return;
                {
                    std::lock_guard lk(st->m);
                    if (w->decided) return;
                    w->decided = true;
                    st->unpark(w);
                }
                st->wake(std::move(w), asio::error::operation_aborted);
            };
            // No memory for the cancellation handler: the wait ends at the next send or at the
            // end of the channel instead.
            unless_allocation_fails([&] { p->on_cancel(std::move(on_cancel)); }, [] {});
        }

        std::shared_ptr<State> s_;
        uint64_t next_ = 0;
        bool counted_ = false;
    };

    // A new channel: its first sender and one receiver.
    static std::pair<Sender, Receiver> make(size_t capacity) {
        auto s = std::make_shared<State>(capacity);
        Sender tx(s);
        Receiver rx(s, true);
        return {std::move(tx), std::move(rx)};
    }
};

}  // namespace wv::runtime

// The debug text of a lag report, as receivers report it: "Lagged(12)".
template <>
struct fmt::formatter<wv::runtime::Lagged> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const wv::runtime::Lagged& l, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "Lagged({})", l.count);
    }
};
