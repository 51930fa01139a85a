// The serial layer's waits when allocations fail, on a raw pseudo-terminal whose master end the test
// holds: the port's write of what the driver did not take at once, the stream reader's reads, and a
// port read whose wait a new event loop watches, and one whose wait the port's worker keeps. The waiting thread's allocation at a point fails
// (or every later one too), for every point until the operation no longer reaches it. A write ends
// with its bytes out or std::bad_alloc in the writer, never the end of the process; the reader loses
// no byte to a read it could not set up and goes on reading; a read on a loop always ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "failing_alloc.hpp"
#include "runtime/loop_exec.hpp"
#include "runtime/loop_scheduler.hpp"
#include "serial/port_io.hpp"
#include "serial/serialport.hpp"
#include "serial/stream.hpp"
#include "test_pty.hpp"

namespace test_serial_alloc {

using namespace std::chrono_literals;
using wvalloc::arm;
using wvalloc::disarm;
using wvalloc::every_later;
using wvalloc::run_name;
using wvalloc::sweep_runs;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the master end on a thread of its own until `want` bytes came or it is told to stop.
// `got` is the drain's own until finish(); `count` tells other threads how much it holds.
struct Drain {
    Drain(int fd, size_t want)
        : thread([this, fd, want] {
              while (got.size() < want && !stop.load()) {
                  read_some(fd, got, 20);
                  count.store(got.size());
              }
          }) {}
    ~Drain() { finish(); }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<size_t> count{0};
    std::vector<uint8_t> got;
    std::thread thread;
};

enum class End { Pending, Done, OutOfMemory, Other };

// Awaits `op` armed at `point` (for it alone: the test's own code runs on this thread too) and
// notes how it ended, and whether it reached its point.
template <class T>
asio::awaitable<void> armed(asio::awaitable<T> op, End& out, bool& reached, unsigned point, unsigned run) {
    arm(point, run);
    try {
        co_await std::move(op);
        out = End::Done;
    } catch (const std::bad_alloc&) {
        out = End::OutOfMemory;
    } catch (const std::exception&) {
        out = End::Other;
    }
    reached = disarm();
}

// Takes what the reader feeds without allocating (room made beforehand).
class Collect final : public wv::serial::StreamParser {
public:
    Collect() { bytes.reserve(1 << 16); }
    void receive_data(std::span<const uint8_t> data, const std::string&) override {
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    std::vector<uint8_t> bytes;
};

// Runs the context until `done` holds or 10 s passed. A handler that throws is a failure: the
// runtime's threads log it and go on, and whatever waited for that handler waits for ever.
template <class Done>
void run_until(asio::io_context& ctx, Done done) {
    const auto end = Clock::now() + 10s;
    while (!done() && Clock::now() < end) {
        try {
            ctx.run_for(10ms);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a handler threw: " << e.what();
        }
    }
}

}  // namespace

namespace {
// The steps of a task, queued for the test's thread to run outside every io_context: Asio recycles
// an operation's memory only on a thread that runs one, so here each step of a write is allocated
// afresh, where it is set up, as on a thread whose recycled memory has been taken.
struct StepQueue {
    std::mutex m;
    std::deque<wv::runtime::Step> steps;
    asio::io_context* ctx;
    // Runs the queued steps until `done` holds or 10 s passed, as run_until does a context.
    template <class Done>
    void run_until(Done done) {
        const auto end = Clock::now() + 10s;
        while (!done() && Clock::now() < end)
            if (!run_queued()) std::this_thread::sleep_for(1ms);
    }
    // Runs what is queued now; a step that throws is a failure, as in run_until.
    bool run_queued() {
        bool ran = false;
        for (;;) {
            std::unique_lock lk(m);
            if (steps.empty()) return ran;
            auto step = std::move(steps.front());
            steps.pop_front();
            lk.unlock();
            ran = true;
            try {
                step();
            } catch (const std::exception& e) {
                (void)disarm();  // the report allocates
                ADD_FAILURE() << "a handler threw: " << e.what();
            }
        }
    }
};

class QueueExec {
public:
    explicit QueueExec(StepQueue* q) noexcept : q_(q) {}
    template <class F>
    void execute(F&& f) const {
        std::lock_guard lk(q_->m);
        q_->steps.emplace_back(std::forward<F>(f));
    }
    asio::execution_context& query(asio::execution::context_t) const noexcept { return *q_->ctx; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    QueueExec require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    friend bool operator==(const QueueExec& a, const QueueExec& b) noexcept { return a.q_ == b.q_; }

private:
    StepQueue* q_;
};
}  // namespace

// Where a write's steps run: on a context that this thread runs, where Asio recycles an operation's
// memory, or queued for this thread outside every context, where each step after the first is
// allocated afresh inside the completion of the one before.
enum class Steps { OnAContext, Queued };

// The rest of a write larger than the driver's buffer goes out whole, or ends with std::bad_alloc in
// the writer when one of its steps cannot be set up; it is never left waiting.
TEST(SerialAlloc, TheRestOfAWriteGoesOutOrFailsInTheWriter) {
    for (const Steps steps : {Steps::OnAContext, Steps::Queued}) {
        SCOPED_TRACE(steps == Steps::OnAContext ? "on a context" : "queued, each step allocated afresh");
        sweep_runs({1u, every_later}, [steps](unsigned point, unsigned run) {
            asio::io_context ctx;
            StepQueue queue;
            const bool queued = steps == Steps::Queued;
            // Queued steps still need a reactor: the port's, on a runtime worker.
            const auto on = queued ? wv::runtime::next_worker() : asio::any_io_executor(ctx.get_executor());
            queue.ctx = queued ? &wv::runtime::worker_of(on)->context() : &ctx;
            const auto ex = queued ? asio::any_io_executor(QueueExec(&queue)) : on;
            auto run_steps = [&](auto done) { queued ? queue.run_until(done) : run_until(ctx, done); };
            RawPty pty;
            auto port = wv::serial::SerialPort::open(pty.path, 115200, on).value();
            const auto bytes = pattern(256 * 1024);
            bool reached = false;
            {
                wv::serial::PortIo io(*port);
                auto rest = io.write(bytes);
                EXPECT_TRUE(rest.has_value()) << "the driver took everything at once";
                if (!rest) return false;
                Drain drain(pty.master, bytes.size());
                End out = End::Pending;
                asio::co_spawn(ex, armed(std::move(*rest), out, reached, point, run), asio::detached);
                run_steps([&] { return out != End::Pending; });
                if (out == End::Pending) (void)disarm();
                EXPECT_TRUE(out == End::Done || out == End::OutOfMemory) << static_cast<int>(out);
                if (out == End::Done) {
                    run_steps([&] { return drain.count.load() >= bytes.size(); });
                    drain.finish();
                    EXPECT_EQ(drain.got, bytes);
                }
            }
            (void)port->close();
            if (queued) {
                // What the port's worker still hands to the queue (a wait ended by the close) comes
                // before the queue goes.
                std::promise<void> settled;
                asio::post(on, [&settled] { settled.set_value(); });
                settled.get_future().wait();
                queue.run_queued();
            }
            return reached;
        });
    }
}

// The reader, failing an allocation while bytes arrive: with one failure, or with memory out for
// a while (a run of failures, its own pause's included: it then waits for memory on its thread),
// it goes on and hands the parser every byte, in order, until the end of the stream. It never ends
// for want of memory, nor ends the process. (Every later allocation failing is no case here: this
// thread is the one that would give memory back.)
TEST(SerialAlloc, TheReaderGoesOnAfterAFailedAllocation) {
    sweep_runs({1u, 20u}, [](unsigned point, unsigned run) {
        asio::io_context ctx;
        RawPty pty;
        auto fd = wv::serial::open_raw_fd(pty.path, 115200);
        EXPECT_TRUE(fd.has_value());
        if (!fd) return false;
        auto reader = std::make_shared<wv::serial::SerialHalf>(asio::posix::stream_descriptor(ctx, *fd));
        auto parser = std::make_shared<Collect>();
        // Made before arming: the test's own allocations on this thread would count too.
        const auto sent = pattern(300);
        const size_t chunk = 100;
        End out = End::Pending;
        bool reached = false;
        // The reader's task is made by its starter, before arming.
        auto listening = wv::serial::listen_serial_stream(reader, parser, "pty");
        asio::co_spawn(ctx, armed(std::move(listening), out, reached, point, run), asio::detached);
        for (size_t at = 0; at < sent.size() && out == End::Pending; at += chunk) {
            EXPECT_EQ(::write(pty.master, sent.data() + at, chunk), ssize_t(chunk));
            run_until(ctx, [&] { return parser->bytes.size() >= at + chunk || out != End::Pending; });
        }
        pty.close();
        run_until(ctx, [&] { return out != End::Pending; });
        if (out == End::Pending) (void)disarm();
        EXPECT_EQ(out, End::Done) << static_cast<int>(out);
        EXPECT_EQ(parser->bytes, sent);
        return reached;
    });
}

namespace {
// An event loop's side driven by the test's thread: it watches what it is asked to; the test polls
// the watched port and calls the scheduler back where a loop would.
struct PolledSelector final : wv::runtime::LoopSelector {
    void wake() noexcept override { woken = true; }
    bool watch(int fd) override {
        watched = fd;
        return true;
    }
    void unwatch(int fd) override {
        if (watched == fd) watched = -1;
    }
    std::atomic<bool> woken{false};
    int watched = -1;  // the loop's thread only
};

// A read on the loop's task, armed from its first step, which the loop's thread runs in place;
// `out` is read by the loop's thread while another may resume the read.
asio::awaitable<void> read_on_loop(wv::serial::PortIo& io, std::span<uint8_t> buf, wv::serial::ReadEnd& end,
                                   std::atomic<End>& out, unsigned point, unsigned run) {
    arm(point, run);
    auto ex = co_await asio::this_coro::executor;
    try {
        auto reading = io.read_some(ex, buf);
        end = co_await std::move(reading);
    } catch (const std::bad_alloc&) {
        end.ec = wv::runtime::no_memory();
    }
    out = !end.ec ? End::Done : end.ec == wv::runtime::no_memory() ? End::OutOfMemory : End::Other;
    (void)disarm();  // on whichever thread resumed it; the loop's thread disarms too
}

// One read on a new loop whose thread is this one, armed at `point`; whether it reached it.
bool read_on_new_loop(unsigned point, unsigned run) {
    static std::atomic<uint64_t> next_task{1u << 20};
    RawPty pty;
    const auto on = wv::runtime::next_worker();
    auto port = wv::serial::SerialPort::open(pty.path, 115200, on).value();
    auto selector = std::make_shared<PolledSelector>();
    auto loop = std::make_shared<wv::runtime::LoopScheduler>(selector);
    const uint64_t id = next_task++;
    const auto handle = wv::runtime::TaskHandle::prepare(wv::runtime::task_executor(on, id, loop));
    bool reached = false;
    std::atomic<End> out{End::Pending};
    {
        wv::serial::PortIo io(*port);
        uint8_t buf[8] = {};
        wv::serial::ReadEnd end;
        wv::runtime::start_task(read_on_loop(io, buf, end, out, point, run), handle, id, loop.get(), on);
        const uint8_t sent = 0x5a;
        EXPECT_EQ(::write(pty.master, &sent, 1), 1);
        const int fd = port->native_handle();
        // The loop's turns, until the read ends or 10 s passed (no allocation of the test's own).
        const auto until = Clock::now() + 10s;
        while (out.load() == End::Pending && Clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (selector->watched == fd && ::poll(&p, 1, 10) > 0) {
                loop->port_ready(fd);
            } else if (selector->watched != fd) {
                std::this_thread::sleep_for(1ms);
            }
            if (selector->woken.exchange(false)) loop->run_ready();
        }
        reached = disarm();
        EXPECT_NE(out.load(), End::Pending) << "the read was never resolved";
        EXPECT_TRUE(out.load() != End::Other) << end.ec.message();
        if (out.load() == End::Done) {
            EXPECT_EQ(end.n, 1u);
            EXPECT_EQ(buf[0], sent);
        }
        // The task's end (on whichever thread resumed it) before its port goes.
        const auto finish = Clock::now() + 5s;
        while (out.load() != End::Pending && !handle.finished() && Clock::now() < finish) {
            if (selector->woken.exchange(false)) loop->run_ready();
            std::this_thread::sleep_for(1ms);
        }
        loop->close();
    }
    (void)port->close();
    return reached;
}
}  // namespace

// A hand call's first read on a new event loop, whose scheduler has never held a wait: the loop's
// thread fails an allocation while it sets the wait up or hands its end back to the task. The read
// ends, with the byte that came or with "no memory", never left unresolved.
TEST(SerialAlloc, AReadOnANewLoopEndsWithItsByteOrOutOfMemory) {
    sweep_runs({1u, every_later}, [](unsigned point, unsigned run) {
        bool reached = false;
        // A new thread each time: nothing of the loop's thread is cached yet (a first call).
        std::thread([&reached, run, point] {
            SCOPED_TRACE(::testing::Message() << "point " << point << ", " << run_name(run));  // this thread's
            reached = read_on_new_loop(point, run);
        }).join();
        return reached;
    });
}

// A port read that its port's worker waits for (no loop watches it), awaited by a task that runs
// elsewhere: the worker's thread fails an allocation as the port turns readable and the read's end
// goes back to the task. The read ends in the task, with the byte or with "no memory", and nothing
// leaves the worker's run.
TEST(SerialAlloc, AReadEndedOnThePortsWorkerReachesItsTask) {
    sweep_runs({1u, every_later}, [](unsigned point, unsigned run) {
        asio::io_context port_ctx, task_ctx;
        RawPty pty;
        auto port = wv::serial::SerialPort::open(pty.path, 115200, port_ctx.get_executor()).value();
        bool reached = false;
        {
            wv::serial::PortIo io(*port);
            uint8_t buf[8] = {};
            wv::serial::ReadEnd end;
            End out = End::Pending;
            auto read = [&]() -> asio::awaitable<void> {
                try {
                    auto reading = io.read_some(co_await asio::this_coro::executor, buf);
                    end = co_await std::move(reading);
                } catch (const std::bad_alloc&) {
                    end.ec = wv::runtime::no_memory();
                }
                out = !end.ec ? End::Done : end.ec == wv::runtime::no_memory() ? End::OutOfMemory : End::Other;
            };
            asio::co_spawn(task_ctx, read(), asio::detached);
            task_ctx.poll();  // the read waits on the port's worker
            const uint8_t sent = 0x5a;
            EXPECT_EQ(::write(pty.master, &sent, 1), 1);
            bool escaped = false;
            arm(point, run);
            try {
                port_ctx.run_for(50ms);
            } catch (const std::exception&) {
                escaped = true;
            }
            reached = disarm();
            const auto until = Clock::now() + 5s;
            while (out == End::Pending && Clock::now() < until) {
                port_ctx.poll();
                task_ctx.poll();
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_FALSE(escaped) << "an exception left the run of the port's worker";
            EXPECT_TRUE(out == End::Done || out == End::OutOfMemory) << static_cast<int>(out) << " " << end.ec.message();
            if (out == End::Done) {
                EXPECT_EQ(buf[0], sent);
            }
        }
        (void)port->close();
        return reached;
    });
}

}  // namespace test_serial_alloc
