/*
 * Tests the shared runtime, its tasks and the OneShot channel. Each test drives a Task to
 * completion with run_sync, which blocks the test thread until it finishes. Spawned or in-place
 * tasks are watched through their TaskHandle and polled with wait_until. Timings are chosen far
 * apart, so that a loaded machine cannot flip an outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "runtime/runtime.hpp"
#include "test_oneshot.hpp"
#include "test_run_sync.hpp"

namespace test_runtime {

using namespace std::chrono_literals;
using wvtest::OneShot;
using wv::runtime::Task;
using wvtest::run_sync;
using wvtest::wait_until;

namespace {

// Gives the tests an operation whose length they choose. It sleeps on the runtime's timer, then
// yields `v`.
Task<int> answer_after(std::chrono::milliseconds d, int v) {
    co_await wv::runtime::sleep_for(d);
    co_return v;
}

// Wraps answer_after(work, 7) in with_deadline. The tests expect 7 when `work` ends inside
// `limit`, and nullopt otherwise.
Task<std::optional<int>> deadline_case(std::chrono::milliseconds work, std::chrono::milliseconds limit) {
    co_return co_await wvtest::with_deadline(answer_after(work, 7), limit);
}

}  // namespace

TEST(Runtime, BuiltOnceWithWorkers) {
    EXPECT_GE(wv::runtime::worker_count(), 2u);
    // Two calls return the same object, so every caller shares one context.
    EXPECT_EQ(&wv::runtime::io(), &wv::runtime::io());
    EXPECT_EQ(run_sync(answer_after(1ms, 42)), 42);
}

TEST(Runtime, DeadlineGivesResultOrNothing) {
    // Limits far from the work's length either way, so that a loaded machine, which stretches
    // every wait, cannot turn one outcome into the other.
    EXPECT_EQ(run_sync(deadline_case(1ms, 30s)), std::optional<int>(7));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_sync(deadline_case(60s, 30ms)), std::nullopt);
    // With a 60 s sleep, finishing well under 30 s shows that the sleep was ended early rather
    // than waited out.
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
        // Yields -1 if run_blocking resumed the coroutine on another executor, so the expected 5
        // checks both the value and where it came back.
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
    // Gives the task time to reach its 10 s sleep, so the cancel ends a pending wait.
    std::this_thread::sleep_for(10ms);
    h.cancel();
    h.cancel();  // idempotent
    ASSERT_TRUE(wait_until([&] { return h.finished(); }));
    // The store after the sleep never ran, because cancellation ended the task at its wait.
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
    // The 1 ms wait ends on its own and reaches stage 2. The 10 s wait is cancelled and stays at
    // stage 1.
    for (auto wait : {1ms, 10000ms}) {
        std::atomic<int> stage{0};
        std::promise<std::pair<int, wv::runtime::TaskHandle>> started;
        // start_here is called from a handler running on `on`, which is the case under test.
        asio::post(on, [&] {
            auto h = wv::runtime::TaskHandle::prepare(on);
            h.start_here(body(&stage, wait));
            // `stage` is read inside the same handler, right after start_here, so it records how
            // far the body ran synchronously.
            started.set_value({stage.load(), h});
        });
        auto [seen, h] = started.get_future().get();
        EXPECT_EQ(seen, 1);  // ran up to its first wait inside start_here
        if (wait > 1s) h.cancel();
        ASSERT_TRUE(wait_until([&] { return h.finished(); }));
        EXPECT_EQ(stage.load(), wait > 1s ? 1 : 2);
    }
}

TEST(OneShot, DeliversValueOnceAndClosesOnDrop) {
    {
        auto [tx, rx] = OneShot<int>::make();
        // `rx` is passed by value into each call, so the second call receives through a copy of
        // the same receiver.
        auto recv = [](OneShot<int>::Receiver r) -> Task<std::optional<int>> { co_return co_await r.receive(); };
        std::thread t([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(tx.send(3));
            // The channel takes one value only; a second send is refused.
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
    // Nothing is sent within 20 ms, so the deadline cancels the receive and the outer optional is
    // empty.
    EXPECT_EQ(run_sync(recv(rx)), std::nullopt);
    // The send still succeeds after the cancelled receive, because `rx` is still alive.
    EXPECT_TRUE(tx.send(9));
}

}  // namespace test_runtime
