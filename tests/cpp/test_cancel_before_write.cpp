// A call cancelled while it waits for the bus sends nothing, even when the lock had already
// been decided for it; and the wait for a quiet line is not cut short by a cancellation meant
// for another operation. Both interleavings are forced on an io_context stepped by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "modbus/canfd_link.hpp"
#include "modbus/client_loop.hpp"
#include "modbus/serial_link.hpp"
#include "runtime/async_mutex.hpp"
#include "serial/serialport.hpp"
#include "test_modbus_support.hpp"
#include "test_rounds.hpp"

namespace test_cancel_before_write {

using namespace std::chrono_literals;
using wv::modbus::Request;
using wv::runtime::AsyncMutex;
using Words = wv::Result<std::vector<uint16_t>>;

namespace {

// Counts what reaches the host's CAN FD bus; no reply ever comes back.
class CountingHost : public wv::modbus::CanFdHooks {
public:
    wv::Status transmit(uint8_t, uint32_t, std::span<const uint8_t>) override {
        std::lock_guard lk(m);
        ++sent;
        return {};
    }
    wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t) override {
        return wv::op_error("TimeoutError: no frame");
    }
    size_t transmitted() {
        std::lock_guard lk(m);
        return sent;
    }
    std::mutex m;
    size_t sent = 0;
};

// A hand call as the operations run one: take the bus, then the client loop's exchange.
// `asio_checks` false: the caller turns off Asio's check at its next co_await and handles
// cancellation itself, which it may do; the exchange must not depend on it either way.
asio::awaitable<void> call_under_lock(AsyncMutex* bus, wv::modbus::ClientLoop* loop, wv::modbus::Link* link,
                                      bool asio_checks, Words* out) {
    if (!asio_checks) co_await asio::this_coro::throw_if_cancelled(false);
    auto guard = co_await bus->lock();
    auto call = loop->run(link, 1, Request::read_holding(0, 1), "");
    *out = co_await std::move(call);
}

// The fake hand holding `word` in register 0 of slave 1, and a serial link to it on a context
// the test steps; the round is left out when the fake answered late.
struct SerialHand {
    SerialHand(wvtest::Round& round, uint16_t word) : watch{round, slave}, link(open_port()) {
        slave.set_holding(1, 0, {word});
    }
    std::unique_ptr<wv::serial::SerialPort> open_port() {
        auto opened = wv::serial::SerialPort::open(slave.slave_path(), 115200, io.get_executor());
        if (!opened) throw std::runtime_error("open: " + opened.error().message);
        port = opened->get();
        return std::move(*opened);
    }
    wvtest::FakeSlave slave;
    wvtest::LateWatch<wvtest::FakeSlave> watch;
    asio::io_context io;
    wv::serial::SerialPort* port = nullptr;
    wv::modbus::SerialLink link;
};

using Ended = wvtest::Ended<>;
using wvtest::spawn_noted;

// The holder lets go, the lock is decided for the waiter (its grant step queued, not run), the
// waiter's cancellation is emitted, then the grant step runs. `sent` says how many requests
// reached the device so far.
template <class Sent>
void cancel_between_decision_and_grant(asio::io_context& io, wv::modbus::Link* link, bool asio_checks, Sent sent) {
    AsyncMutex bus;
    wv::modbus::ClientLoop loop;
    auto holder = bus.try_lock();
    ASSERT_TRUE(holder.owns_lock());

    asio::cancellation_signal sig;
    Ended end;
    Words got;
    spawn_noted(io, call_under_lock(&bus, &loop, link, asio_checks, &got), &sig, &end);
    io.poll();
    ASSERT_EQ(bus.waiters(), 1u);

    holder.release();  // decided for the waiter: its grant step is posted
    ASSERT_EQ(bus.waiters(), 0u);
    sig.emit(asio::cancellation_type::terminal);  // too late for the lock's own cancel handler
    io.restart();
    io.run_for(3s);

    ASSERT_TRUE(end.done);
    EXPECT_TRUE(wvtest::aborted(end.error)) << "the cancelled call must end as cancelled";
    std::this_thread::sleep_for(100ms);  // give a request that went out time to arrive
    EXPECT_EQ(sent(), 0u) << "a call cancelled before its request was written sent it";
    EXPECT_FALSE(bus.locked()) << "the bus must be released";
    // The line was left as it was: the next call goes out at once and is answered.
    EXPECT_FALSE(loop.unsettled_until().has_value());

    Ended next;
    Words after;
    spawn_noted(io, call_under_lock(&bus, &loop, link, true, &after), nullptr, &next);
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(next.done);
    EXPECT_FALSE(next.error);
    EXPECT_GE(sent(), 1u) << "the next call must proceed";
}

}  // namespace

// Whether or not the caller has Asio throw on its next co_await, the request of a call whose
// cancellation came between the lock's decision and its grant is never written.
TEST(CancelBeforeWrite, SerialCallCancelledAfterTheLockWasDecidedSendsNothing) {
    for (bool asio_checks : {true, false}) {
        SCOPED_TRACE(asio_checks ? "caller with Asio's check" : "caller without Asio's check");
        // The next call must be answered: a round whose fake answered too late runs again.
        wvtest::until_served_in_time(wvtest::kRounds, [&](wvtest::Round& round) {
            SerialHand hand(round, 42);
            cancel_between_decision_and_grant(hand.io, &hand.link, asio_checks,
                                              [&] { return hand.slave.requests().size(); });
        });
    }
}

TEST(CancelBeforeWrite, CanFdCallCancelledAfterTheLockWasDecidedSendsNothing) {
    for (bool asio_checks : {true, false}) {
        SCOPED_TRACE(asio_checks ? "caller with Asio's check" : "caller without Asio's check");
        CountingHost host;
        asio::io_context io;
        // The deadline's timer on the runtime's own context, as in the module: the pool thread
        // that ran the callables may drop the last hold on the exchange after this test's
        // context is gone.
        wv::modbus::CanFdLink link(&host, {}, 200ms);
        cancel_between_decision_and_grant(io, &link, asio_checks, [&] { return host.transmitted(); });
    }
}

// The wait for a quiet line after an abandoned exchange reads the port; a cancellation of the
// port's waits meant for another operation (a deadline's, a loop letting go of the port) ends
// that read as aborted. The wait must go on: the next request waits out the whole window and
// the quiet time after it.
TEST(CancelBeforeWrite, QuietWaitOutlastsAForeignCancellation) {
    // One request: a round whose fake answered too late (and was asked again) runs again.
    wvtest::until_served_in_time(wvtest::kRounds, [&](wvtest::Round& round) {
        SerialHand hand(round, 7);
        AsyncMutex bus;
        wv::modbus::ClientLoop loop;
        const auto window_end = std::chrono::steady_clock::now() + 300ms;
        loop.settle_first(window_end);

        Ended end;
        Words got;
        spawn_noted(hand.io, call_under_lock(&bus, &loop, &hand.link, true, &got), nullptr, &end);
        hand.io.poll();  // the call waits in the drain's read
        ASSERT_FALSE(end.done);
        ASSERT_TRUE(hand.slave.requests().empty());
        hand.port->cancel_worker_wait();  // what another operation's cancellation does to the port's waits
        hand.io.restart();
        hand.io.run_for(5s);

        ASSERT_TRUE(end.done);
        EXPECT_FALSE(end.error);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::vector<uint16_t>{7});
        const auto seen = hand.slave.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_GE(seen[0].at, window_end + hand.link.settle_time())
            << "request sent " << std::chrono::duration_cast<std::chrono::milliseconds>(window_end - seen[0].at).count()
            << " ms before the window ended";
    });
}

}  // namespace test_cancel_before_write
