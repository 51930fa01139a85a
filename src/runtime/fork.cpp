#include "runtime/fork.hpp"

#include <pthread.h>

namespace wv::runtime {
namespace {
std::atomic<uint64_t> g_generation{0};

void raise_generation() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the module is loaded, before anything of the runtime exists.
const bool g_registered = pthread_atfork(nullptr, nullptr, &raise_generation) == 0;
}  // namespace

uint64_t fork_generation() noexcept {
    (void)g_registered;
    return g_generation.load(std::memory_order_relaxed);
}

}  // namespace wv::runtime
