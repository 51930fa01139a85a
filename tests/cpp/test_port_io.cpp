// Moving bytes through a serial port (serial/port_io.hpp), on the slave end of a raw
// pseudo-terminal whose master end the test holds: writes that fit and writes that do not, reads
// and how they end, a wait woken with nothing to read, and a cancellation asked between reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "serial/port_io.hpp"
#include "serial/serialport.hpp"
#include "test_pty.hpp"
#include "test_run_sync.hpp"

namespace test_port_io {

using namespace std::chrono_literals;
using wv::serial::PortIo;
using wv::serial::SerialPort;
using Clock = std::chrono::steady_clock;

namespace {

// A port on the slave end of a raw pseudo-terminal pair, served by a runtime worker; the test
// holds the master end.
struct PtyPort : RawPty {
    PtyPort() : port(SerialPort::open(path, 115200, wv::runtime::next_worker()).value()) { io.emplace(*port); }
    ~PtyPort() {
        if (later.joinable()) later.join();
        io.reset();
        (void)port->close();
    }
    void hang_up() { close(); }
    void send(const std::vector<uint8_t>& b) const { ASSERT_EQ(::write(master, b.data(), b.size()), ssize_t(b.size())); }
    void send_later(std::vector<uint8_t> b, Clock::duration after) {
        later = std::thread([this, b, after] {
            std::this_thread::sleep_for(after);
            send(b);
        });
    }
    // What the module wrote, until `n` bytes came or 5 s passed.
    std::vector<uint8_t> receive(size_t n) const {
        std::vector<uint8_t> got;
        const auto end = Clock::now() + 5s;
        read_master(master, n, got, [end] { return Clock::now() < end; });
        return got;
    }

    std::unique_ptr<SerialPort> port;
    std::optional<PortIo> io;
    std::thread later;
};

// Returns once the port's worker (one thread) has finished every handler it had begun: the one
// that ended a wait of a task on another context holds that context's executor until it returns,
// so the context must not end before.
void settle_worker(const PtyPort& p) {
    std::promise<void> ran;
    auto done = ran.get_future();
    asio::post(p.port->executor(), [&ran] { ran.set_value(); });
    done.wait();
}

// A thread of its own that runs tasks, which the test can keep busy.
struct TaskThread {
    TaskThread() : work(asio::make_work_guard(ctx)), thread([this] { ctx.run(); }) {}
    ~TaskThread() {
        work.reset();
        ctx.stop();
        thread.join();
    }
    asio::any_io_executor executor() { return ctx.get_executor(); }
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
};

// How one read ended.
struct ReadOutcome {
    std::vector<uint8_t> bytes;
    std::error_code ec;
    bool timed_out = false;
};

// One operation: `before` (on the task, after the operation began), then one read.
asio::awaitable<ReadOutcome> one_read(PortIo* io, Clock::duration deadline, std::function<void()> before,
                                      Clock::duration pause) {
    auto ex = co_await asio::this_coro::executor;
    io->begin(ex, Clock::now() + deadline);
    if (before) before();
    if (pause > Clock::duration::zero()) {
        // The task is between two reads of its operation for a while.
        asio::steady_timer t(ex, pause);
        co_await t.async_wait(asio::use_awaitable);
    }
    ReadOutcome out;
    std::vector<uint8_t> buf(64);
    try {
        auto got = io->read_some(ex, buf);
        const wv::serial::ReadEnd end = co_await std::move(got);
        out.ec = end.ec;
        buf.resize(end.n);
        if (!end.ec) out.bytes = buf;
    } catch (const std::system_error& e) {
        out.ec = e.code();
    }
    out.timed_out = io->end();
    co_return out;
}

}  // namespace

// A request that fits in the driver's buffer goes out at once, with nothing left to await; one
// larger than it goes out whole and in order, the rest through the port's worker.
TEST(PortIo, WritesWhatFitsAtOnceAndTheRestThroughTheWorker) {
    struct Case {
        size_t size;
        bool rest;
    };
    for (const Case c : {Case{8, false}, Case{256, false}, Case{256 * 1024, true}}) {
        SCOPED_TRACE(c.size);
        PtyPort p;
        const auto bytes = pattern(c.size);
        auto rest = p.io->write(bytes);
        EXPECT_EQ(rest.has_value(), c.rest);
        std::vector<uint8_t> got;
        std::thread reader([&] { got = p.receive(bytes.size()); });
        if (rest) {
            auto r = std::move(*rest);
            EXPECT_NO_THROW(wvtest::run_sync(std::move(r)));
        }
        reader.join();
        EXPECT_EQ(got, bytes);
    }
}

TEST(PortIo, AWriteOnAHungUpPortThrowsItsError) {
    PtyPort p;
    p.hang_up();
    try {
        (void)p.io->write(pattern(8));
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EIO, asio::error::get_system_category()));
    }
}

// How a read ends: with what has arrived (a read takes what is there, never more than asked),
// at the end of the stream, at its deadline, or at once when a cancellation was asked while the
// task was between two reads (the deadline passed then), even with input waiting.
TEST(PortIo, AReadEndsWithWhatArrivedOrWhyNot) {
    struct Case {
        const char* name;
        std::function<void(PtyPort&)> before;  // on the task, once the operation began
        Clock::duration deadline;
        Clock::duration pause;
        std::vector<uint8_t> bytes;
        std::error_code ec;
        bool timed_out;
    };
    const auto late = [](PtyPort& p) { p.send_later({1, 2, 3}, 30ms); };
    const std::vector<Case> cases = {
        {"arrives after the wait began", late, 5s, {}, {1, 2, 3}, {}, false},
        {"there before the wait", [](PtyPort& p) { p.send({9, 8}); }, 5s, {}, {9, 8}, {}, false},
        {"more than the buffer", [](PtyPort& p) { p.send(pattern(100)); }, 5s, {}, [] {
             auto v = pattern(100);
             v.resize(64);
             return v;
         }(), {}, false},
        {"end of the stream", [](PtyPort& p) { p.hang_up(); }, 5s, {}, {}, asio::error::eof, false},
        {"nothing by the deadline", nullptr, 40ms, {}, {}, asio::error::operation_aborted, true},
        {"deadline passed between two reads", [](PtyPort& p) { p.send({5}); }, 1ms, 60ms, {},
         asio::error::operation_aborted, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPort p;
        std::function<void()> before;
        if (c.before) before = [&p, f = c.before] { f(p); };
        const auto t0 = Clock::now();
        auto task = one_read(&*p.io, c.deadline, before, c.pause);
        const auto out = wvtest::run_sync(std::move(task));
        EXPECT_EQ(out.bytes, c.bytes);
        EXPECT_EQ(out.ec, c.ec) << out.ec.message();
        EXPECT_EQ(out.timed_out, c.timed_out);
        EXPECT_LT(Clock::now() - t0, 3s);
    }
}

// The port turned readable, but what arrived was taken (here by another descriptor of the same
// terminal) before the read ran: the read waits again, and ends with what comes next.
TEST(PortIo, AWaitWokenWithNothingToReadWaitsAgain) {
    PtyPort p;
    const int other = ::open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    TaskThread task;
    std::atomic<bool> waiting{false};
    std::function<void()> before = [&] { waiting = true; };
    auto read = one_read(&*p.io, 5s, before, {});
    std::promise<ReadOutcome> done;
    auto result = done.get_future();
    asio::co_spawn(task.executor(), std::move(read), [&done](std::exception_ptr e, ReadOutcome o) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(o));
    });
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the read's wait is set up on the port's worker
    // The task's thread is kept busy while the port turns readable and is drained.
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::post(task.executor(), [released] { released.wait(); });
    p.send({0x11});
    std::this_thread::sleep_for(100ms);  // the worker sees the port readable, hands the wait's end on
    uint8_t junk[8];
    EXPECT_EQ(::read(other, junk, sizeof junk), 1);
    release.set_value();
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "the read ended with nothing to read";
    p.send({0x22, 0x33});
    ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
    const auto out = result.get();
    EXPECT_EQ(out.ec, std::error_code()) << out.ec.message();
    EXPECT_EQ(out.bytes, (std::vector<uint8_t>{0x22, 0x33}));
    EXPECT_FALSE(out.timed_out);
    ::close(other);
    settle_worker(p);  // before `task` ends its context
}

}  // namespace test_port_io
