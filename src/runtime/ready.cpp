#include "runtime/ready.hpp"

#include <unistd.h>

#include <vector>

namespace wv::runtime {

void WatchedFile::add(const std::weak_ptr<FdWaiter>& w) {
    std::lock_guard lk(m_);
    std::erase_if(waiters_, [](const std::weak_ptr<FdWaiter>& x) { return x.expired(); });
    for (const auto& x : waiters_)
        if (!x.owner_before(w) && !w.owner_before(x)) return;
    waiters_.push_back(w);
}

void WatchedFile::close(int fd, uint64_t source) {
    std::vector<std::shared_ptr<FdWaiter>> live;
    {
        std::lock_guard lk(m_);
        for (const auto& x : waiters_)
            if (auto w = x.lock()) live.push_back(std::move(w));
        waiters_.clear();
    }
    FdHold hold(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
    for (auto& w : live) w->let_go(fd, source, hold);
}

}  // namespace wv::runtime
