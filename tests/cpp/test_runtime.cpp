#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <asio/post.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/ready.hpp"
#include "runtime/runtime.hpp"
#include "test_oneshot.hpp"
#include "test_run_sync.hpp"

using namespace std::chrono_literals;
using wv::runtime::AsyncMutex;
using wvtest::OneShot;
using wv::runtime::Task;
using wvtest::run_sync;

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

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

Task<int> answer_after(std::chrono::milliseconds d, int v) {
    co_await wv::runtime::sleep_for(d);
    co_return v;
}

Task<std::optional<int>> deadline_case(std::chrono::milliseconds work, std::chrono::milliseconds limit) {
    co_return co_await wvtest::with_deadline(answer_after(work, 7), limit);
}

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

}  // namespace

TEST(Runtime, BuiltOnceWithWorkers) {
    EXPECT_GE(wv::runtime::worker_count(), 2u);
    EXPECT_EQ(&wv::runtime::io(), &wv::runtime::io());
    EXPECT_EQ(run_sync(answer_after(1ms, 42)), 42);
}

TEST(Runtime, DeadlineGivesResultOrNothing) {
    // Limits far from the work's length either way, so that a loaded machine, which stretches
    // every wait, cannot turn one outcome into the other.
    EXPECT_EQ(run_sync(deadline_case(1ms, 30s)), std::optional<int>(7));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_sync(deadline_case(60s, 30ms)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the slow op was cancelled
}

TEST(Runtime, RunBlockingReturnsOnCallerExecutor) {
    auto t = []() -> Task<int> {
        auto before = co_await asio::this_coro::executor;
        int v = co_await wv::runtime::run_blocking([] {
            std::this_thread::sleep_for(5ms);
            return 5;
        });
        auto after = co_await asio::this_coro::executor;
        co_return (before == after) ? v : -1;
    };
    EXPECT_EQ(run_sync(t()), 5);
}

TEST(Runtime, SpawnedTaskCanBeCancelled) {
    std::atomic<bool> reached_end{false};
    auto body = [](std::atomic<bool>* flag) -> Task<void> {
        co_await wv::runtime::sleep_for(10s);
        *flag = true;
    };
    auto h = wv::runtime::spawn(body(&reached_end));
    std::this_thread::sleep_for(10ms);
    h.cancel();
    h.cancel();  // idempotent
    ASSERT_TRUE(wait_until([&] { return h.finished(); }));
    EXPECT_FALSE(reached_end);
}

// Started in place from a step of its executor: the task runs inside the call until it first
// waits, goes on on its executor, and its handle still cancels it.
TEST(Runtime, TaskStartedInPlaceRunsUntilItWaits) {
    auto on = wv::runtime::next_worker();
    auto body = [](std::atomic<int>* stage, std::chrono::milliseconds wait) -> Task<void> {
        stage->store(1);
        co_await wv::runtime::sleep_for(wait);
        stage->store(2);
    };
    for (auto wait : {1ms, 10000ms}) {
        std::atomic<int> stage{0};
        std::promise<std::pair<int, wv::runtime::TaskHandle>> started;
        asio::post(on, [&] {
            auto h = wv::runtime::TaskHandle::prepare(on);
            h.start_here(body(&stage, wait));
            started.set_value({stage.load(), h});
        });
        auto [seen, h] = started.get_future().get();
        EXPECT_EQ(seen, 1);  // ran up to its first wait inside start_here
        if (wait > 1s) h.cancel();
        ASSERT_TRUE(wait_until([&] { return h.finished(); }));
        EXPECT_EQ(stage.load(), wait > 1s ? 1 : 2);
    }
}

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

TEST(OneShot, DeliversValueOnceAndClosesOnDrop) {
    {
        auto [tx, rx] = OneShot<int>::make();
        auto recv = [](OneShot<int>::Receiver r) -> Task<std::optional<int>> { co_return co_await r.receive(); };
        std::thread t([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(tx.send(3));
            EXPECT_FALSE(tx.send(4));
        });
        EXPECT_EQ(run_sync(recv(rx)), std::optional<int>(3));
        t.join();
        EXPECT_EQ(run_sync(recv(rx)), std::nullopt);  // already taken
    }
    {
        auto [tx, rx] = OneShot<int>::make();
        auto recv = [](OneShot<int>::Receiver r) -> Task<std::optional<int>> { co_return co_await r.receive(); };
        { auto dropped = std::move(tx); }
        EXPECT_EQ(run_sync(recv(rx)), std::nullopt);
    }
}

TEST(OneShot, ReceiveHonoursCancellation) {
    auto [tx, rx] = OneShot<int>::make();
    auto recv = [](OneShot<int>::Receiver r) -> Task<std::optional<std::optional<int>>> {
        co_return co_await wvtest::with_deadline(r.receive(), 20ms);
    };
    EXPECT_EQ(run_sync(recv(rx)), std::nullopt);
    EXPECT_TRUE(tx.send(9));
}

namespace {

// A waiter that watches files and lets go of them only when told: the descriptor of a watched
// file stays open, under its number, until every waiter watching it has let go.
class LingeringWaiter final : public wv::runtime::FdWaiter {
public:
    bool arm(int, uint64_t, wv::runtime::WatchedFile&) noexcept override { return true; }
    void let_go(int, uint64_t, wv::runtime::FdHold hold) noexcept override { holds.push_back(std::move(hold)); }
    void wait_readable(int, std::unique_ptr<Done>, asio::cancellation_slot) override {}
    void cancel_wait(int) noexcept override {}
    void hand_over() noexcept override {}
    std::vector<wv::runtime::FdHold> holds;
};

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(WatchedFile, ClosesTheDescriptorOnceEveryWatchingWaiterLetGo) {
    struct Case {
        const char* name;
        int watchers;  // waiters that watch the file
        int expired;   // of them, gone before the close
    };
    for (const Case& c : {Case{"none", 0, 0}, Case{"one", 1, 0}, Case{"two", 2, 0}, Case{"one of two gone", 2, 1}}) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[1]);
        wv::runtime::WatchedFile file;
        std::vector<std::shared_ptr<LingeringWaiter>> waiters;
        for (int i = 0; i < c.watchers; ++i) {
            waiters.push_back(std::make_shared<LingeringWaiter>());
            file.add(waiters.back());
            file.add(waiters.back());  // a second arm of the same waiter counts once
        }
        waiters.erase(waiters.begin(), waiters.begin() + c.expired);
        file.close(fds[0], 7);
        for (auto& w : waiters) {
            EXPECT_EQ(w->holds.size(), 1u);
            EXPECT_TRUE(fd_open(fds[0])) << "closed while a waiter still watched it";
            w->holds.clear();
        }
        EXPECT_FALSE(fd_open(fds[0])) << "left open after every waiter let go";
    }
}
