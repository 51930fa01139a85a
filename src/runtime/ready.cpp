/*
 * Defers closing a watched descriptor until every waiter lets go: add() makes the shared hold
 * ahead of time, so close() allocates nothing, and close() either closes at once or puts the
 * descriptor in the hold, whose deleter closes it when the last waiter drops its copy.
 */
#include "runtime/ready.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace wv::runtime {

void WatchedFile::add(const std::weak_ptr<FdWaiter>& w) {
    std::lock_guard lk(m_);
    if (!hold_) {
        // -1 until close() stores the descriptor, so a hold dropped earlier closes nothing.
        hold_ = std::shared_ptr<int>(new int(-1), [](const int* p) {
            if (*p >= 0) ::close(*p);
            delete p;
        });
    }
    std::erase_if(waiters_, [](const std::weak_ptr<FdWaiter>& x) { return x.expired(); });
    // Neither owner-before the other means the same waiter, so a repeated add() keeps one entry.
    for (const auto& x : waiters_)
        if (!x.owner_before(w) && !w.owner_before(x)) return;
    waiters_.push_back(w);
}

void WatchedFile::close(int fd, uint64_t source) noexcept {
    std::vector<std::weak_ptr<FdWaiter>> watching;
    std::shared_ptr<int> made;
    {
        std::lock_guard lk(m_);
        watching.swap(waiters_);
        made.swap(hold_);
    }
    const bool watched =
        std::any_of(watching.begin(), watching.end(), [](const std::weak_ptr<FdWaiter>& x) { return !x.expired(); });
    // With no live waiter, or no hold from add(), nothing would keep the descriptor open, so it
    // closes here.
    if (!watched || !made) {
        ::close(fd);
        return;
    }
    *made = fd;
    FdHold hold(std::move(made));
    for (auto& x : watching)
        if (auto w = x.lock()) w->let_go(fd, source, hold);
}

}  // namespace wv::runtime
