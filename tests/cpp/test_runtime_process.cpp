// The runtime at the edges of the process: a child of fork() runs on a runtime of its own and
// leaves the parent's alone, and a thread ended by pthread_exit (as CPython ends a thread that
// wants the interpreter lock during finalisation) ends without taking the process down.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <chrono>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "runtime/fork.hpp"
#include "runtime/runtime.hpp"
#include "test_runs_on.hpp"
#include "test_threads.hpp"

namespace test_runtime_process {

using namespace std::chrono_literals;

namespace {

using wvtest::runs_on;

// The exit status of a forked child running `body` (its result is the child's exit code). Forks
// once the runtime's threads have gone idle: the sanitizer's allocator has no fork handler, and a
// thread of the parent inside it at the fork would leave its lock held in the child.
template <class F>
int in_child(F body) {
    for (int i = 0; i < 5000 && !wvtest::others_asleep(3); ++i) std::this_thread::sleep_for(1ms);
    pid_t pid = ::fork();
    if (pid == 0) std::_Exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(RuntimeFork, AChildRunsWorkOnARuntimeOfItsOwn) {
    ASSERT_TRUE(runs_on(wv::runtime::next_worker()));  // the parent's runtime runs
    const uint64_t parent_generation = wv::runtime::fork_generation();
    const int status = in_child([&] {
        if (wv::runtime::fork_generation() == parent_generation) return 1;
        if (!runs_on(wv::runtime::next_worker())) return 2;
        if (!runs_on(wv::runtime::blocking_pool())) return 3;
        if (wv::runtime::stopped()) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(wv::runtime::fork_generation(), parent_generation);
    EXPECT_TRUE(runs_on(wv::runtime::next_worker()));
    EXPECT_TRUE(runs_on(wv::runtime::blocking_pool()));
}

TEST(RuntimeFork, CancellingAParentsTaskInAChildTouchesNothing) {
    // A task that waits for good on the parent's runtime.
    auto gate = std::make_shared<std::promise<void>>();
    auto handle = wv::runtime::spawn([](std::shared_ptr<std::promise<void>> g) -> wv::runtime::Task<void> {
        co_await wv::runtime::sleep_for(std::chrono::hours(1));
        g->set_value();
    }(gate));
    const int status = in_child([&] {
        handle.cancel();  // its executor has no thread here: nothing may be posted to it
        return runs_on(wv::runtime::next_worker()) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    handle.cancel();  // in the parent the task ends
    EXPECT_TRUE(std::async([&] {
                    for (int i = 0; i < 500 && !handle.finished(); ++i) std::this_thread::sleep_for(10ms);
                    return handle.finished();
                }).get());
}

TEST(RuntimeFork, PerProcessValuesStartAfreshInAChild) {
    static wv::runtime::PerProcess<int> value;
    value.get() = 41;
    const int status = in_child([] {
        if (value.get() != 0) return 1;
        value.get() = 7;
        return value.get() == 7 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value.get(), 41);
}

TEST(RuntimeThreadEnd, AHandlerWhoseThreadIsEndedEndsOnlyThatThread) {
    auto entered = std::make_shared<std::promise<void>>();
    auto in = entered->get_future();
    asio::post(wv::runtime::blocking_pool(), [entered] {
        entered->set_value();
        pthread_exit(nullptr);
    });
    ASSERT_EQ(in.wait_for(5s), std::future_status::ready);
    // The process lives on, and so does the pool on its other threads.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(runs_on(wv::runtime::blocking_pool()));
    EXPECT_TRUE(runs_on(wv::runtime::next_worker()));
}

}  // namespace test_runtime_process
