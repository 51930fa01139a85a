// Stopping the runtime is for good and process-wide, so each case runs in a child process (a
// death test re-running this binary), and reports through its exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/runtime.hpp"
#include "test_run_sync.hpp"
#include "test_threads.hpp"

namespace test_runtime_shutdown {

using namespace std::chrono_literals;

namespace {

using wvtest::others_asleep;
using wvtest::thread_count;
using wvtest::wait_until;

// The count once a sanitizer's helper thread (started with the first thread) is there.
size_t settled_thread_count() {
    std::thread([] {}).join();
    return thread_count();
}

// Exit codes: 0 all held, otherwise the number of the check that failed.
int stop_with_work_in_flight() {
    const size_t before = settled_thread_count();
    std::atomic<bool> in_job{false}, release{false}, job_done{false}, timer_fired{false};
    // A call into the host that outlasts the deadline.
    asio::post(wv::runtime::blocking_pool(), [&] {
        in_job = true;
        while (!release) std::this_thread::sleep_for(1ms);
        job_done = true;
    });
    if (!wait_until([&] { return in_job.load(); }, 5000ms)) return 1;
    if (wv::runtime::stopped()) return 2;
    if (!wait_until([] { return others_asleep(); }, 5000ms)) return 9;
    // A pending operation that would complete after the stop.
    asio::steady_timer timer(wv::runtime::io(), 300ms);
    timer.async_wait([&](std::error_code) { timer_fired = true; });

    auto t0 = std::chrono::steady_clock::now();
    wv::runtime::shutdown(t0 + 300ms);
    auto took = std::chrono::steady_clock::now() - t0;
    if (!wv::runtime::stopped()) return 3;
    if (took < 250ms || took > 5s) return 4;  // waited for the job up to the deadline, then left it
    // Every thread is gone but the one left inside the job.
    if (thread_count() != before + 1) return 5;
    std::this_thread::sleep_for(400ms);
    if (timer_fired) return 6;  // nothing runs on a stopped context
    release = true;
    if (!wait_until([&] { return job_done.load() && thread_count() == before; }, 5000ms)) return 7;
    // A second stop returns at once.
    t0 = std::chrono::steady_clock::now();
    wv::runtime::shutdown(t0 + 5s);
    if (std::chrono::steady_clock::now() - t0 > 1s) return 8;
    return 0;
}

int stop_joins_idle_threads_at_once() {
    const size_t before = settled_thread_count();
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) asio::post(wv::runtime::next_worker(), [&] { ++ran; });
    if (!wait_until([&] { return ran == 50; }, 5000ms)) return 1;
    if (thread_count() <= before) return 2;
    auto t0 = std::chrono::steady_clock::now();
    wv::runtime::shutdown(t0 + 10s);
    if (std::chrono::steady_clock::now() - t0 > 2s) return 3;  // nobody was busy: no wait
    if (thread_count() != before) return 4;
    return 0;
}

}  // namespace

TEST(RuntimeShutdownDeathTest, LeavesACallThatOutlastsTheDeadlineAndJoinsTheRest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(stop_with_work_in_flight()), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeShutdownDeathTest, JoinsIdleThreadsWithoutWaitingForTheDeadline) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(stop_joins_idle_threads_at_once()), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeShutdownDeathTest, ShutdownBeforeFirstUseStartsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const size_t before = settled_thread_count();
            wv::runtime::shutdown(std::chrono::steady_clock::now() + 1s);
            std::_Exit(wv::runtime::stopped() && thread_count() == before ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeShutdown, ForkedChildHasNoThreadsToStop) {
    // A child of fork() that exits through the interpreter's atexit hooks stops the runtime too:
    // it has none of the parent's threads, so the stop returns at once and joins nothing.
    ASSERT_GE(wv::runtime::worker_count(), 2u);
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        auto t0 = std::chrono::steady_clock::now();
        wv::runtime::shutdown(t0 + 5s);
        bool quick = std::chrono::steady_clock::now() - t0 < 1s;
        std::_Exit(wv::runtime::stopped() && quick ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(wv::runtime::stopped());  // the parent's runtime runs on
}

}  // namespace test_runtime_shutdown
