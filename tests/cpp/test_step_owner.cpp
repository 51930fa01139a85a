// The sanitizer build's guard on a task's steps (runtime/loop_exec.hpp): the owner mark that
// every step of a task holds while it runs, whichever thread runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "runtime/loop_exec.hpp"
#include "runtime/runtime.hpp"

namespace test_step_owner {

#if WV_STEP_GUARD
// The sanitizer build's guard: a second thread entering a step of a task while another thread is
// inside one aborts with a message; nested steps on one thread, and steps one after another on
// two threads, pass.
TEST(StepOwnerDeathTest, ASecondThreadEnteringATasksStepAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        wv::runtime::StepOwner owner(7);
        owner.enter();
        owner.enter();  // a step that runs another of its task in place
        owner.leave();
        owner.leave();
        std::thread([&] {
            owner.enter();
            owner.leave();
        }).join();
    }
    EXPECT_DEATH(
        {
            wv::runtime::StepOwner owner(7);
            owner.enter();
            std::thread([&] { owner.enter(); }).join();
        },
        "two threads entered the steps of task 7 at once");
}

// The first step of a task, which start_task runs in place on the caller's thread, holds the
// owner mark too: a step of the same task that a worker enters meanwhile aborts.
TEST(StepOwnerDeathTest, AClashDuringTheFirstStepRunInPlaceAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto first_step = []() -> wv::runtime::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<bool> ran{false};
        // Queued from another thread: the worker runs it while this step still runs here.
        std::thread([ex, &ran] { asio::post(ex, [&ran] { ran = true; }); }).join();
        for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    EXPECT_DEATH(
        {
            const auto on = wv::runtime::next_worker();
            const auto handle = wv::runtime::TaskHandle::prepare(wv::runtime::task_executor(on, 9, nullptr));
            wv::runtime::start_task(first_step(), handle, 9, nullptr, on);
        },
        "two threads entered the steps of task 9 at once");
}
#endif

}  // namespace test_step_owner
