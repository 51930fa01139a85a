// The runtime's own waits when allocations fail: a sleep and a wait for a broadcast channel's next
// element, failing the waiting thread's allocation at a point (or every later one too), for every
// point until the wait no longer reaches it. A wait ends with its outcome or std::bad_alloc inside the
// waiting coroutine, never the end of the process or an exception out of the context's run; a
// waiter is never lost, and the channel serves the same receiver afterwards.
#include <gtest/gtest.h>

#include <chrono>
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
#include <asio/steady_timer.hpp>

#include "failing_alloc.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace test_waits_alloc {

using wvalloc::arm;
using wvalloc::at_allocation;
using wvalloc::disarm;
using wvalloc::every_later;
using wvalloc::run_name;
using wvalloc::sweep;
using wvalloc::sweep_runs;

namespace {

enum class End { Pending, Done, Aborted, OutOfMemory, Other };

const char* name(End e) {
    switch (e) {
        case End::Pending: return "pending";
        case End::Done: return "done";
        case End::Aborted: return "aborted";
        case End::OutOfMemory: return "out of memory";
        case End::Other: return "another outcome";
    }
    return "?";
}

// Runs `wait` (armed at `point` for `run` allocations as its first step) and notes how it ended.
template <class Wait>
asio::awaitable<void> noted(Wait wait, End& out, unsigned point, unsigned run) {
    if (point != 0) arm(point, run);
    try {
        out = co_await wait() ? End::Done : End::Other;
    } catch (const std::bad_alloc&) {
        out = End::OutOfMemory;
    } catch (const std::system_error& e) {
        out = e.code() == asio::error::operation_aborted ? End::Aborted : End::Other;
    }
    disarm();
}

asio::awaitable<bool> short_sleep() {
    co_await wv::runtime::sleep_for(std::chrono::milliseconds(1));
    co_return true;
}

asio::awaitable<bool> long_sleep() {
    co_await wv::runtime::sleep_for(std::chrono::seconds(30));
    co_return true;
}

}  // namespace

// A sleep whose timer cannot take its wait ends with std::bad_alloc in the sleeper; one that
// could take it ends in time.
TEST(WaitsAlloc, SleepEndsOrFailsInTheSleeper) {
    sweep_runs({1u, every_later}, [](unsigned point, unsigned run) {
        asio::io_context ctx;
        End out = End::Pending;
        asio::co_spawn(ctx, noted(short_sleep, out, point, run), asio::detached);
        ctx.run_for(std::chrono::seconds(20));
        const bool reached = disarm();
        EXPECT_TRUE(out == End::Done || out == End::OutOfMemory) << name(out);
        return reached;
    });
}

// A wait whose end comes on another thread than its waiter's (a port or a timer of a worker,
// awaited by a task that runs elsewhere) while that thread's allocations fail: handing the end
// over to the waiter may find no memory, and the end still reaches the waiter, never an
// exception out of that thread's run.
TEST(WaitsAlloc, AnEndOnAnotherThreadReachesTheWaiter) {
    sweep_runs({1u, every_later}, [](unsigned point, unsigned run) {
        asio::io_context waiter_ctx, io_ctx;
        asio::steady_timer timer(io_ctx, std::chrono::steady_clock::now());
        End out = End::Pending;
        auto wait = [&timer]() -> asio::awaitable<bool> {
            const auto end = co_await wv::runtime::await_end([&timer](auto wake) { timer.async_wait(std::move(wake)); });
            wv::runtime::throw_if_failed(end.ec);
            co_return true;
        };
        asio::co_spawn(waiter_ctx, noted(wait, out, 0, 1), asio::detached);
        waiter_ctx.poll();
        arm(point, run);
        bool escaped = false;
        try {
            io_ctx.poll();
        } catch (const std::exception&) {
            escaped = true;
        }
        const bool reached = disarm();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out == End::Pending && std::chrono::steady_clock::now() < until) {
            io_ctx.poll();
            waiter_ctx.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(escaped) << "an exception left the run of the wait's thread";
        EXPECT_TRUE(out == End::Done || out == End::OutOfMemory) << name(out);
        return reached;
    });
}

// A sleep cancelled while allocations fail ends at once, aborted or with std::bad_alloc.
TEST(WaitsAlloc, CancelledSleepEndsInTheSleeper) {
    sweep_runs({1u, every_later}, [](unsigned point, unsigned run) {
        asio::io_context ctx;
        asio::cancellation_signal cancel;
        End out = End::Pending;
        asio::co_spawn(ctx, noted(long_sleep, out, 0, 1), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        ctx.poll();
        arm(point, run);
        cancel.emit(asio::cancellation_type::terminal);
        ctx.poll();
        const bool reached = disarm();
        ctx.run_for(std::chrono::seconds(5));
        EXPECT_TRUE(out == End::Aborted || out == End::OutOfMemory) << name(out);
        return reached;
    });
}

namespace {
using Chan = wv::runtime::Broadcast<int>;

// The receiver's next element is `want`.
void expect_next(Chan::Receiver& rx, int want) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->index(), 0u);
    EXPECT_EQ(std::get<0>(*got), want);
}

enum class Wake { Send, Cancel, LastSenderGone };
}  // namespace

// A receiver waiting for the next element, woken by a send, a cancellation or the end of the
// channel while allocations fail (from its wait on): it ends with what woke it, std::bad_alloc, or
// (a wake that could not be queued) with the next send, and the channel still serves it.
TEST(WaitsAlloc, BroadcastWaitEndsInTheWaiter) {
    for (Wake wake : {Wake::Send, Wake::Cancel, Wake::LastSenderGone}) {
        // With every later allocation failing, the end of the channel leaves its wake to a
        // worker: the thread that dropped the last sender goes on.
        for (unsigned run : {1u, every_later}) {
            for (bool from_wait : {true, false}) {
                SCOPED_TRACE(::testing::Message() << "wake " << static_cast<int>(wake) << ", " << run_name(run)
                                                  << " from the " << (from_wait ? "wait" : "wake"));
                sweep([=](unsigned point) {
                    asio::io_context ctx;  // outlives the channel, whose parked waits post to it
                    auto [tx, rx] = Chan::make(4);
                    std::optional<Chan::Sender> sender(std::move(tx));
                    auto spare = sender->subscribe();  // sees every item, to check the channel after
                    // The ring at its full size, as in a channel that has run a while: under test
                    // is the wait, not the ring's first growth.
                    for (int i = 0; i < 4; ++i) sender->send(-1);
                    while (rx.try_recv()) {
                    }
                    while (spare.try_recv()) {
                    }
                    asio::cancellation_signal cancel;
                    End out = End::Pending;
                    auto recv = [&rx]() -> asio::awaitable<bool> {
                        auto next = co_await rx.recv();
                        co_return next.index() != 1;  // an item, or the end: never a lag here
                    };
                    asio::co_spawn(ctx, noted(recv, out, from_wait ? point : 0, run),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
                    ctx.poll();
                    if (!from_wait) arm(point, run);
                    switch (wake) {
                        case Wake::Send: sender->send(1); break;
                        case Wake::Cancel: cancel.emit(asio::cancellation_type::terminal); break;
                        case Wake::LastSenderGone: sender.reset(); break;
                    }
                    ctx.poll();
                    const bool reached = disarm();
                    if (out == End::Pending && sender) {
                        // Its wake could not be queued: the next send wakes it.
                        sender->send(2);
                        ctx.poll();
                    }
                    ctx.poll();
                    // An end's wake that could not be queued is queued by a worker once memory
                    // is back: it comes a little later, never not at all.
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while (out == End::Pending && !sender && std::chrono::steady_clock::now() < until) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        ctx.poll();
                    }
                    EXPECT_NE(out, End::Pending);
                    EXPECT_NE(out, End::Other);
                    if (wake == Wake::Send) {
                        EXPECT_NE(out, End::Aborted);
                        expect_next(spare, 1);
                    }
                    if (sender) {
                        // The channel serves both receivers afterwards.
                        sender->send(3);
                        auto again = rx.try_recv();
                        EXPECT_TRUE(again.has_value() && again->index() != 2u);
                    }
                    return reached;
                });
            }
        }
    }
}

namespace {
void drop_sender(void* arg) { static_cast<std::optional<Chan::Sender>*>(arg)->reset(); }
}  // namespace

// The last sender goes between a receiver's look (nothing due yet) and its wait: forced at each
// allocation of the receive in turn, on the receiver's thread. The wait finds the end and ends
// at once, rather than park where no send will wake it.
TEST(WaitsAlloc, BroadcastLastSenderGoneBetweenTheLookAndTheWait) {
    unsigned point = 1;
    for (; point < 100; ++point) {
        SCOPED_TRACE(::testing::Message() << "the sender goes at allocation " << point);
        asio::io_context ctx;
        auto [tx, rx] = Chan::make(4);
        std::optional<Chan::Sender> sender(std::move(tx));
        End out = End::Pending;
        auto recv = [&]() -> asio::awaitable<bool> {
            at_allocation(point, drop_sender, &sender);
            auto next = co_await rx.recv();
            at_allocation(0, nullptr, nullptr);
            co_return next.index() == 2;  // the end
        };
        asio::co_spawn(ctx, noted(recv, out, 0, 1), asio::detached);
        ctx.poll();
        const bool reached = !sender.has_value();
        if (!reached) {  // past the receive's allocations: it waits, and the end wakes it
            sender.reset();
            ctx.poll();
        }
        EXPECT_EQ(out, End::Done) << name(out);
        if (!reached) break;
    }
    EXPECT_GT(point, 2u);
}

}  // namespace test_waits_alloc
