// A task spawned on an executor while allocations fail: the spawn throws std::bad_alloc to its
// caller, or the task runs; a task that ends while allocations fail (its end resumed from inside
// a wait that could not be set up) is finished. Never the end of the process, nor an exception
// out of the context's run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include <asio/io_context.hpp>

#include "failing_alloc.hpp"
#include "runtime/runtime.hpp"

namespace test_spawn_alloc {

using wvalloc::arm;
using wvalloc::disarm;
using wvalloc::every_later;
using wvalloc::sweep_runs;

namespace {
asio::awaitable<void> note_ran(std::atomic<bool>& ran) {
    ran = true;
    co_return;
}

// Fails this thread's allocations from `point` on, then waits a little: a wait that cannot be set
// up ends at once, inside its own start, and the task ends there with std::bad_alloc.
asio::awaitable<void> sleep_armed(unsigned point, unsigned run) {
    arm(point, run);
    co_await wv::runtime::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

// Spawned from another thread than the worker's: the start moves onto the worker.
TEST(SpawnAlloc, SpawnOnAWorkerThrowsOrRuns) {
    sweep_runs({1u, every_later}, [](unsigned point, unsigned run) {
        std::atomic<bool> ran{false};
        bool thrown = false;
        arm(point, run);
        try {
            (void)wv::runtime::spawn(note_ran(ran), wv::runtime::next_worker());
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        const bool reached = disarm();
        if (!thrown) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!ran && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(thrown || ran);
        return reached;
    });
}

TEST(SpawnAlloc, TaskEndingWithoutMemoryIsFinished) {
    sweep_runs({1u, every_later}, [](unsigned point, unsigned run) {
        asio::io_context ctx;
        const auto handle = wv::runtime::spawn(sleep_armed(point, run), ctx.get_executor());
        bool escaped = false;
        try {
            while (ctx.poll() > 0 && !handle.finished()) {
            }
        } catch (const std::exception&) {
            escaped = true;
        }
        const bool reached = disarm();
        if (!escaped) ctx.run();  // the sleep, when it could be set up
        EXPECT_FALSE(escaped) << "an exception left the context's run";
        EXPECT_TRUE(handle.finished());
        return reached;
    });
}

}  // namespace test_spawn_alloc
