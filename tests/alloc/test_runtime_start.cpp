// The runtime's start with the starting thread's allocation at a point failing, for every point
// until the start no longer reaches it. Its own executable: the failing operator new (failing_alloc.cpp)
// stands in for the whole process's, and the runtime it starts is the process's one, started here first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "failing_alloc.hpp"
#include "runtime/runtime.hpp"
#include "test_runs_on.hpp"
#include "test_threads.hpp"

namespace test_runtime_start {

using namespace std::chrono_literals;

using wvtest::thread_count;

// Each failure (a worker's context, a thread that cannot start, the room for the threads) ends
// the call that started the runtime with std::bad_alloc, never the process; the threads that had
// started are gone with it, and the next call builds the runtime whole.
TEST(RuntimeStart, AFailedAllocationFailsOnlyTheCallThatStartedIt) {
    const size_t before = thread_count();
    unsigned failed = 0;
    bool built = false;
    for (unsigned point = 1; point < 2000 && !built; ++point) {
        SCOPED_TRACE(point);
        wvalloc::arm(point);
        try {
            (void)wv::runtime::io();
            built = true;
        } catch (const std::bad_alloc&) {
            ++failed;
        }
        const bool reached = wvalloc::disarm();
        if (!built) {
            EXPECT_TRUE(reached);
            EXPECT_EQ(thread_count(), before) << "a failed start left threads running";
        }
    }
    ASSERT_TRUE(built);
    EXPECT_GT(failed, 1u);  // the sweep went through the start's allocations, threads included

    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned pool = std::clamp(hw, 2u, 8u);
    EXPECT_EQ(thread_count(), before + wv::runtime::worker_count() + pool);
    for (unsigned i = 0; i < wv::runtime::worker_count(); ++i) EXPECT_TRUE(wvtest::runs_on(wv::runtime::next_worker()));
    EXPECT_TRUE(wvtest::runs_on(wv::runtime::blocking_pool()));
    wv::runtime::shutdown(std::chrono::steady_clock::now() + 2s);
    EXPECT_EQ(thread_count(), before);
}

}  // namespace test_runtime_start
