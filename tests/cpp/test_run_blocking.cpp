// Blocking work on the pool: the awaiting task gets what the function returned, or the exception
// it threw (a failed allocation included), never a wait that does not end.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "runtime/runtime.hpp"
#include "test_run_sync.hpp"

namespace test_run_blocking {

using wv::runtime::Task;

TEST(RunBlocking, GivesTheValueOrWhatFThrew) {
    auto value = []() -> Task<int> { co_return co_await wv::runtime::run_blocking([] { return 11; }); };
    EXPECT_EQ(wvtest::run_sync(value()), 11);

    auto oom = []() -> Task<int> {
        try {
            co_return co_await wv::runtime::run_blocking([]() -> int { throw std::bad_alloc(); });
        } catch (const std::bad_alloc&) {
            co_return -1;
        }
    };
    EXPECT_EQ(wvtest::run_sync(oom()), -1);

    auto other = []() -> Task<int> {
        try {
            co_return co_await wv::runtime::run_blocking([]() -> int { throw std::runtime_error("bus gone"); });
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what()) == "bus gone" ? -2 : -3;
        }
    };
    EXPECT_EQ(wvtest::run_sync(other()), -2);
}

}  // namespace test_run_blocking
