#pragma once
// Rounds of a test against an in-process fake device. The fake shares the machine with the code
// under test: on a loaded machine it can be kept off the CPU until a link's reply window has
// passed, and the link then rightly gives up on it. Such a round proves nothing either way: its
// failures are set aside and the round runs again. The first round the fake served in time counts
// in full; when the fake missed every round, the test fails, having checked nothing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <utility>

namespace wvtest {

// How late a fake's reply may come and still count as in time: well inside the shortest reply
// window of the tests (50 ms and a few character times), which leaves the link the rest.
inline constexpr std::chrono::milliseconds kFakeOnTime{20};

// Rounds a test runs at most until one whose fake answered in time.
inline constexpr int kRounds = 5;

// What one round tells about the fake: set `missed` (with why) before the round's fake is gone.
struct Round {
    bool missed = false;
    std::string why;
    // The fake's own delay past `limit` leaves the round out.
    void fake_late(std::chrono::microseconds late, std::chrono::microseconds limit = kFakeOnTime) {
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

// Runs `body` up to `tries` times, until a round the fake served in time.
inline void until_served_in_time(int tries, const std::function<void(Round&)>& body) {
    std::string misses;
    for (int i = 0; i < tries; ++i) {
        Round round{false, {}};
        testing::TestPartResultArray caught;
        {
            testing::ScopedFakeTestPartResultReporter intercept(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &caught);
            try {
                body(round);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "exception: " << e.what();
            }
        }
        if (round.missed) {
            misses += "\n  round " + std::to_string(i) + ": " + round.why;
            std::cerr << "round " << i << " left out: " << round.why << "\n";
            continue;
        }
        for (int k = 0; k < caught.size(); ++k) {
            const testing::TestPartResult& r = caught.GetTestPartResult(k);
            if (r.failed())
                ADD_FAILURE_AT(r.file_name() != nullptr ? r.file_name() : "?", r.line_number()) << r.message();
        }
        return;
    }
    ADD_FAILURE() << "the fake missed its time in every one of " << tries << " rounds, nothing was checked:" << misses;
}

}  // namespace wvtest
