#pragma once
// Rounds of a test against an in-process fake device. The fake shares the machine with the code
// under test: on a loaded machine it can be kept off the CPU until a link's reply window has
// passed, and the link then rightly gives up on it. The module's own threads can be kept off it as
// well, and then see a reply late that came in time. Such a round proves nothing either way: its
// failures are set aside and the round runs again. The first round in which neither side was held
// up counts in full; when every round was, the test fails, having checked nothing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/runtime.hpp"
#include "test_cpu_wait.hpp"

namespace wvtest {

// How late a fake's reply may come and still count as in time: well inside the shortest reply
// window of the tests (50 ms and a few character times), which leaves the link the rest.
inline constexpr std::chrono::milliseconds kFakeOnTime{20};

// Rounds a test runs at most until one in which neither the fake nor the module was held up.
inline constexpr int kRounds = 8;

// The most a runtime worker waited for a CPU within one reply window while a round ran: on a
// loaded machine a worker gets the CPU in slices, and what it lost across a window adds up though
// no single stretch is long. Each worker notes, on a short beat, how long it has waited for a CPU
// so far; a worker kept busy by the module's own work waits for nothing and so excuses nothing.
class WorkerWatch {
public:
    static constexpr std::chrono::milliseconds kBeat{5};
    // The shortest reply window of the tests.
    static constexpr std::chrono::milliseconds kWindow{50};

    WorkerWatch() : shared_(std::make_shared<Shared>()) {
        // next_worker() takes turns among the workers, other threads' turns too: asked until each
        // worker was met once.
        std::vector<const void*> met;
        const unsigned workers = wv::runtime::worker_count();
        for (unsigned i = 0; met.size() < workers && i < 16 * workers; ++i) {
            auto ex = wv::runtime::next_worker();
            const void* ctx = &asio::query(ex, asio::execution::context);
            if (std::find(met.begin(), met.end(), ctx) != met.end()) continue;
            met.push_back(ctx);
            auto beat = std::make_shared<Beat>(ex);
            {
                std::lock_guard lk(shared_->m);
                ++shared_->beating;
            }
            asio::post(ex, [beat, sh = shared_] {
                beat->note();
                next(beat, sh);
            });
        }
    }
    WorkerWatch(const WorkerWatch&) = delete;
    WorkerWatch& operator=(const WorkerWatch&) = delete;
    // Every beat ends within one beat of this; a worker that never comes back (stopped) is left
    // with the shared state it holds.
    ~WorkerWatch() {
        std::unique_lock lk(shared_->m);
        shared_->stop = true;
        shared_->ended.wait_for(lk, std::chrono::seconds(2), [this] { return shared_->beating == 0; });
    }
    std::chrono::microseconds most_late() const { return std::chrono::microseconds(shared_->most_late.load()); }

private:
    struct Shared {
        std::mutex m;
        std::condition_variable ended;
        int beating = 0;  // under m
        bool stop = false;  // under m
        std::atomic<int64_t> most_late{0};  // microseconds
    };
    struct Beat {
        explicit Beat(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        // The worker's CPU wait so far at its recent beats, oldest first: enough to reach a
        // window back however late the beats come.
        struct Sample {
            std::chrono::steady_clock::time_point at;
            std::chrono::nanoseconds waited;
        };
        std::vector<Sample> samples;
        void note() {
            const Sample now{std::chrono::steady_clock::now(), cpu_wait()};
            // The latest sample a whole window back, or the oldest: what the worker lost since.
            size_t from = 0;
            while (from + 1 < samples.size() && samples[from + 1].at <= now.at - kWindow) ++from;
            samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(from));
            samples.push_back(now);
        }
        std::chrono::microseconds lost() const {
            return std::chrono::duration_cast<std::chrono::microseconds>(samples.back().waited - samples.front().waited);
        }
    };
    // On the worker: schedules the next beat, or ends when the watch is over.
    static void next(const std::shared_ptr<Beat>& beat, const std::shared_ptr<Shared>& sh) {
        {
            std::lock_guard lk(sh->m);
            if (sh->stop) {
                --sh->beating;
                sh->ended.notify_all();
                return;
            }
        }
        beat->timer.expires_after(kBeat);
        beat->timer.async_wait([beat, sh](std::error_code) {
            beat->note();
            const int64_t lost = beat->lost().count();
            int64_t seen = sh->most_late.load();
            while (lost > seen && !sh->most_late.compare_exchange_weak(seen, lost)) {
            }
            next(beat, sh);
        });
    }
    std::shared_ptr<Shared> shared_;
};

// What one round tells about the fake: set `missed` (with why) before the round's fake is gone.
struct Round {
    bool missed = false;
    std::string why;
    std::chrono::microseconds fake_most_late{};  // the most the fake was late, in time or not
    // What the fake and the module's workers may lose together; a test whose fake has a margin
    // of its own larger than the usual one gives them that.
    std::chrono::microseconds budget = kFakeOnTime;
    // The fake's own delay past `limit` leaves the round out.
    void fake_late(std::chrono::microseconds late, std::chrono::microseconds limit = kFakeOnTime) {
        fake_most_late = std::max(fake_most_late, late);
        budget = std::max(budget, limit);
        if (late > limit) fake_missed("the fake answered " + std::to_string(late.count() / 1000) + " ms late");
    }
    void fake_missed(std::string reason) {
        if (missed) return;
        missed = true;
        why = std::move(reason);
    }
};

// Notes how late `fake` answered into `round` as the round's scope ends, however it ends:
// declared after the fake, so that it looks before the fake is gone.
template <class Fake>
struct LateWatch {
    Round& round;
    Fake& fake;
    ~LateWatch() {
        round.fake_late(fake.most_late());
        if constexpr (requires { fake.line_late(); })
            if (fake.line_late()) round.fake_missed("the line brought a request to the fake after its window");
    }
};
template <class Fake>
LateWatch(Round&, Fake&) -> LateWatch<Fake>;

// Runs `body` up to `tries` times, until a round in which neither the fake nor the module's
// workers were held up.
inline void until_served_in_time(int tries, const std::function<void(Round&)>& body) {
    std::string misses;
    for (int i = 0; i < tries; ++i) {
        Round round;
        std::string on_time;  // what the round measured, beside a failure that counts
        testing::TestPartResultArray caught;
        {
            testing::ScopedFakeTestPartResultReporter intercept(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &caught);
            std::chrono::microseconds worker_late{};
            {
                WorkerWatch workers;
                try {
                    body(round);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "exception: " << e.what();
                }
                worker_late = workers.most_late();
            }
            // Both sides share the window: the fake's delay and the worker's together. Over a long
            // round some window on a loaded machine nearly always loses that much: only a round
            // that failed is excused by it.
            bool failed = false;
            for (int k = 0; k < caught.size(); ++k) failed = failed || caught.GetTestPartResult(k).failed();
            if (failed && round.fake_most_late + worker_late > round.budget)
                round.fake_missed("a runtime worker waited " + std::to_string(worker_late.count() / 1000) +
                                  " ms for a CPU within one reply window, the fake was " +
                                  std::to_string(round.fake_most_late.count() / 1000) + " ms late");
            else
                on_time = "the fake was " + std::to_string(round.fake_most_late.count() / 1000) +
                          " ms late at most, a runtime worker waited " + std::to_string(worker_late.count() / 1000) +
                          " ms for a CPU within one reply window at most";
        }
        if (round.missed) {
            misses += "\n  round " + std::to_string(i) + ": " + round.why;
            std::cerr << "round " << i << " left out: " << round.why << "\n";
            continue;
        }
        for (int k = 0; k < caught.size(); ++k) {
            const testing::TestPartResult& r = caught.GetTestPartResult(k);
            if (r.failed())
                ADD_FAILURE_AT(r.file_name() != nullptr ? r.file_name() : "?", r.line_number())
                    << r.message() << "\n(round " << i << ": " << on_time << ")";
        }
        return;
    }
    ADD_FAILURE() << "the fake or the module was held up in every one of " << tries << " rounds, nothing was checked:"
                  << misses;
}

}  // namespace wvtest
