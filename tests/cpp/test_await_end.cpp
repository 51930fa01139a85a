// await_end: an Asio operation awaited with its end as a value, set up where a failure to start
// ends only that wait.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"
#include "test_run_sync.hpp"

namespace test_await_end {

using namespace std::chrono_literals;
using wv::runtime::await_end;
using wv::runtime::Task;
using wv::runtime::WaitEnd;
using wvtest::run_sync;

namespace {

Task<WaitEnd> timer_end(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_return co_await await_end([&t](auto wake) { t.async_wait(std::move(wake)); });
}

Task<WaitEnd> read_end(int fd) {
    asio::posix::stream_descriptor d(co_await asio::this_coro::executor, ::dup(fd));
    std::array<unsigned char, 16> buf{};
    co_return co_await await_end([&](auto wake) { d.async_read_some(asio::buffer(buf), std::move(wake)); });
}

// An operation whose set-up throws `what`.
template <class E>
Task<WaitEnd> unstarted(E what) {
    co_return co_await await_end([&](auto) { throw what; });
}

// Waits for a timer of `other`; true when it ended well and this coroutine resumed on the
// thread it started on.
Task<bool> resumes_here_after(asio::io_context* other) {
    const auto me = std::this_thread::get_id();
    asio::steady_timer t(*other, 1ms);
    const WaitEnd end = co_await await_end([&t](auto wake) { t.async_wait(std::move(wake)); });
    co_return !end.ec && std::this_thread::get_id() == me;
}

}  // namespace

TEST(AwaitEnd, TheCompletionsArgumentsAreTheEnd) {
    const WaitEnd slept = run_sync(timer_end(1ms));
    EXPECT_FALSE(slept.ec);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    const WaitEnd read = run_sync(read_end(fds[0]));
    EXPECT_FALSE(read.ec);
    EXPECT_EQ(read.n, 3u);
    ::close(fds[1]);
    const WaitEnd at_eof = run_sync(read_end(fds[0]));
    EXPECT_EQ(at_eof.ec, asio::error::eof);
    ::close(fds[0]);
}

// Whatever stops the set-up, the wait ends at once, as a value, and throw_if_failed gives the
// waiting coroutine std::bad_alloc for it.
TEST(AwaitEnd, AnOperationThatCannotStartEndsAtOnceForWantOfMemory) {
    for (const WaitEnd& end : {run_sync(unstarted(std::bad_alloc())), run_sync(unstarted(std::runtime_error("no")))}) {
        EXPECT_EQ(end.ec, wv::runtime::no_memory());
        EXPECT_THROW(wv::runtime::throw_if_failed(end.ec), std::bad_alloc);
    }
    // An end of the caller's own choosing.
    auto own = []() -> Task<WaitEnd> {
        co_return co_await await_end([](auto) { throw std::bad_alloc(); }, WaitEnd{asio::error::interrupted, 7});
    };
    const WaitEnd e = run_sync(own());
    EXPECT_EQ(e.ec, asio::error::interrupted);
    EXPECT_EQ(e.n, 7u);
}

// The operation sees the waiting coroutine's cancellation slot: a cancelled wait ends at once,
// not when its timer would have.
TEST(AwaitEnd, CancellationReachesTheOperation) {
    const auto began = std::chrono::steady_clock::now();
    auto raced = []() -> Task<std::optional<WaitEnd>> { co_return co_await wvtest::with_deadline(timer_end(60s), 20ms); };
    EXPECT_EQ(run_sync(raced(), 5s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// An operation of another context completes there; the coroutine resumes on its own executor.
TEST(AwaitEnd, TheWaitResumesOnTheAwaitingExecutor) {
    asio::io_context other;
    auto work = asio::make_work_guard(other);
    std::thread runs_other([&] { other.run(); });
    EXPECT_TRUE(run_sync(resumes_here_after(&other)));
    work.reset();
    runs_other.join();
}

}  // namespace test_await_end
