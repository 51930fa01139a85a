#pragma once
// How long a thread of the test's process has waited for a CPU while ready to run: what tells a
// thread kept off the CPU by a loaded machine from one that was slow by itself.
#include <chrono>
#include <fstream>

namespace wvtest {

// How long the calling thread has waited for a CPU while ready to run, so far (zero where the
// kernel does not say). A fake device is a thread of the test's process: on a loaded machine it
// can be kept off the CPU past a link's reply window, which is the fake's miss, not the link's.
inline std::chrono::nanoseconds cpu_wait() {
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long on_cpu = 0, waited = 0;
    if (!(in >> on_cpu >> waited)) return {};
    return std::chrono::nanoseconds(waited);
}

}  // namespace wvtest
