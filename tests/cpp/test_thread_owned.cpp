#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "utils/thread_owned.hpp"

namespace test_thread_owned {

namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_ended{0};

struct Counted {
    Counted() noexcept { g_made.fetch_add(1); }
    ~Counted() { g_ended.fetch_add(1); }
    int uses = 0;
};

wv::utils::ThreadOwned<Counted> g_owned;

TEST(ThreadOwned, EachThreadGetsItsOwnObjectOnceAndItIsFreedWhenTheThreadEnds) {
    const int made = g_made.load(), ended = g_ended.load();
    std::vector<Counted*> seen(3, nullptr);
    std::latch all_hold(static_cast<std::ptrdiff_t>(seen.size()));  // all alive at once: no address reused
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, &all_hold, i] {
            Counted* first = g_owned.get();
            ASSERT_NE(first, nullptr);
            ++first->uses;
            Counted* again = g_owned.get();
            EXPECT_EQ(first, again);  // the same object: not a new one per use
            EXPECT_EQ(again->uses, 1);
            seen[i] = first;
            all_hold.arrive_and_wait();
        });
    }
    // A thread that never asks makes none.
    threads.emplace_back([] {});
    for (auto& t : threads) t.join();
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_EQ(g_made.load() - made, 3);
    EXPECT_EQ(g_ended.load() - ended, 3);  // each freed as its thread ended
}

TEST(ThreadOwned, AThreadKeepsItsObjectUntilItEnds) {
    const int ended = g_ended.load();
    Counted* mine = g_owned.get();
    ASSERT_NE(mine, nullptr);
    std::thread([] { (void)g_owned.get(); }).join();
    EXPECT_EQ(g_owned.get(), mine);  // another thread's end left this one's alone
    EXPECT_EQ(g_ended.load() - ended, 1);
}

}  // namespace

}  // namespace test_thread_owned
