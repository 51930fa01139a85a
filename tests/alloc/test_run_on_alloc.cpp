// A task run on a worker for an awaiting caller (run_on): while the caller's thread fails its
// allocations, the start throws std::bad_alloc to the caller or the task runs and its result
// reaches the caller; while the task's worker fails them, the task's end still reaches the caller.
// Never the end of the process, nor a caller left waiting for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "failing_alloc.hpp"
#include "runtime/runtime.hpp"

namespace {
using namespace std::chrono_literals;
using wvalloc::arm;
using wvalloc::disarm;
using wvalloc::every_later;

enum Outcome { kWaiting, kAnswered, kMemoryError, kWrong };

struct Armed {
    unsigned point = 0, run = 0;
};

// The task: armed on its own thread (its worker) when asked to, then a wait, then its answer.
asio::awaitable<int> answer(Armed on_worker, std::atomic<bool>& ran) {
    if (on_worker.point != 0) arm(on_worker.point, on_worker.run);
    ran = true;
    co_await wv::runtime::sleep_for(1ms);
    co_return 42;
}

asio::awaitable<void> caller(Armed here, Armed on_worker, wv::runtime::Executor worker, std::atomic<int>& outcome,
                             std::atomic<bool>& ran) {
    if (here.point != 0) arm(here.point, here.run);
    try {
        const int v = co_await wv::runtime::run_on(answer(on_worker, ran), worker);
        outcome = v == 42 ? kAnswered : kWrong;
    } catch (const std::bad_alloc&) {
        outcome = kMemoryError;
    }
}

TEST(RunOnAlloc, ResultOrMemoryErrorReachesTheCaller) {
    (void)wv::runtime::io();
    const auto worker = wv::runtime::next_worker();
    for (const bool on_worker : {false, true}) {
        SCOPED_TRACE(on_worker ? "the task's worker failing" : "the caller's thread failing");
        wvalloc::sweep_runs({1u, every_later}, [&](unsigned point, unsigned run) {
            asio::io_context ctx;
            std::atomic<int> outcome{kWaiting};
            std::atomic<bool> ran{false};
            const Armed armed{point, run};
            bool escaped = false;
            (void)wv::runtime::spawn(caller(on_worker ? Armed{} : armed, on_worker ? armed : Armed{}, worker, outcome, ran),
                                     ctx.get_executor());
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (outcome == kWaiting && std::chrono::steady_clock::now() < until) {
                try {
                    ctx.restart();
                    ctx.poll();
                } catch (const std::exception&) {
                    escaped = true;
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
            bool reached = disarm();
            if (on_worker) {
                // The worker's own disarm, run there; whether its allocations reached the point.
                std::atomic<int> worker_reached{-1};
                asio::post(worker, [&worker_reached] { worker_reached = disarm() ? 1 : 0; });
                while (worker_reached < 0) std::this_thread::sleep_for(1ms);
                reached = worker_reached == 1;
            }
            EXPECT_FALSE(escaped) << "an exception left the caller's context";
            EXPECT_NE(outcome, kWaiting) << "the caller was left waiting";
            EXPECT_NE(outcome, kWrong);
            EXPECT_TRUE(outcome != kAnswered || ran) << "answered by a task that never ran";
            ctx.restart();
            ctx.run();  // what the caller's end left queued
            return reached;
        });
    }
}
}  // namespace
