// The out-of-memory unit: a wait's end turned back into its failure, and the retry that a
// hand-over which must not fail makes until memory returns.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>

#include <asio/error.hpp>

#include "runtime/out_of_memory.hpp"

namespace test_out_of_memory {

TEST(OutOfMemory, ThrowIfFailedTellsWantOfMemoryFromOtherFailures) {
    EXPECT_NO_THROW(wv::runtime::throw_if_failed({}));
    EXPECT_THROW(wv::runtime::throw_if_failed(wv::runtime::no_memory()), std::bad_alloc);
    try {
        wv::runtime::throw_if_failed(asio::error::operation_aborted);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_NO_THROW(wv::runtime::throw_if_no_memory(asio::error::operation_aborted));
}

TEST(OutOfMemory, RetryUntilMemoryReturnsTriesAgainOnlyForWantOfMemory) {
    struct Case {
        const char* name;
        int fail_first;       // attempts that fail for want of memory before one succeeds
        bool says_by_value;   // they say so by returning false, else by throwing std::bad_alloc
        bool other_failure;   // the attempt after them throws something else
        bool done;
        int attempts;
    };
    for (const Case& c : {Case{"at once", 0, false, false, true, 1}, Case{"thrown twice", 2, false, false, true, 3},
                          Case{"refused twice", 2, true, false, true, 3},
                          Case{"another failure", 1, false, true, false, 2}}) {
        SCOPED_TRACE(c.name);
        int attempts = 0;
        const bool done = wv::runtime::retry_until_memory_returns([&] {
            if (attempts++ < c.fail_first) {
                if (c.says_by_value) return false;
                throw std::bad_alloc();
            }
            if (c.other_failure) throw std::runtime_error("not memory");
            return true;
        });
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(attempts, c.attempts);
    }
}

TEST(OutOfMemory, UnlessAllocationFailsTakesTheOtherWayOnlyForWantOfMemory) {
    EXPECT_EQ(wv::runtime::unless_allocation_fails([] { return 1; }, [] { return 2; }), 1);
    EXPECT_EQ(wv::runtime::unless_allocation_fails([]() -> int { throw std::bad_alloc(); }, [] { return 2; }), 2);
    EXPECT_THROW(
        wv::runtime::unless_allocation_fails([]() -> int { throw std::runtime_error("no"); }, [] { return 2; }),
        std::runtime_error);
}

}  // namespace test_out_of_memory
