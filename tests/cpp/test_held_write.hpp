#pragma once
// A port's write held up on its way out (the writing thread pre-empted, a slow driver), for a
// serial link's write hook: the next write waits a set time before it writes while a `HeldWrite`
// asks for it, and each write's start and end are noted.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace wvtest {

// When one write began and when it had ended.
using WriteSpan = std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>;

namespace held_write_state {
inline std::atomic<int> hold_ms{0};
inline std::atomic<bool> hold_next{false};
inline std::mutex writes_m;
inline std::vector<WriteSpan> writes;
}  // namespace held_write_state

inline ssize_t held_write(int fd, const void* data, size_t n) {
    namespace s = held_write_state;
    if (s::hold_next.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(s::hold_ms.load()));
    const auto began = std::chrono::steady_clock::now();
    const ssize_t r = ::write(fd, data, n);
    std::lock_guard lk(s::writes_m);
    s::writes.emplace_back(began, std::chrono::steady_clock::now());
    return r;
}

// The writes noted so far; `take_writes` forgets them too.
inline std::vector<WriteSpan> writes_so_far() {
    std::lock_guard lk(held_write_state::writes_m);
    return held_write_state::writes;
}
inline std::vector<WriteSpan> take_writes() {
    std::lock_guard lk(held_write_state::writes_m);
    return std::exchange(held_write_state::writes, {});
}

// Holds up the next write by `hold`, while it lives.
struct HeldWrite {
    explicit HeldWrite(std::chrono::milliseconds hold) {
        held_write_state::hold_ms = static_cast<int>(hold.count());
        held_write_state::hold_next = true;
    }
    ~HeldWrite() { held_write_state::hold_next = false; }
    HeldWrite(const HeldWrite&) = delete;
    HeldWrite& operator=(const HeldWrite&) = delete;
};

}  // namespace wvtest
