// Spare blocks of large decoded records are handed between threads (the reader takes one, the
// application frees it): a block must never be held by two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "proto/messages.hpp"

namespace test_spare_blocks {

namespace {
constexpr size_t kSize = 2048;
using Spare = wv::proto::detail::SpareBlocks<kSize>;
}  // namespace

TEST(SpareBlocks, ABlockIsNeverHeldTwice) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> corrupt{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto mark = static_cast<unsigned char>(0x40 + t);
            for (int i = 0; i < kRounds; ++i) {
                // Two at a time, so the slots fill and empty while the others take and give.
                auto* a = static_cast<unsigned char*>(Spare::take());
                auto* b = static_cast<unsigned char*>(Spare::take());
                std::memset(a, mark, kSize);
                std::memset(b, mark + 8, kSize);
                if (i % 64 == 0) std::this_thread::yield();
                for (size_t k = 0; k < kSize; k += 97)
                    if (a[k] != mark || b[k] != mark + 8) ++corrupt;
                Spare::give(b);
                Spare::give(a);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(corrupt.load(), 0);
}

}  // namespace test_spare_blocks
