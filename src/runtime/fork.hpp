#pragma once
// A process made by fork() has only the thread that forked, and every lock another thread held
// stays locked there for good. What the runtime made in the parent (threads, contexts, their
// epoll sets, open ports) is therefore never used nor released in a child: the child makes its
// own on first use and leaves the parent's as they are. A descriptor deregistered in the child
// would be deregistered for the parent as well, since both share the same epoll sets.
//
// The fork generation tells the two apart: a pthread_atfork child handler raises it, so a
// comparison of two integers (no getpid() per call) says whether an object is this process's.
#include <atomic>
#include <cstdint>

namespace wv::runtime {

// 0 in the process that loaded the module, one more in each forked generation below it.
uint64_t fork_generation() noexcept;

// One T per process: made on first use in each process (a child of fork() gets a new one, made
// the same way) and never destroyed, so that the parent's, inherited by a child, stays untouched.
template <class T>
class PerProcess {
public:
    T& get() {
        const uint64_t gen = fork_generation();
        Slot* s = slot_.load(std::memory_order_acquire);
        if (s != nullptr && s->generation == gen) [[likely]]
            return s->value;
        // No lock: a lock held at the fork would stay held in the child. Of two threads racing
        // here, one wins and the other drops its copy.
        auto* made = new Slot{gen, {}};
        while (!slot_.compare_exchange_weak(s, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (s != nullptr && s->generation == gen) {
                delete made;
                return s->value;
            }
        }
        return made->value;
    }

private:
    struct Slot {
        uint64_t generation;
        T value;
    };
    std::atomic<Slot*> slot_{nullptr};
};

}  // namespace wv::runtime
