// The mutex's ordinary cases: order, cancellation, a cancellation racing a grant, a deadline.
// Its cases with failing allocations are in tests/alloc/test_async_mutex_alloc.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "test_run_sync.hpp"

namespace test_async_mutex {

using namespace std::chrono_literals;
using wv::runtime::AsyncMutex;
using wv::runtime::Task;
using wvtest::run_sync;
using wvtest::wait_until;

namespace {

struct Log {
    std::mutex m;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lk(m);
        events.push_back(std::move(e));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lk(m);
        return events;
    }
};

// Holds the lock for `hold`, recording when it got it.
Task<void> locker(AsyncMutex* m, Log* log, std::string name, std::chrono::milliseconds hold) {
    auto g = co_await m->lock();
    log->add(name);
    co_await wv::runtime::sleep_for(hold);
}

Task<std::optional<int>> lock_with_deadline(AsyncMutex* m, std::chrono::milliseconds limit) {
    auto attempt = [](AsyncMutex* mx) -> Task<int> {
        auto g = co_await mx->lock();
        co_return 1;
    };
    co_return co_await wvtest::with_deadline(attempt(m), limit);
}

// An executor on an io_context that, while told to, destroys what it is handed unrun, inside the
// call that hands it over: a completion dropped while it is being queued (as when another thread
// closes its loop at that moment).
class DroppingExecutor {
public:
    DroppingExecutor(asio::io_context* ctx, const std::atomic<bool>* drop) : ctx_(ctx), drop_(drop) {}
    template <class F>
    void execute(F&& f) const {
        if (drop_->load()) {
            [[maybe_unused]] std::decay_t<F> gone(std::forward<F>(f));
            return;
        }
        asio::post(*ctx_, std::forward<F>(f));
    }
    asio::io_context& query(asio::execution::context_t) const noexcept { return *ctx_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    DroppingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    friend bool operator==(const DroppingExecutor& a, const DroppingExecutor& b) noexcept {
        return a.ctx_ == b.ctx_ && a.drop_ == b.drop_;
    }

private:
    asio::io_context* ctx_;
    const std::atomic<bool>* drop_;
};

asio::awaitable<void> take_and_let_go(AsyncMutex* m, bool* got) {
    auto g = co_await m->lock();
    *got = g.owns_lock();
}

}  // namespace

TEST(AsyncMutex, WaitersServedInOrder) {
    AsyncMutex m;
    Log log;
    std::vector<wv::runtime::TaskHandle> hs;
    // Held until every waiter has queued (a timed hold ran out first on a slow, instrumented run).
    auto holder = m.try_lock();
    ASSERT_TRUE(holder.owns_lock());
    for (const char* n : {"b", "c", "d", "e"}) {
        size_t before = m.waiters();
        hs.push_back(wv::runtime::spawn(locker(&m, &log, n, 1ms)));
        ASSERT_TRUE(wait_until([&] { return m.waiters() == before + 1; }));
    }
    holder.release();
    ASSERT_TRUE(wait_until([&] { return log.snapshot().size() == 4; }));
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"b", "c", "d", "e"}));
    ASSERT_TRUE(wait_until([&] { return !m.locked(); }));
}

TEST(AsyncMutex, CancelledWaiterNeverTakesLockAndNextIsWoken) {
    AsyncMutex m;
    Log log;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder.owns_lock());
    auto b = wv::runtime::spawn(locker(&m, &log, "b", 1ms));
    ASSERT_TRUE(wait_until([&] { return m.waiters() == 1; }));
    auto c = wv::runtime::spawn(locker(&m, &log, "c", 1ms));
    ASSERT_TRUE(wait_until([&] { return m.waiters() == 2; }));
    b.cancel();
    ASSERT_TRUE(wait_until([&] { return b.finished(); }));
    EXPECT_EQ(m.waiters(), 1u);
    holder.release();
    ASSERT_TRUE(wait_until([&] { return c.finished(); }));
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"c"});
    EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, CancelRacingWithGrantNeverLosesTheLock) {
    // Cancel waiters at the moment the lock is handed over; whatever wins, the mutex must end free.
    for (int round = 0; round < 200; ++round) {
        AsyncMutex m;
        Log log;
        auto holder = m.try_lock();
        auto b = wv::runtime::spawn(locker(&m, &log, "b", 0ms));
        ASSERT_TRUE(wait_until([&] { return m.waiters() == 1; }));
        auto c = wv::runtime::spawn(locker(&m, &log, "c", 0ms));
        ASSERT_TRUE(wait_until([&] { return m.waiters() == 2; }));
        std::thread t([&] { b.cancel(); });
        holder.release();
        t.join();
        ASSERT_TRUE(wait_until([&] { return b.finished() && c.finished(); }));
        ASSERT_TRUE(wait_until([&] { return !m.locked(); })) << "round " << round;
        // b either lost the race (never logged) or was granted first and let go: c always runs last.
        auto ev = log.snapshot();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back(), "c") << ::testing::PrintToString(ev);
    }
}

TEST(AsyncMutex, LockWithDeadlineTimesOutWithoutTakingIt) {
    AsyncMutex m;
    auto holder = m.try_lock();
    EXPECT_EQ(run_sync(lock_with_deadline(&m, 20ms)), std::nullopt);
    EXPECT_EQ(m.waiters(), 0u);
    holder.release();
    EXPECT_FALSE(m.locked());
    EXPECT_EQ(run_sync(lock_with_deadline(&m, 500ms)), std::optional<int>(1));
    EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, NewcomerQueuesBehindWhoeverIsStillWaiting) {
    // The queue's end after it emptied or lost a waiter: a newcomer must still be reached.
    struct Case {
        const char* name;
        std::vector<const char*> queued;  // behind the holder, in this order
        std::vector<const char*> cancelled;
        std::vector<std::string> served;  // after "n" queues last and the holder lets go
    };
    const Case cases[] = {
        {"nobody waited", {}, {}, {"n"}},
        {"the last waiter left", {"b", "c"}, {"c"}, {"b", "n"}},
        {"the first waiter left", {"b", "c"}, {"b"}, {"c", "n"}},
        {"every waiter left", {"b", "c"}, {"b", "c"}, {"n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncMutex m;
        Log log;
        // A first round empties the queue by serving its one waiter.
        {
            auto holder = m.try_lock();
            auto a = wv::runtime::spawn(locker(&m, &log, "a", 0ms));
            ASSERT_TRUE(wait_until([&] { return m.waiters() == 1; }));
            holder.release();
            ASSERT_TRUE(wait_until([&] { return a.finished() && !m.locked(); }));
        }
        auto holder = m.try_lock();
        ASSERT_TRUE(holder.owns_lock());
        std::vector<std::pair<std::string, wv::runtime::TaskHandle>> waiting;
        for (const char* n : c.queued) {
            waiting.emplace_back(n, wv::runtime::spawn(locker(&m, &log, n, 0ms)));
            ASSERT_TRUE(wait_until([&] { return m.waiters() == waiting.size(); }));
        }
        for (auto& [n, h] : waiting)
            if (std::find(c.cancelled.begin(), c.cancelled.end(), n) != c.cancelled.end()) {
                h.cancel();
                ASSERT_TRUE(wait_until([&] { return h.finished(); }));
            }
        const size_t before = m.waiters();
        ASSERT_EQ(before, c.queued.size() - c.cancelled.size());
        auto newcomer = wv::runtime::spawn(locker(&m, &log, "n", 0ms));
        ASSERT_TRUE(wait_until([&] { return m.waiters() == before + 1; }));
        holder.release();
        ASSERT_TRUE(wait_until([&] { return newcomer.finished(); }));
        auto served = log.snapshot();
        served.erase(served.begin());  // the first round's
        EXPECT_EQ(served, c.served);
        ASSERT_TRUE(wait_until([&] { return !m.locked(); }));
    }
}

TEST(AsyncMutex, LockHandedOverStaysTaken) {
    AsyncMutex m;
    Log log;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder.owns_lock());
    // Holds until cancelled: the checks below run while it surely has the lock.
    auto b = wv::runtime::spawn(locker(&m, &log, "b", 60s));
    ASSERT_TRUE(wait_until([&] { return m.waiters() == 1; }));
    holder.release();
    ASSERT_TRUE(wait_until([&] { return log.snapshot().size() == 1; }));
    EXPECT_TRUE(m.locked());
    EXPECT_FALSE(m.try_lock().owns_lock());
    b.cancel();
    ASSERT_TRUE(wait_until([&] { return b.finished(); }));
    EXPECT_FALSE(m.locked());
    EXPECT_TRUE(m.try_lock().owns_lock());
}

TEST(AsyncMutex, AHandOverDroppedWhileBeingQueuedPassesTheLockOn) {
    AsyncMutex m;
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);  // polled empty in between: not stopped
    std::atomic<bool> drop{false};
    bool first_got = false, next_got = false;
    auto holder = m.try_lock();
    asio::co_spawn(DroppingExecutor(&ctx, &drop), take_and_let_go(&m, &first_got), asio::detached);
    ctx.poll();
    asio::co_spawn(ctx, take_and_let_go(&m, &next_got), asio::detached);
    ctx.poll();
    ASSERT_EQ(m.waiters(), 2u);
    drop = true;
    holder.release();  // the first waiter's hand-over is dropped inside its queuing
    drop = false;
    ctx.poll();
    EXPECT_FALSE(first_got);
    EXPECT_TRUE(next_got) << "the lock stayed with a hand-over nobody received";
    EXPECT_FALSE(m.locked());
    EXPECT_EQ(m.waiters(), 0u);
}

}  // namespace test_async_mutex
