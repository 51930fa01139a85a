#include <gtest/gtest.h>

#include <thread>

#include "failing_alloc.hpp"
#include "utils/thread_owned.hpp"

namespace test_thread_owned_alloc {

namespace {

struct Table {
    char bytes[4096]{};
};
wv::utils::ThreadOwned<Table> g_table;

// Without memory for a thread's object the caller gets none, and goes its slower way; the next
// use, with memory back, makes it.
TEST(ThreadOwnedAlloc, AnObjectThatCannotBeMadeIsNullAndMadeOnTheNextUse) {
    std::thread([] {
        wvalloc::arm(1);
        Table* none = g_table.get();
        EXPECT_TRUE(wvalloc::disarm());  // reached its point: the object was asked for
        EXPECT_EQ(none, nullptr);
        Table* made = g_table.get();
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(g_table.get(), made);
    }).join();
}

}  // namespace

}  // namespace test_thread_owned_alloc
