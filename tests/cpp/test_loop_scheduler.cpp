#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "runtime/loop_exec.hpp"
#include "runtime/loop_scheduler.hpp"
#include "runtime/runtime.hpp"

namespace test_loop_scheduler {

using namespace std::chrono_literals;

namespace {

// An event loop's side driven by the test's own thread: it counts its wake-ups and watches
// nothing; the test calls run_ready() where a loop would.
struct ManualSelector final : wv::runtime::LoopSelector {
    void wake() noexcept override { wakes.fetch_add(1); }
    bool watch(int) override { return false; }
    void unwatch(int) override {}
    std::atomic<int> wakes{0};
};

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

// A loop that did not take its task's step for a while hands it to the task's worker. The loop
// then turns again while that step still runs there, and the task's next step comes: it must not
// run on the loop's thread beside the one on the worker. It follows the first on the worker.
TEST(LoopScheduler, AfterAHandOverATasksStepsStayWithTheWorkerUntilItHasRunThem) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    auto ex = wv::runtime::task_executor(wv::runtime::next_worker(), 1, loop);
    std::atomic<bool> first_in{false}, release{false}, first_running{false}, overlap{false}, second_done{false};
    std::atomic<std::thread::id> second_on{};
    asio::post(ex, [&] {
        first_running = true;
        first_in = true;
        while (!release) std::this_thread::sleep_for(1ms);
        first_running = false;
    });
    EXPECT_EQ(selector->wakes.load(), 1);
    loop->hand_over();  // as the timer does once the loop has not turned for a while
    ASSERT_TRUE(eventually([&] { return first_in.load(); })) << "the handed-over step never ran on the worker";
    loop->run_ready();  // the loop turns again, the first step still running on the worker
    asio::post(ex, [&] {
        if (first_running) overlap = true;
        second_on = std::this_thread::get_id();
        second_done = true;
    });
    loop->run_ready();  // the loop's next turn: the second step is not the loop's to run
    EXPECT_FALSE(overlap.load()) << "two steps of one task ran at once, on the worker and on the loop's thread";
    release = true;
    ASSERT_TRUE(eventually([&] {
        loop->run_ready();
        return second_done.load();
    }));
    EXPECT_FALSE(overlap.load());
    EXPECT_NE(second_on.load(), std::this_thread::get_id()) << "the second step left the worker before the first ended";
    // Once the worker has run them all, the task's steps come back to the loop's thread.
    ASSERT_TRUE(eventually([&] {
        struct Seen {
            std::atomic<bool> done{false};
            std::atomic<std::thread::id> on{};
        };
        auto seen = std::make_shared<Seen>();
        asio::post(ex, [seen] {
            seen->on = std::this_thread::get_id();
            seen->done = true;
        });
        loop->run_ready();
        if (!eventually([&] { return seen->done.load(); })) return false;
        return seen->on.load() == std::this_thread::get_id();
    })) << "the loop never took its task's steps back";
    loop->close();
}

// When its loop closes, a task waiting on it may have its cancellation queued there (the loop's
// last word to it). The cancellation must reach the task's worker before the end of the wait,
// which the task would otherwise take for a failed attempt and try again.
TEST(LoopScheduler, AtCloseWhatWasQueuedReachesTheWorkerBeforeTheWaitsEnd) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    const auto on = wv::runtime::next_worker();
    asio::io_context& io = wv::runtime::worker_of(on)->context();
    std::mutex m;
    std::vector<std::string> order;
    auto seen = [&](const char* what) {
        std::lock_guard lk(m);
        order.emplace_back(what);
    };
    // A wait's end is handed on to the task's executor (here its worker), as a task's wait does.
    struct WaitEnd final : wv::runtime::FdWaiter::Done {
        asio::io_context* io;
        std::function<void()> f;
        WaitEnd(asio::io_context* i, std::function<void()> fn) : io(i), f(std::move(fn)) {}
        void complete(std::error_code) noexcept override { asio::post(*io, f); }
    };
    loop->wait_readable(7, std::make_unique<WaitEnd>(&io, [&] { seen("wait ended"); }), {});
    wv::runtime::Step cancel([&] { seen("cancellation"); });
    ASSERT_TRUE(loop->push(cancel, &io));
    loop->close();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(m);
        return order.size() == 2;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"cancellation", "wait ended"}));
}


// A call's last step, its room taken when the call starts: it wakes a sleeping loop, stays with
// the loop when the loop hands its tasks' steps over (only the loop resolves a future), runs at
// the loop's turn, and once the loop is gone it is refused and left with the caller.
TEST(LoopScheduler, AReservedStepIsTheLoopsOnlyAndIsRefusedOnceTheLoopIsGone) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    std::vector<std::thread::id> ran;
    auto reserved = [&ran] {
        auto r = std::make_unique<wv::runtime::Reserved>();
        r->step = wv::runtime::Step([&ran] { ran.push_back(std::this_thread::get_id()); });
        return r;
    };
    auto first = reserved();
    ASSERT_TRUE(loop->push_reserved(first));
    EXPECT_EQ(first, nullptr) << "a taken step stays with the caller";
    auto second = reserved();
    ASSERT_TRUE(loop->push_reserved(second));
    EXPECT_EQ(selector->wakes.load(), 1) << "a sleeping loop is woken once for what is queued before its turn";
    loop->hand_over();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ran.empty()) << "a step for the loop only ran elsewhere after a hand-over";
    loop->run_ready();
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], std::this_thread::get_id());
    EXPECT_EQ(ran[1], std::this_thread::get_id());
    loop->close();
    auto late = reserved();
    EXPECT_FALSE(loop->push_reserved(late));
    ASSERT_NE(late, nullptr) << "a refused step was taken from the caller";
}

// Inside a turn, a reserved step queued by a step runs right after it, ahead of the steps queued
// before it: the future is resolved as soon as the task's last step ends.
TEST(LoopScheduler, AReservedStepQueuedByAStepRunsRightAfterIt) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    auto ex = wv::runtime::task_executor(wv::runtime::next_worker(), 7, loop);
    std::vector<std::string> order;
    asio::post(ex, [&order, l = loop.get()] {
        order.push_back("last step");
        auto r = std::make_unique<wv::runtime::Reserved>();
        r->step = wv::runtime::Step([&order] { order.push_back("resolve"); });
        if (!wv::runtime::run_after_this_step(l, 0, r)) order.push_back("not on the loop's runner");
    });
    asio::post(ex, [&order] { order.push_back("next step"); });
    loop->run_ready();
    EXPECT_EQ(order, (std::vector<std::string>{"last step", "resolve", "next step"}));
}

// While a call runs steps on the loop's thread outside a turn, nothing is handed over: not at
// once, nor when the watch fires meanwhile. Once that call is done and the loop still does not
// turn, the watch hands the step over.
TEST(LoopScheduler, StepsRunOnTheLoopsThreadHoldTheHandOverBack) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    auto ex = wv::runtime::task_executor(wv::runtime::next_worker(), 1, loop);
    std::atomic<bool> done{false};
    std::atomic<std::thread::id> on{};
    loop->enter_steps();
    asio::post(ex, [&] {
        on = std::this_thread::get_id();
        done = true;
    });
    loop->hand_over();
    std::this_thread::sleep_for(wv::runtime::kHandOverAfter * 4);
    EXPECT_FALSE(done.load()) << "handed over while the loop's thread ran steps";
    loop->leave_steps();
    ASSERT_TRUE(eventually([&] { return done.load(); })) << "the step was never handed over";
    EXPECT_NE(on.load(), std::this_thread::get_id());
    loop->close();
}

// After a hand-over the task's steps stay with the workers until the loop turns again, also once
// the workers have run every step handed to them.
TEST(LoopScheduler, StepsStayWithTheWorkersUntilTheLoopTurnsAgain) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    auto ex = wv::runtime::task_executor(wv::runtime::next_worker(), 1, loop);
    std::atomic<bool> done{false};
    asio::post(ex, [&] { done = true; });
    loop->hand_over();
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_FALSE(eventually([&] { return !loop->steps_with_workers(); }, 100ms))
        << "the steps came back to the loop before it turned";
    loop->run_ready();
    EXPECT_FALSE(loop->steps_with_workers());
    loop->close();
}

// A turn runs a bounded number of steps; those left over run at the next turn, ahead of the
// steps other threads queued meanwhile.
TEST(LoopScheduler, StepsLeftOverATurnStayAheadOfTheOnesQueuedMeanwhile) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    auto ex = wv::runtime::task_executor(wv::runtime::next_worker(), 1, loop);
    constexpr int kSteps = 3000;
    std::vector<int> order;
    loop->enter_steps();  // the loop's thread is busy: nothing is handed over while the test queues
    for (int i = 0; i < kSteps; ++i)
        asio::post(ex, [&, i] {
            order.push_back(i);
            // Queued from another thread while the turn runs.
            if (i == 0) std::thread([&] { asio::post(ex, [&] { order.push_back(-1); }); }).join();
        });
    for (int turn = 0; turn < 10 && order.size() < kSteps + 1; ++turn) loop->run_ready();
    ASSERT_EQ(order.size(), size_t{kSteps + 1});
    EXPECT_EQ(order.back(), -1) << "a step queued meanwhile ran before the ones left over";
    loop->leave_steps();
    loop->close();
}

// A wait is ended once, as cancelled, by a cancellation or by a newer wait under the same
// descriptor number (its port was closed under it).
TEST(LoopScheduler, AWaitEndsCancelledWhenCancelledOrWhenItsNumberIsWaitedForAgain) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    struct End final : wv::runtime::FdWaiter::Done {
        std::vector<std::error_code>* ends;
        explicit End(std::vector<std::error_code>* e) : ends(e) {}
        void complete(std::error_code ec) noexcept override { ends->push_back(ec); }
    };
    std::vector<std::error_code> first, second;
    loop->wait_readable(7, std::make_unique<End>(&first), {});
    loop->wait_readable(7, std::make_unique<End>(&second), {});
    EXPECT_EQ(first, (std::vector<std::error_code>{asio::error::operation_aborted}));
    EXPECT_TRUE(second.empty());
    loop->cancel_wait(7);
    EXPECT_EQ(second, (std::vector<std::error_code>{asio::error::operation_aborted}));
    EXPECT_EQ(loop->open_waits(), 0u);
    loop->close();
}

// A sleeping loop is woken once for all that is queued before its turn, whatever came first: a
// step for the loop only or a task's step.
TEST(LoopScheduler, ASleepingLoopIsWokenOnceForWhatIsQueuedBeforeItsTurn) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    auto ex = wv::runtime::task_executor(wv::runtime::next_worker(), 1, loop);
    int ran = 0;
    loop->enter_steps();  // nothing is handed over to a worker meanwhile: `ran` is this thread's
    // The seam's counts say what reached the loop from outside its turn (what the loop's seam
    // test relies on): both steps here.
    const uint64_t pushes = wv::runtime::seam_counts().pushes.load();
    auto r = std::make_unique<wv::runtime::Reserved>();
    r->step = wv::runtime::Step([&ran] { ++ran; });
    ASSERT_TRUE(loop->push_reserved(r));
    asio::post(ex, [&ran] { ++ran; });
    EXPECT_EQ(selector->wakes.load(), 1);
    EXPECT_EQ(wv::runtime::seam_counts().pushes.load() - pushes, 2u);
    loop->run_ready();
    EXPECT_EQ(ran, 2);
    asio::post(ex, [&ran] { ++ran; });  // asleep again: woken again
    EXPECT_EQ(selector->wakes.load(), 2);
    loop->run_ready();
    EXPECT_EQ(ran, 3);
    loop->leave_steps();
    loop->close();
}

namespace {

// A selector that watches every port and notes what it was asked, in order.
struct WatchingSelector final : wv::runtime::LoopSelector {
    void wake() noexcept override {}
    bool watch(int fd) override {
        calls.push_back("watch " + std::to_string(fd));
        return true;
    }
    void unwatch(int fd) override { calls.push_back("unwatch " + std::to_string(fd)); }
    std::vector<std::string> calls;
};

}  // namespace

// Input on a watched port that no task of the loop waits for would be reported again at every
// poll: the loop stops watching the port, and watches it again at its next wait.
TEST(LoopScheduler, InputNobodyWaitsForEndsTheWatchUntilTheNextWait) {
    auto selector = std::make_shared<WatchingSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    wv::runtime::WatchedFile file;
    ASSERT_TRUE(loop->arm(5, 1, file));
    loop->after_steps();
    ASSERT_EQ(selector->calls, (std::vector<std::string>{"watch 5"}));
    loop->port_ready(5);
    EXPECT_EQ(selector->calls, (std::vector<std::string>{"watch 5", "unwatch 5"}))
        << "the port stayed watched with nobody waiting for it";
    ASSERT_TRUE(loop->arm(5, 1, file));
    loop->after_steps();
    EXPECT_EQ(selector->calls, (std::vector<std::string>{"watch 5", "unwatch 5", "watch 5"}))
        << "the port's next wait did not watch it again";
    loop->close();
}

// The watch that hands steps over measures from when the oldest step was queued: a step queued
// after the watch was armed (the earlier one taken meanwhile) is handed over kHandOverAfter after
// its own push, not kHandOverAfter after the watch looked. The watch's timer runs on an
// io_context this test runs itself; every wait here is a lower bound.
TEST(LoopScheduler, TheHandOverWatchMeasuresFromTheOldestStepsPush) {
    using wv::runtime::kHandOverAfter;
    asio::io_context worker;  // before the loop: the loop's timer lives on it
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    bool ran_first = false, handed = false;
    wv::runtime::Step first([&] { ran_first = true; });
    ASSERT_TRUE(loop->push(first, &worker));  // arms the watch, due kHandOverAfter from now
    loop->run_ready();
    ASSERT_TRUE(ran_first);
    std::this_thread::sleep_for(kHandOverAfter * 2 / 5);
    const auto queued = std::chrono::steady_clock::now();
    wv::runtime::Step second([&] { handed = true; });
    ASSERT_TRUE(loop->push(second, &worker));  // the watch is armed already: not armed again
    // The watch looks at its first due time: the step waiting has not waited long enough yet
    // (unless this thread was held up past its own due time, when it goes over at once).
    ASSERT_EQ(worker.run_one(), 1u);
    worker.poll();
    if (!handed) {
        std::this_thread::sleep_until(queued + kHandOverAfter + kHandOverAfter / 10);
        worker.poll();
        EXPECT_TRUE(handed) << "the step was not handed over kHandOverAfter after its push";
    }
    worker.run_for(std::chrono::seconds(5));  // whatever is left, should the check above fail
    EXPECT_TRUE(handed);
    loop->close();
}

// A port closed after its number went to another file: its let-go comes once the new file's port
// is watched under that number, and leaves that watch alone.
TEST(LoopScheduler, ALateLetGoOfAFileLeavesTheWatchOfTheNextFileUnderItsNumber) {
    auto selector = std::make_shared<WatchingSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    wv::runtime::WatchedFile old_file, new_file;
    ASSERT_TRUE(loop->arm(5, 1, old_file));
    loop->after_steps();
    ASSERT_TRUE(loop->arm(5, 2, new_file));  // the old file's entry is stale now
    loop->after_steps();
    const std::vector<std::string> watched{"watch 5", "unwatch 5", "watch 5"};
    ASSERT_EQ(selector->calls, watched);
    auto hold = std::make_shared<const int>(5);
    std::weak_ptr<const int> held = hold;
    loop->let_go(5, 1, std::move(hold));
    loop->after_steps();
    EXPECT_EQ(selector->calls, watched) << "the old file's let-go unwatched the new file's port";
    EXPECT_TRUE(held.expired()) << "the old file's descriptor was kept";
    loop->close();
}

namespace {

// A selector whose unwatch fails for want of memory the next `failures` times.
struct ShortOfMemorySelector final : wv::runtime::LoopSelector {
    void wake() noexcept override {}
    bool watch(int fd) override {
        calls.push_back("watch " + std::to_string(fd));
        return true;
    }
    void unwatch(int fd) override {
        if (failures > 0) {
            --failures;
            throw std::bad_alloc();
        }
        calls.push_back("unwatch " + std::to_string(fd));
    }
    int failures = 0;
    std::vector<std::string> calls;
};

}  // namespace

// A port that the selector cannot unwatch now (no memory) is unwatched after a later step, or at
// the next report of its input: the failure never leaves the loop's turn, and a closed port's
// descriptor stays held until the selector has let go of it.
TEST(LoopScheduler, APortTheSelectorCannotUnwatchNowLeavesItLater) {
    const std::vector<std::string> watched{"watch 5"}, unwatched{"watch 5", "unwatch 5"};
    {
        SCOPED_TRACE("a closed port's let-go");
        auto selector = std::make_shared<ShortOfMemorySelector>();
        auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
        wv::runtime::WatchedFile file;
        ASSERT_TRUE(loop->arm(5, 1, file));
        loop->after_steps();
        auto hold = std::make_shared<const int>(5);
        std::weak_ptr<const int> held = hold;
        selector->failures = 2;  // the let-go's and the stale entry's own try in the same turn
        loop->let_go(5, 1, std::move(hold));
        EXPECT_NO_THROW(loop->after_steps());
        EXPECT_EQ(selector->calls, watched);
        EXPECT_FALSE(held.expired()) << "the descriptor was let go while the selector still watched it";
        loop->after_steps();  // a later step's end
        EXPECT_EQ(selector->calls, unwatched);
        EXPECT_TRUE(held.expired()) << "the descriptor was kept once the selector had let go";
        loop->close();
    }
    {
        SCOPED_TRACE("input nobody waits for");
        auto selector = std::make_shared<ShortOfMemorySelector>();
        auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
        wv::runtime::WatchedFile file;
        ASSERT_TRUE(loop->arm(5, 1, file));
        loop->after_steps();
        selector->failures = 1;
        EXPECT_NO_THROW(loop->port_ready(5));
        EXPECT_EQ(selector->calls, watched);
        loop->port_ready(5);  // reported again: still watched
        EXPECT_EQ(selector->calls, unwatched) << "the port was forgotten while the selector still watched it";
        loop->close();
    }
}

// The count of open waits is read under the scheduler's lock: a thread that asks for it right
// after another thread's wait began sees that wait. The handshake between the two threads is
// relaxed, so that only the scheduler's lock orders the count after the wait: what
// ThreadSanitizer checks in its build.
TEST(LoopScheduler, TheOpenWaitsAreCountedUnderTheLock) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    struct Ignored final : wv::runtime::FdWaiter::Done {
        void complete(std::error_code) noexcept override {}
    };
    std::atomic<bool> began{false};
    std::atomic<size_t> counted{0};
    std::thread counter([&] {
        while (!began.load(std::memory_order_relaxed)) std::this_thread::yield();
        counted.store(loop->open_waits(), std::memory_order_relaxed);
    });
    loop->wait_readable(7, std::make_unique<Ignored>(), {});
    began.store(true, std::memory_order_relaxed);
    counter.join();
    EXPECT_EQ(counted.load(), 1u);
    loop->close();
}

namespace {

struct RecordedEnd final : wv::runtime::FdWaiter::Done {
    std::vector<std::error_code>* ends;
    explicit RecordedEnd(std::vector<std::error_code>* e) : ends(e) {}
    void complete(std::error_code ec) noexcept override { ends->push_back(ec); }
};

}  // namespace

// A wait's cancellation reaches the loop through the slot the wait was given: the wait ends
// once, as cancelled, and the loop holds nothing for the port any more (a wait left behind
// would keep the port's next close waiting for a turn of the loop).
TEST(LoopScheduler, ACancelledWaitLeavesNothingRegistered) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    asio::cancellation_signal cancel;
    std::vector<std::error_code> ends;
    loop->wait_readable(7, std::make_unique<RecordedEnd>(&ends), cancel.slot());
    ASSERT_EQ(loop->open_waits(), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_EQ(ends, (std::vector<std::error_code>{asio::error::operation_aborted}));
    EXPECT_EQ(loop->open_waits(), 0u);
    // The port turning readable afterwards finds no wait to end.
    loop->port_ready(7);
    EXPECT_EQ(ends.size(), 1u);
    loop->close();
    EXPECT_EQ(ends.size(), 1u);
}

// A hand-over gives every wait back to its task (to look at its port again from the worker):
// each ends once, not as cancelled, and the loop keeps none of them.
TEST(LoopScheduler, AHandOverLeavesNoWaitRegistered) {
    auto selector = std::make_shared<ManualSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    std::vector<std::error_code> a, b;
    loop->wait_readable(7, std::make_unique<RecordedEnd>(&a), {});
    loop->wait_readable(8, std::make_unique<RecordedEnd>(&b), {});
    loop->hand_over();
    EXPECT_EQ(a, (std::vector<std::error_code>{std::error_code{}}));
    EXPECT_EQ(b, (std::vector<std::error_code>{std::error_code{}}));
    EXPECT_EQ(loop->open_waits(), 0u);
    loop->close();
    EXPECT_EQ(a.size() + b.size(), 2u) << "a wait handed over ended again at close";
}

}  // namespace test_loop_scheduler
