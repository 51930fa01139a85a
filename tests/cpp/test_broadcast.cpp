// The bounded broadcast channel: per-receiver order, lag reports, end of stream, waiting and
// cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "runtime/broadcast.hpp"
#include "test_modbus_support.hpp"

namespace test_broadcast {

namespace {

using wv::runtime::Broadcast;
using wv::runtime::BroadcastNext;
using wv::runtime::Closed;
using wv::runtime::Lagged;
using Chan = Broadcast<int>;
using namespace std::chrono_literals;

std::string show(const std::optional<BroadcastNext<int>>& n) {
    if (!n) return "empty";
    if (n->index() == 0) return std::to_string(std::get<0>(*n));
    if (n->index() == 1) return fmt::format("{}", std::get<1>(*n));
    return "closed";
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterItemsAndTwoSubscribersSeeTheSameOrder) {
    auto [tx, idle] = Chan::make(16384);
    for (int i = 0; i < 3; ++i) tx.send(i);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    for (int i = 3; i < 6; ++i) tx.send(i);
    for (auto* r : {&a, &b}) {
        std::vector<std::string> got;
        while (auto n = r->try_recv()) got.push_back(show(n));
        EXPECT_EQ(got, (std::vector<std::string>{"3", "4", "5"}));
    }
}

TEST(Broadcast, FallingBehindGivesOneLagReportThenTheOldestHeldItem) {
    struct Row {
        size_t capacity;
        int sent;
        uint64_t lag;
        int next;
    };
    for (const Row& r : {Row{16384, 16385, 1, 1}, Row{100, 120, 20, 20}, Row{1, 5, 4, 4}}) {
        auto [tx, idle] = Chan::make(r.capacity);
        auto sub = tx.subscribe();
        for (int i = 0; i < r.sent; ++i) tx.send(i);
        EXPECT_EQ(show(sub.try_recv()), fmt::format("Lagged({})", r.lag));
        EXPECT_EQ(show(sub.try_recv()), std::to_string(r.next));
        EXPECT_EQ(show(sub.try_recv()), r.next + 1 < r.sent ? std::to_string(r.next + 1) : std::string("empty"));
    }
}

TEST(Broadcast, ReceiversDrainThenSeeTheEndOnceEverySenderIsGone) {
    std::optional<Chan::Sender> tx;
    std::optional<Chan::Receiver> rx;
    {
        auto [t, r] = Chan::make(8);
        tx.emplace(std::move(t));
        rx.emplace(std::move(r));
    }
    std::optional<Chan::Sender> second(*tx);  // a copy of the sending side keeps the channel open
    tx->send(1);
    tx.reset();
    EXPECT_EQ(show(rx->try_recv()), "1");
    EXPECT_EQ(show(rx->try_recv()), "empty");
    second->send(2);
    second.reset();
    EXPECT_EQ(show(rx->try_recv()), "2");
    EXPECT_EQ(show(rx->try_recv()), "closed");
    EXPECT_EQ(show(rx->try_recv()), "closed");
}

TEST(Broadcast, WaitingReceiverWakesOnASendFromAnotherThread) {
    auto [tx, rx] = Chan::make(4);
    auto sender = std::thread([tx = tx]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send(42);
    });
    auto got = wvtest::run_sync(rx.recv());
    sender.join();
    ASSERT_EQ(got.index(), 0u);
    EXPECT_EQ(std::get<0>(got), 42);
}

TEST(Broadcast, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
    std::optional<Chan::Sender> tx;
    std::optional<Chan::Receiver> rx;
    {
        auto [t, r] = Chan::make(4);
        tx.emplace(std::move(t));
        rx.emplace(std::move(r));
    }
    auto dropper = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        tx.reset();
    });
    auto got = wvtest::run_sync(rx->recv());
    dropper.join();
    EXPECT_EQ(got.index(), 2u);
}

asio::awaitable<std::optional<BroadcastNext<int>>> recv_within(Chan::Receiver* rx, std::chrono::milliseconds d) {
    co_return co_await wvtest::with_deadline(rx->recv(), d);
}

TEST(Broadcast, CancelledWaitLeavesThePositionAndTheChannelUntouched) {
    auto [tx, rx] = Chan::make(4);
    auto timed_out = wvtest::run_sync(recv_within(&rx, 30ms));
    EXPECT_FALSE(timed_out.has_value());
    tx.send(7);
    auto got = wvtest::run_sync(recv_within(&rx, 5000ms));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(show(*got), "7");
}

asio::awaitable<void> recv_into(Chan::Receiver* rx, std::string* got) {
    try {
        *got = show(co_await rx->recv());
    } catch (const std::system_error&) {
        *got = "cancelled";
    }
}

// Several receivers wait, one of them is cancelled: that wait alone leaves the parked ones, and
// the next send wakes every other. For each place in the list of parked waits.
TEST(Broadcast, ACancelledWaitLeavesTheOtherParkedWaitsInPlace) {
    constexpr size_t kWaiting = 3;
    for (size_t cancelled = 0; cancelled < kWaiting; ++cancelled) {
        SCOPED_TRACE(::testing::Message() << "the wait parked " << cancelled << " cancelled");
        asio::io_context ctx;
        auto work = asio::make_work_guard(ctx);  // polled empty in between: not stopped
        auto [tx, first] = Chan::make(4);
        std::vector<Chan::Receiver> rxs;
        rxs.push_back(std::move(first));
        while (rxs.size() < kWaiting) rxs.push_back(tx.subscribe());
        std::vector<asio::cancellation_signal> cancels(kWaiting);
        std::vector<std::string> got(kWaiting);
        for (size_t i = 0; i < kWaiting; ++i) {
            asio::co_spawn(ctx, recv_into(&rxs[i], &got[i]),
                           asio::bind_cancellation_slot(cancels[i].slot(), asio::detached));
            ctx.poll();
        }
        cancels[cancelled].emit(asio::cancellation_type::terminal);
        ctx.poll();
        tx.send(5);
        ctx.poll();
        for (size_t i = 0; i < kWaiting; ++i) EXPECT_EQ(got[i], i == cancelled ? "cancelled" : "5") << "receiver " << i;
    }
}

TEST(Broadcast, ManySendersAndReceiversOnThreads) {
    auto [tx, idle] = Chan::make(100000);
    std::vector<Chan::Receiver> subs;
    for (int i = 0; i < 3; ++i) subs.push_back(tx.subscribe());
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
        senders.emplace_back([tx = tx, s]() mutable {
            for (int i = 0; i < 1000; ++i) tx.send(s * 1000 + i);
        });
    for (auto& t : senders) t.join();
    for (auto& sub : subs) {
        std::vector<int> last(4, -1);
        int count = 0;
        while (auto n = sub.try_recv()) {
            int v = std::get<0>(*n);
            EXPECT_GT(v % 1000, last[v / 1000]);  // each sender's items arrive in its order
            last[v / 1000] = v % 1000;
            ++count;
        }
        EXPECT_EQ(count, 4000);
    }
}

asio::awaitable<void> count_until_closed(Chan::Receiver rx, std::shared_ptr<std::atomic<int>> count,
                                         std::shared_ptr<std::atomic<int>> done) {
    for (;;) {
        auto next = rx.recv();
        auto n = co_await std::move(next);
        if (n.index() == 2) break;
        if (n.index() == 0) count->fetch_add(1);
    }
    done->fetch_add(1);
}

TEST(Broadcast, WaitersRacingWithSendsOnOtherThreadsEachWakeOnce) {
    constexpr int kItems = 20000, kReaders = 4;
    std::optional<Chan::Sender> tx;
    std::vector<Chan::Receiver> rxs;
    {
        auto [t, r] = Chan::make(kItems);
        tx.emplace(std::move(t));
        for (int i = 0; i < kReaders; ++i) rxs.push_back(tx->subscribe());
    }
    auto count = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (auto& rx : rxs) wv::runtime::spawn(count_until_closed(std::move(rx), count, done));
    std::thread sender([&] {
        for (int i = 0; i < kItems; ++i) tx->send(i);
        tx.reset();
    });
    sender.join();
    for (int i = 0; i < 1000 && done->load() < kReaders; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done->load(), kReaders);
    EXPECT_EQ(count->load(), kItems * kReaders);
}

TEST(Broadcast, ItemsAreHeldOnlyForCountedReceiversThatHaveNotReadThem) {
    std::optional<Chan::Sender> tx;
    {
        auto [t, r] = Chan::make(8);
        tx.emplace(std::move(t));
    }  // the first receiver is gone at once
    for (int i = 0; i < 20; ++i) tx->send(i);
    EXPECT_EQ(tx->retained(), 0u);

    auto passive = tx->subscribe_passive();
    for (int i = 20; i < 30; ++i) tx->send(i);
    EXPECT_EQ(tx->retained(), 0u);
    // Its first read counts it from the newest position on: the items it missed are a lag.
    EXPECT_EQ(show(passive.try_recv()), "Lagged(10)");
    auto a = tx->subscribe();
    for (int i = 30; i < 33; ++i) tx->send(i);
    EXPECT_EQ(tx->retained(), 3u);
    auto b = a.resubscribe();
    EXPECT_EQ(show(a.try_recv()), "30");
    EXPECT_EQ(show(passive.try_recv()), "30");
    EXPECT_EQ(tx->retained(), 3u);  // b has yet to read it
    EXPECT_EQ(show(b.try_recv()), "30");
    EXPECT_EQ(tx->retained(), 2u);
    {
        Chan::Receiver gone = std::move(b);
    }
    EXPECT_EQ(tx->retained(), 2u);
    while (a.try_recv()) {
    }
    EXPECT_EQ(tx->retained(), 2u);
    passive = tx->subscribe_passive();  // the old one leaves: what only it held goes with it
    EXPECT_EQ(tx->retained(), 0u);

    // A lagging counted receiver still learns what it lost, and the ring stays bounded.
    for (int i = 0; i < 20; ++i) tx->send(i);
    EXPECT_EQ(tx->retained(), 8u);
    EXPECT_EQ(show(a.try_recv()), "Lagged(12)");
    EXPECT_EQ(show(a.try_recv()), "12");
    EXPECT_EQ(tx->retained(), 7u);
}

// The room of the ring follows the items it holds: a burst read to its end leaves none behind,
// a receiver that keeps up holds a page at most, and a lagging one no more than the capacity.
TEST(Broadcast, TheRingHoldsRoomOnlyForTheItemsItHolds) {
    constexpr size_t kCapacity = 16384;
    auto [tx, rx] = Chan::make(kCapacity);
    EXPECT_EQ(tx.room(), 0u);
    struct Case {
        const char* name;
        int burst;  // items sent before the receiver reads
    };
    for (const Case c : {Case{"one at a time", 1}, Case{"a burst", 5000}, Case{"past the capacity", 20000}}) {
        SCOPED_TRACE(c.name);
        size_t most = 0;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < c.burst; ++i) tx.send(i);
            most = std::max(most, tx.room());
            EXPECT_LE(tx.room(), kCapacity);
            EXPECT_GE(tx.room(), std::min<size_t>(c.burst, kCapacity));
            while (rx.try_recv()) {
            }
            EXPECT_EQ(tx.retained(), 0u);
            EXPECT_EQ(tx.room(), 0u) << "nothing is held: no room either";
        }
        EXPECT_LE(most, std::min<size_t>(c.burst, kCapacity) + 2 * 256) << "room beyond the items held";
    }
    // A receiver that keeps up, item after item, across many pages.
    size_t most = 0;
    for (int i = 0; i < 3000; ++i) {
        tx.send(i);
        most = std::max(most, tx.room());
        ASSERT_EQ(show(rx.try_recv()), std::to_string(i));
    }
    EXPECT_LE(most, 256u);
}

// A receiver assigned another takes its place, whichever of the two lies first in memory, and
// one assigned itself keeps its own; a passive receiver's copy is passive too.
TEST(Broadcast, AnAssignedReceiverTakesTheOthersPlaceAndAPassiveCopyKeepsNothing) {
    auto [tx, first] = Chan::make(8);
    std::vector<Chan::Receiver> rs;
    rs.push_back(std::move(first));
    tx.send(1);
    rs.push_back(tx.subscribe());
    tx.send(2);
    rs[0] = std::move(rs[1]);
    EXPECT_EQ(show(rs[0].try_recv()), "2");
    tx.send(3);
    rs[1] = std::move(rs[0]);
    EXPECT_EQ(show(rs[1].try_recv()), "3");
    Chan::Receiver& same = rs[1];
    rs[1] = std::move(same);
    tx.send(4);
    EXPECT_EQ(show(rs[1].try_recv()), "4");
    EXPECT_EQ(tx.retained(), 0u);

    rs.clear();
    auto passive = tx.subscribe_passive();
    auto copy = passive.resubscribe();
    tx.send(5);
    EXPECT_EQ(tx.retained(), 0u);
    EXPECT_EQ(show(copy.try_recv()), "Lagged(1)");
}

}  // namespace

namespace {

// An executor of the runtime's io_context that refuses the next `refuse` submissions with
// std::bad_alloc, as a post does when its operation cannot be allocated.
struct RefusingExecutor {
    asio::io_context::executor_type inner;
    std::shared_ptr<std::atomic<int>> refuse;

    asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    RefusingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
    template <class F>
    void execute(F&& f) const {
        if (refuse->load() > 0) {
            --*refuse;
            throw std::bad_alloc();
        }
        asio::post(inner, std::forward<F>(f));
    }
    bool operator==(const RefusingExecutor& o) const noexcept { return inner == o.inner && refuse == o.refuse; }
    bool operator!=(const RefusingExecutor& o) const noexcept { return !(*this == o); }
};

}  // namespace

// A wake whose completion cannot be queued (no memory) neither throws out of the send nor drops
// the waiter: it stays parked, and the next send wakes it to the items due, the first included.
TEST(Broadcast, AWakeThatCannotBeQueuedLeavesTheWaiterForTheNextSend) {
    auto [tx, rx] = Chan::make(8);
    RefusingExecutor ex{wv::runtime::io().get_executor(), std::make_shared<std::atomic<int>>(0)};
    // Shared with the receiver, which may outlive a test that failed: it then ends at the
    // channel's end and must find these alive.
    auto waiting = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<std::vector<std::string>>>();
    auto fut = done->get_future();
    asio::co_spawn(asio::any_io_executor(ex), [](Chan::Receiver r, std::shared_ptr<std::promise<void>> w)
                       -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        for (int i = 0; i < 2; ++i) {
            if (i == 0) w->set_value();
            auto n = co_await r.recv();
            got.push_back(show(n));
        }
        co_return got;
    }(std::move(rx), waiting), [done](std::exception_ptr e, std::vector<std::string> got) {
        if (e) got = {"failed"};
        done->set_value(std::move(got));
    });
    // The receiver parks in the step that said it is about to wait, on io()'s one thread: once a
    // step queued after that one has run, it is parked.
    ASSERT_EQ(waiting->get_future().wait_for(10s), std::future_status::ready);
    auto behind = std::make_shared<std::promise<void>>();
    asio::post(wv::runtime::io(), [behind] { behind->set_value(); });
    ASSERT_EQ(behind->get_future().wait_for(10s), std::future_status::ready);
    ex.refuse->store(1);
    EXPECT_NO_THROW(tx.send(1));
    EXPECT_EQ(ex.refuse->load(), 0) << "the send woke nobody";
    EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
    tx.send(2);
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), (std::vector<std::string>{"1", "2"}));
}

}  // namespace test_broadcast
