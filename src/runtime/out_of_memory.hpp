#pragma once
// A failed allocation anywhere ends only its operation: the call that was making it ends with
// MemoryError (or with its right answer), and nothing aborts, hangs or wedges. Inside the core a
// failed allocation is a std::bad_alloc, thrown up to the task or call that owns the work; where
// it cannot be thrown (an asynchronous wait's completion, which runs where its exception could
// not be built) it travels as a value: a wait ends with a WaitEnd whose code says "no memory",
// and the waiting coroutine turns it back into std::bad_alloc with throw_if_failed(); an
// operation's result carries it as Error::Code::OutOfMemory. The Python boundary (`py::guarded`)
// alone turns a std::bad_alloc into MemoryError, and the awaited call's bridge turns
// Error::Code::OutOfMemory into it. Where work must go on past a failed allocation and nothing
// above would carry it (a host callable on the blocking pool, a kit message, a report), it runs
// through unless_allocation_fails(). Reserve ahead what has to be done after memory may have run
// out, when the operation starts, where a failure still ends only that operation: a handler
// posted to a worker goes into a PostRoom (post_room.hpp), a step for a loop's thread into a
// Reserved step (loop_exec.hpp); a wait is allocated before its coroutine suspends, since Asio's
// initiations run where nothing may throw. A hand-over that must not fail (a lock passed to its
// next waiter, a blocking call's way back, a channel's last wake) retries until memory returns
// with retry_until_memory_returns(); scripts/check_alloc.py names every other place that handles
// a failed allocation, and why.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

namespace wv::runtime {

// The code of a wait that could not be set up or completed for want of memory. Building it
// allocates nothing.
inline std::error_code no_memory() noexcept { return std::make_error_code(std::errc::not_enough_memory); }

// How an asynchronous wait ended, as a value: a completion handed an error code builds its
// exception where it runs, which cannot be done where memory has run out. `n`: what a read moved.
struct WaitEnd {
    std::error_code ec;
    std::size_t n = 0;
};

// In the waiting coroutine: std::bad_alloc for a wait that ended for want of memory.
inline void throw_if_no_memory(const std::error_code& ec) {
    if (ec == std::errc::not_enough_memory) throw std::bad_alloc();
}
// The same, and std::system_error for any other failure.
inline void throw_if_failed(const std::error_code& ec) {
    throw_if_no_memory(ec);
    if (ec) throw std::system_error(ec);
}

// True once the runtime has stopped (nothing would run what is queued); false when that cannot
// be learnt now for want of memory.
bool runtime_gone() noexcept;

// Runs `attempt` until it no longer fails for want of memory (it throws std::bad_alloc, or
// returns false), with short sleeps growing to 10 ms, for as long as the runtime runs: for a
// hand-over that must not fail, from a thread that may block. False when it gave up (the runtime
// stopped, or `attempt` threw something else, which trying again cannot mend).
template <class F>
bool retry_until_memory_returns(F&& attempt) noexcept {
    using namespace std::chrono_literals;
    for (auto pause = std::chrono::microseconds(100);; pause = std::min<std::chrono::microseconds>(pause * 2, 10ms)) {
        try {
            if constexpr (std::is_void_v<decltype(attempt())>) {
                attempt();
                return true;
            } else if (attempt()) {
                return true;
            }
        } catch (const std::bad_alloc&) {
        } catch (...) {
            return false;
        }
        if (runtime_gone()) return false;
        std::this_thread::sleep_for(pause);
    }
}

// Where nothing above would carry a std::bad_alloc and the work must go on: `body()`, or
// `instead()` when an allocation fails in it. Any other exception passes on.
template <class Body, class Instead>
auto unless_allocation_fails(Body&& body, Instead&& instead) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return instead();
    }
}

}  // namespace wv::runtime
