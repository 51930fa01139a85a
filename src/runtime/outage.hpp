#pragma once
// What a stream task keeps to read on through a memory outage. A stream nobody awaits has no
// caller to hand a failed allocation to: it drops what it had in hand, pauses, and delivers again
// once memory is back. The pause is an ordinary timer wait while one can be set up; when even that
// fails, the task's thread waits for memory itself (the home's retry: short sleeps growing to
// 10 ms, no allocation and no lock held), so a task never ends, and never spins, for want of
// memory. What was dropped is counted, and the stream says so twice at Warn: once when it starts
// dropping, once when it delivers again, with the count. Either line needs memory to be written:
// one that cannot be written yet is written at the next chance, so both come, in order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>

#include "runtime/out_of_memory.hpp"

namespace wv::runtime {

class Outage {
public:
    // The timer wait between a failed allocation and the next try.
    static constexpr auto kPause = std::chrono::milliseconds(100);

    // At the top of the task's step, inside its std::bad_alloc catch: whether to pause first
    // (sleep_for(kPause), then paused()).
    bool pause_due() noexcept {
        pausing_ = pause_;
        return pause_;
    }
    void paused() noexcept { pause_ = pausing_ = false; }

    // An allocation of the step failed; `lost` is what it had in hand and drops (bytes, items,
    // polls: the stream's unit). `started()` writes the stream's first Warn line. The next step
    // pauses; when the failure was the pause's own, this waits for memory on the calling thread
    // instead. False when the runtime stopped while waiting: nothing would run the task any more.
    template <class Started>
    bool failed(std::uint64_t lost, Started&& started) noexcept {
        out_ = true;
        dropped_ += lost;
        told_ = told_ || said(started);
        if (!pausing_) {
            pause_ = true;
            return true;
        }
        pause_ = pausing_ = false;
        return wait_for_memory();
    }

    // The step delivered what it had. After an outage: `started()` if it could not be written
    // yet, then `back(dropped)`; the outage is over once both are written.
    template <class Started, class Back>
    void delivered(Started&& started, Back&& back) noexcept {
        if (!out_) return;
        told_ = told_ || said(started);
        if (!told_ || !said([&] { back(dropped_); })) return;
        out_ = told_ = false;
        dropped_ = 0;
    }

    bool out() const noexcept { return out_; }

    // Blocks the calling thread until an allocation of a pause's size succeeds; false when the
    // runtime stopped first.
    static bool wait_for_memory() noexcept {
        return retry_until_memory_returns([] {
            void* volatile probe = ::operator new(kProbe);
            ::operator delete(probe);
        });
    }

private:
    // Room for a timer wait's frames and operation, with a margin.
    static constexpr std::size_t kProbe = 4096;

    // A log line is written unless formatting or handing it on fails (for want of memory).
    template <class F>
    static bool said(F&& f) noexcept {
        try {
            f();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    bool pause_ = false;    // the next step pauses first
    bool pausing_ = false;  // the step under way began with that pause
    bool out_ = false;      // an outage since the last delivery
    bool told_ = false;     // its first line is written
    std::uint64_t dropped_ = 0;
};

}  // namespace wv::runtime
