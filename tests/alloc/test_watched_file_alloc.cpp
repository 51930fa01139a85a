// A port's descriptor closes whatever memory is left: closing it runs in destructors (a port's, an
// update's), so it allocates nothing. With a loop still watching it, the descriptor stays open
// until that loop lets go of its hold; with none, it closes at once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "failing_alloc.hpp"
#include "runtime/ready.hpp"

namespace {
using wvalloc::arm;
using wvalloc::disarm;
using wvalloc::every_later;

// A loop that watches the file: it keeps the hold it is handed.
struct KeepingWaiter final : wv::runtime::FdWaiter {
    bool arm(int, uint64_t, wv::runtime::WatchedFile&) noexcept override { return true; }
    void let_go(int fd, uint64_t source, wv::runtime::FdHold h) noexcept override {
        let_go_fd = fd;
        let_go_source = source;
        hold = std::move(h);
    }
    void wait_readable(int, std::unique_ptr<Done>, asio::cancellation_slot) override {}
    void cancel_wait(int) noexcept override {}
    void hand_over() noexcept override {}
    int let_go_fd = -1;
    uint64_t let_go_source = 0;
    wv::runtime::FdHold hold;
};

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(WatchedFileAlloc, ClosesWithEveryAllocationFailing) {
    struct Case {
        const char* name;
        int watchers;        // loops that watch the file
        bool one_gone;       // one of them has gone before the close
    };
    const Case cases[] = {{"unwatched", 0, false}, {"one loop", 1, false}, {"two loops", 2, false},
                          {"a loop gone", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[1]);
        const int fd = p[0];
        auto file = std::make_unique<wv::runtime::WatchedFile>();
        std::vector<std::shared_ptr<KeepingWaiter>> loops;
        for (int i = 0; i < c.watchers; ++i) {
            loops.push_back(std::make_shared<KeepingWaiter>());
            file->add(std::weak_ptr<wv::runtime::FdWaiter>(loops.back()));
        }
        if (c.one_gone) loops.erase(loops.begin());

        arm(1, every_later);
        file->close(fd, 7);  // noexcept: a throw here would end the test binary
        file.reset();
        disarm();

        if (loops.empty()) {
            EXPECT_FALSE(is_open(fd)) << "no loop watched it: closed at once";
            continue;
        }
        for (auto& l : loops) {
            EXPECT_EQ(l->let_go_fd, fd);
            EXPECT_EQ(l->let_go_source, 7u);
            EXPECT_TRUE(l->hold) << "a watching loop is handed the hold";
        }
        EXPECT_TRUE(is_open(fd)) << "closed under a loop that still watches it";
        for (size_t i = 0; i + 1 < loops.size(); ++i) loops[i]->hold.reset();
        EXPECT_TRUE(is_open(fd)) << "closed before the last loop let go";
        loops.back()->hold.reset();
        EXPECT_FALSE(is_open(fd)) << "still open once every loop let go";
    }
}
}  // namespace
