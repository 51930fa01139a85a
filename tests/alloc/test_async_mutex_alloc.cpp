// The async mutex when allocations fail: this thread's allocation at a point (or a run of them
// from there) throws std::bad_alloc, for every point until the operation no longer reaches it. A lock call ends
// with the lock or an error, never the end of the process; nothing stays held or parked; a
// cancelled waiter never takes the lock; the lock handed over on release is never lost.
//
// Its own executable: the failing operator new (failing_alloc.cpp) replaces the global one for
// the whole program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "failing_alloc.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace test_async_mutex_alloc {

using wvalloc::allocation_hook_ran;
using wvalloc::arm;
using wvalloc::at_allocation;
using wvalloc::disarm;
using wvalloc::sweep;
using wvalloc::sweep_runs;
using wv::runtime::AsyncMutex;

namespace {

enum class Outcome { Pending, Got, Aborted, OutOfMemory, Other };

const char* name(Outcome o) {
    switch (o) {
        case Outcome::Pending: return "pending";
        case Outcome::Got: return "got the lock";
        case Outcome::Aborted: return "aborted";
        case Outcome::OutOfMemory: return "out of memory";
        case Outcome::Other: return "another error";
    }
    return "?";
}

// A waiter: locks `m`, notes the outcome and keeps the Guard in `held` (when given) or drops it.
// A `point` arms the failures as its first step, on its own thread.
asio::awaitable<void> waiter(AsyncMutex& m, Outcome& out, std::optional<AsyncMutex::Guard>* held = nullptr,
                             unsigned point = 0, unsigned run = 1) {
    if (point != 0) arm(point, run);
    try {
        auto g = co_await m.lock();
        disarm();  // what the coroutine does next is not under test
        out = g.owns_lock() ? Outcome::Got : Outcome::Other;
        if (held) held->emplace(std::move(g));
    } catch (const std::bad_alloc&) {
        out = Outcome::OutOfMemory;
    } catch (const std::system_error& e) {
        out = e.code() == asio::error::operation_aborted ? Outcome::Aborted : Outcome::Other;
    }
    disarm();
}

// The mutex is free and usable: nobody parked, and the next lock call gets it at once.
void expect_free(AsyncMutex& m) {
    EXPECT_FALSE(m.locked());
    EXPECT_EQ(m.waiters(), 0u);
    asio::io_context ctx;
    Outcome again = Outcome::Pending;
    std::optional<AsyncMutex::Guard> held;
    asio::co_spawn(ctx, waiter(m, again, &held), asio::detached);
    ctx.run();
    EXPECT_EQ(again, Outcome::Got) << name(again);
    EXPECT_TRUE(m.locked());
    held.reset();
    EXPECT_FALSE(m.locked());
}

// Lets go of the Guard at `arg` (an std::optional<AsyncMutex::Guard>): another party's release,
// forced into a chosen moment of an operation by an allocation hook.
void release_held(void* arg) { static_cast<std::optional<AsyncMutex::Guard>*>(arg)->reset(); }

// The holder lets go at the `point`-th allocation of the waiter's lock call, on its thread.
asio::awaitable<void> waiter_released_at(AsyncMutex& m, Outcome& out, std::optional<AsyncMutex::Guard>& held,
                                         std::optional<AsyncMutex::Guard>& holder, unsigned point) {
    at_allocation(point, release_held, &holder);
    try {
        auto g = co_await m.lock();
        out = g.owns_lock() ? Outcome::Got : Outcome::Other;
        held.emplace(std::move(g));
    } catch (const std::system_error& e) {
        out = e.code() == asio::error::operation_aborted ? Outcome::Aborted : Outcome::Other;
    }
    at_allocation(0, nullptr, nullptr);
}

// Exit codes: 0 all held, otherwise the number of the check that failed.
int after_the_runtime_stopped() {
    using namespace std::chrono_literals;
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);  // polled empty in between: not stopped
    // Released while the hand-over cannot be queued: the wait keeps the lock and its turn.
    AsyncMutex m;
    {
        auto holder = m.try_lock();
        Outcome first = Outcome::Pending;
        asio::co_spawn(ctx, waiter(m, first), asio::detached);
        ctx.poll();
        if (m.waiters() != 1) return 1;
        wv::runtime::shutdown(std::chrono::steady_clock::now() + 1s);
        if (!wv::runtime::stopped()) return 2;  // its first look may allocate: before the failures
        // Looked at from another thread, ordered after the release only by the mutex's own lock
        // (the handshake is relaxed): what ThreadSanitizer checks in its build.
        std::atomic<bool> released{false};
        std::atomic<size_t> parked{0};
        std::thread looker([&] {
            while (!released.load(std::memory_order_relaxed)) std::this_thread::yield();
            parked.store(m.waiters(), std::memory_order_relaxed);
        });
        arm(1, wvalloc::every_later);
        holder.release();
        const bool failed = disarm();
        released.store(true, std::memory_order_relaxed);
        looker.join();
        if (!failed) return 3;
        if (!m.locked() || parked.load() != 1) return 4;
        ctx.poll();
        if (first != Outcome::Pending) return 5;
    }
    // A cancelled wait whose end cannot be queued stays parked; the holder lets go meanwhile, and
    // try_lock still leaves the free lock to the wait in line.
    AsyncMutex n;
    {
        std::optional<AsyncMutex::Guard> holder(n.try_lock());
        Outcome cancelled = Outcome::Pending;
        asio::cancellation_signal cancel;
        asio::co_spawn(ctx, waiter(n, cancelled), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        ctx.poll();
        if (n.waiters() != 1) return 6;
        at_allocation(1, release_held, &holder);
        arm(1, wvalloc::every_later);
        cancel.emit(asio::cancellation_type::terminal);
        const bool failed = disarm();
        if (!failed || !allocation_hook_ran()) return 7;
        if (n.locked() || n.waiters() != 1) return 8;
        if (n.try_lock().owns_lock()) return 9;
    }
    return 0;
}

}  // namespace

// A waiter queued behind a holder, failing from its lock call on, the holder's release included:
// the waiter gets the lock or MemoryError's std::bad_alloc, and the mutex ends free. With a
// cancellation slot that is never emitted too: a wait that finds no memory for its cancellation
// handler ends with std::bad_alloc, never as cancelled, since nobody cancelled it. (Runs of a few
// failures, not every later one: the holder's release retries until memory returns, on this
// same thread.)
TEST(AsyncMutexAlloc, FailedAllocationEndsTheWaitNotTheProcess) {
    for (const bool with_slot : {false, true}) {
        SCOPED_TRACE(with_slot ? "with a cancellation slot" : "detached");
        sweep_runs({1u, 3u}, [with_slot](unsigned point, unsigned run) {
            AsyncMutex m;
            auto holder = m.try_lock();
            EXPECT_TRUE(holder.owns_lock());
            asio::io_context ctx;
            asio::cancellation_signal cancel;
            Outcome out = Outcome::Pending;
            if (with_slot)
                asio::co_spawn(ctx, waiter(m, out, nullptr, point, run),
                               asio::bind_cancellation_slot(cancel.slot(), asio::detached));
            else
                asio::co_spawn(ctx, waiter(m, out, nullptr, point, run), asio::detached);
            ctx.poll();
            holder.release();
            ctx.run();
            const bool reached = disarm();
            EXPECT_TRUE(out == Outcome::Got || out == Outcome::OutOfMemory) << name(out);
            expect_free(m);
            return reached;
        });
    }
}

// A free mutex is taken without suspending; a lock call that fails leaves it free.
TEST(AsyncMutexAlloc, UncontendedLockTakesTheLockOrFailsCleanly) {
    sweep([](unsigned point) {
        AsyncMutex m;
        asio::io_context ctx;
        Outcome out = Outcome::Pending;
        std::optional<AsyncMutex::Guard> held;
        asio::co_spawn(ctx, waiter(m, out, &held, point), asio::detached);
        ctx.run();
        const bool reached = disarm();
        EXPECT_TRUE(out == Outcome::Got || out == Outcome::OutOfMemory) << name(out);
        EXPECT_EQ(m.locked(), out == Outcome::Got);
        EXPECT_EQ(m.waiters(), 0u);
        held.reset();
        expect_free(m);
        return reached;
    });
}

// A parked waiter cancelled while allocations fail: it never takes the lock, it leaves the queue,
// the holder keeps the lock until it lets go, and the other waiter still gets it.
TEST(AsyncMutexAlloc, CancelledWhileParkedNeverTakesTheLock) {
    for (bool from_lock_call : {true, false}) {
        SCOPED_TRACE(from_lock_call ? "failing from the lock call on" : "failing from the cancellation on");
        sweep([from_lock_call](unsigned point) {
            AsyncMutex m;
            auto holder = m.try_lock();
            asio::io_context ctx;
            asio::cancellation_signal cancel;
            Outcome first = Outcome::Pending, second = Outcome::Pending;
            // The other waiter parks first: the failures armed by the cancelled one are its own.
            asio::co_spawn(ctx, waiter(m, second), asio::detached);
            ctx.poll();
            asio::co_spawn(ctx, waiter(m, first, nullptr, from_lock_call ? point : 0),
                           asio::bind_cancellation_slot(cancel.slot(), asio::detached));
            ctx.poll();
            if (!from_lock_call) arm(point);
            cancel.emit(asio::cancellation_type::terminal);
            ctx.poll();
            const bool reached = disarm();
            EXPECT_TRUE(first == Outcome::Aborted || first == Outcome::OutOfMemory) << name(first);
            EXPECT_TRUE(m.locked());
            EXPECT_EQ(second, Outcome::Pending);
            EXPECT_EQ(m.waiters(), 1u);
            holder.release();
            ctx.run();
            EXPECT_EQ(second, Outcome::Got) << name(second);
            expect_free(m);
            return reached;
        });
    }
}

// The release that hands the lock over while memory is out: it returns, waits until the handover
// can be queued, and the waiter gets the lock, in its turn.
TEST(AsyncMutexAlloc, ReleaseHandsTheLockOverOnceMemoryReturns) {
    sweep_runs({1u, 6u}, [](unsigned point, unsigned run) {
        AsyncMutex m;
        auto holder = m.try_lock();
        asio::io_context ctx;
        Outcome first = Outcome::Pending, second = Outcome::Pending;
        std::optional<AsyncMutex::Guard> first_held;
        asio::co_spawn(ctx, waiter(m, first, &first_held), asio::detached);
        asio::co_spawn(ctx, waiter(m, second), asio::detached);
        ctx.poll();
        EXPECT_EQ(m.waiters(), 2u);
        arm(point, run);
        holder.release();
        const bool reached = disarm();
        ctx.poll();
        EXPECT_EQ(first, Outcome::Got) << name(first);
        EXPECT_EQ(second, Outcome::Pending);
        EXPECT_TRUE(m.locked());
        // The second handover, from inside the task that holds the lock, fails the same way.
        arm(point, run);
        first_held.reset();
        disarm();
        ctx.run();
        EXPECT_EQ(second, Outcome::Got) << name(second);
        expect_free(m);
        return reached;
    });
}

// The same handover from another thread than the waiter's, which runs meanwhile.
TEST(AsyncMutexAlloc, ReleaseOnAnotherThreadWhileMemoryIsOut) {
    sweep([](unsigned point) {
        AsyncMutex m;
        auto holder = m.try_lock();
        asio::io_context ctx;
        auto work = asio::make_work_guard(ctx);
        Outcome out = Outcome::Pending;
        asio::co_spawn(ctx, waiter(m, out), asio::detached);
        ctx.poll();
        std::atomic<bool> reached{false};
        std::thread releaser([&] {
            arm(point, 4);
            holder.release();
            reached = disarm();
            work.reset();
        });
        ctx.run();
        releaser.join();
        EXPECT_EQ(out, Outcome::Got) << name(out);
        expect_free(m);
        return reached.load();
    });
}

// A handover whose completion is dropped unrun (the waiter's executor is gone) passes the lock on.
TEST(AsyncMutexAlloc, HandoverDroppedUnrunPassesTheLockOn) {
    AsyncMutex m;
    auto holder = m.try_lock();
    asio::io_context others;
    Outcome gone = Outcome::Pending, next = Outcome::Pending;
    {
        asio::io_context doomed;
        asio::co_spawn(doomed, waiter(m, gone), asio::detached);
        doomed.poll();
        asio::co_spawn(others, waiter(m, next), asio::detached);
        others.poll();
        ASSERT_EQ(m.waiters(), 2u);
        holder.release();  // queued on `doomed`, which never runs it
    }
    EXPECT_EQ(gone, Outcome::Pending);
    others.run();
    EXPECT_EQ(next, Outcome::Got) << name(next);
    expect_free(m);
}

// Threads locking one mutex at once, with waits cancelled and the releases failing to allocate
// now and then: never two holders, every task ends, and the mutex ends free.
TEST(AsyncMutexAlloc, ThreadsWithFailuresNeverShareTheLock) {
    AsyncMutex m;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0}, got{0}, ended{0};
    constexpr int kThreads = 3, kTasks = 4, kRounds = 150;
    auto task = [&](unsigned seed) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kRounds; ++i) {
            co_await asio::this_coro::reset_cancellation_state();
            std::optional<AsyncMutex::Guard> g;
            try {
                g.emplace(co_await m.lock());
            } catch (const std::system_error&) {
            }
            if (!g) continue;
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            got.fetch_add(1);
            try {
                co_await asio::post(ex, asio::use_awaitable);  // others run while it is held
            } catch (const std::system_error&) {
            }
            inside.fetch_sub(1);
            // A release is synchronous: its failures stay within it.
            arm(1 + (seed + static_cast<unsigned>(i)) % 3, 2);
            g.reset();
            disarm();
        }
        ended.fetch_add(1);
    };
    // Every context (and the signals its tasks are bound to) outlives every thread: a thread hands
    // the lock to a task of another one.
    std::vector<std::vector<std::unique_ptr<asio::cancellation_signal>>> signals(kThreads);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int t = 0; t < kThreads; ++t) contexts.push_back(std::make_unique<asio::io_context>());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            asio::io_context& ctx = *contexts[static_cast<size_t>(t)];
            auto work = asio::make_work_guard(ctx);  // a parked task is no work of its context
            auto& cancels = signals[static_cast<size_t>(t)];
            for (int k = 0; k < kTasks; ++k) {
                cancels.push_back(std::make_unique<asio::cancellation_signal>());
                asio::co_spawn(ctx, task(static_cast<unsigned>(t * kTasks + k)),
                               asio::bind_cancellation_slot(cancels.back()->slot(), asio::detached));
            }
            // Cancel one task's current wait now and then, from its own thread, until every
            // task of every thread has ended (bounded: a lost wake-up fails the test, not hangs it).
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int i = 0; ended.load() < kThreads * kTasks && std::chrono::steady_clock::now() < give_up; ++i) {
                if (ctx.run_one_for(std::chrono::milliseconds(1)) == 0) continue;
                if (i % 37 == 0) cancels[static_cast<size_t>(i / 37) % kTasks]->emit(asio::cancellation_type::terminal);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(got.load(), 0);
    EXPECT_EQ(ended.load(), kThreads * kTasks);
    expect_free(m);
}

// The holder lets go while a lock call is between its first look (taken) and parking its wait:
// the wait is granted on arrival. Its cancellation, before the grant's completion runs, finds
// the wait decided: the waiter gets the lock, once, and then lets it go.
TEST(AsyncMutexAlloc, AWaitGrantedOnArrivalIsNotCancelledAfterwards) {
    unsigned point = 1;
    for (; point < 100; ++point) {
        SCOPED_TRACE(::testing::Message() << "released at allocation " << point);
        AsyncMutex m;
        std::optional<AsyncMutex::Guard> holder(m.try_lock());
        asio::io_context ctx;
        asio::cancellation_signal cancel;
        Outcome out = Outcome::Pending;
        std::optional<AsyncMutex::Guard> held;
        asio::co_spawn(ctx, waiter_released_at(m, out, held, holder, point),
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        ctx.poll_one();  // the waiter runs until it waits
        const bool reached = !holder.has_value();
        cancel.emit(asio::cancellation_type::terminal);
        holder.reset();
        ctx.run();
        if (!reached) {
            EXPECT_EQ(out, Outcome::Aborted) << name(out);
            expect_free(m);
            break;
        }
        EXPECT_EQ(out, Outcome::Got) << name(out);
        held.reset();
        expect_free(m);
    }
    EXPECT_GT(point, 1u);
}

// Stopping the runtime is for good and process-wide: in a child process.
TEST(AsyncMutexAllocDeathTest, AfterTheRuntimeStoppedAWaitThatCannotBeToldKeepsItsPlace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(after_the_runtime_stopped()), ::testing::ExitedWithCode(0), "");
}

}  // namespace test_async_mutex_alloc
