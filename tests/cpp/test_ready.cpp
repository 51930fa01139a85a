// The files watched by event loops: a descriptor closes only once every loop watching it let go.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/ready.hpp"

namespace test_ready {

namespace {

// A waiter that watches files and lets go of them only when told: the descriptor of a watched
// file stays open, under its number, until every waiter watching it has let go.
class LingeringWaiter final : public wv::runtime::FdWaiter {
public:
    bool arm(int, uint64_t, wv::runtime::WatchedFile&) noexcept override { return true; }
    void let_go(int, uint64_t, wv::runtime::FdHold hold) noexcept override { holds.push_back(std::move(hold)); }
    void wait_readable(int, std::unique_ptr<Done>, asio::cancellation_slot) override {}
    void cancel_wait(int) noexcept override {}
    void hand_over() noexcept override {}
    std::vector<wv::runtime::FdHold> holds;
};

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(WatchedFile, ClosesTheDescriptorOnceEveryWatchingWaiterLetGo) {
    struct Case {
        const char* name;
        int watchers;  // waiters that watch the file
        int expired;   // of them, gone before the close
    };
    for (const Case& c : {Case{"none", 0, 0}, Case{"one", 1, 0}, Case{"two", 2, 0}, Case{"one of two gone", 2, 1}}) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[1]);
        wv::runtime::WatchedFile file;
        std::vector<std::shared_ptr<LingeringWaiter>> waiters;
        for (int i = 0; i < c.watchers; ++i) {
            waiters.push_back(std::make_shared<LingeringWaiter>());
            file.add(waiters.back());
            file.add(waiters.back());  // a second arm of the same waiter counts once
        }
        waiters.erase(waiters.begin(), waiters.begin() + c.expired);
        file.close(fds[0], 7);
        for (auto& w : waiters) {
            EXPECT_EQ(w->holds.size(), 1u);
            EXPECT_TRUE(fd_open(fds[0])) << "closed while a waiter still watched it";
            w->holds.clear();
        }
        EXPECT_FALSE(fd_open(fds[0])) << "left open after every waiter let go";
    }
}

}  // namespace test_ready
