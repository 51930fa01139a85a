// A request held up on its way out (the writing thread pre-empted, a slow driver, a slow transmit
// callable) shortens neither its reply wait nor the window the next request waits out: both run
// from the moment the request has gone out. The hand answers the held call late, but inside what
// it promised counted from then; the next call must never take that reply.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "modbus/canfd_link.hpp"
#include "modbus/client_loop.hpp"
#include "modbus/serial_link.hpp"
#include "serial/port_io.hpp"
#include "serial/serialport.hpp"
#include "test_held_write.hpp"
#include "test_modbus_support.hpp"
#include "test_rounds.hpp"

namespace test_answer_window {

using namespace std::chrono_literals;
using wv::modbus::Request;
using Regs = std::vector<uint16_t>;

namespace {

const std::chrono::milliseconds kHolds[] = {0ms, 5ms, 10ms, 20ms, 30ms};
// How far inside its promise the held call's reply comes.
constexpr auto kMargin = 10ms;
// A reply later than this inside its promise was the fake's miss: the link needs a moment to take it.
constexpr auto kFakeSlack = kMargin / 2;
using Clock = std::chrono::steady_clock;
// The replies here come a margin inside their windows, which a loaded machine misses more often.
constexpr int kRounds = 2 * wvtest::kRounds;

using wvtest::held_write;
using wvtest::HeldWrite;
using wvtest::take_writes;

template <class D>
int whole_ms(D d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Serial: call A's request is held up in the write; the hand answers it the quiet time less a
// margin after A's window, counted from when A's request reached it. A is cancelled once its
// request is out; B, queued behind it, reads another register of the same reply shape, and its
// own reply comes late in its window too: a stray reply on the line before it is what B reads.
TEST(AnswerWindow, SerialHeldWriteLeavesTheLateReplyToNoOtherCall) {
    for (const auto hold : kHolds) {
        SCOPED_TRACE(testing::Message() << "write held up " << hold.count() << " ms");
        wvtest::until_served_in_time(kRounds, [&](wvtest::Round& round) {
            wvtest::FakeSlave slave;
            slave.set_holding(1, 1001, {111});
            slave.set_holding(1, 1002, {222});
            const auto ex = wv::runtime::next_worker();
            auto port = wv::serial::SerialPort::open(slave.slave_path(), 115200, ex);
            ASSERT_TRUE(port) << port.error().message;
            wv::modbus::SerialLink link(std::move(*port), &held_write);
            wv::modbus::ClientLoop loop;
            const Request a = Request::read_holding(1001, 1), b = Request::read_holding(1002, 1);
            const auto window = link.attempt_deadline(a), quiet = link.settle_time();
            slave.script({{wvtest::Fault::Late, whole_ms(window + quiet - kMargin)},
                          {wvtest::Fault::Late, whole_ms(window - 2 * kMargin)}});
            take_writes();
            // Before the round ends: were both replies written in time, counted from the writes?
            struct Judge {
                wvtest::FakeSlave& slave;
                wvtest::Round& round;
                Clock::duration a_due, b_due;
                ~Judge() {
                    const auto writes = take_writes();
                    for (int i = 0; i < 400 && slave.late_writes().size() < std::min<size_t>(writes.size(), 2); ++i)
                        std::this_thread::sleep_for(5ms);
                    auto replies = slave.late_writes();
                    std::sort(replies.begin(), replies.end());
                    const Clock::duration due[] = {a_due, b_due};
                    for (size_t i = 0; i < 2 && i < writes.size(); ++i) {
                        const auto late = i < replies.size() ? replies[i].second - (writes[i].second + due[i])
                                                             : Clock::now() - (writes[i].second + due[i]);
                        round.fake_late(std::chrono::duration_cast<std::chrono::microseconds>(late), 0us);
                    }
                    // The replies come a margin inside their windows: a worker that lost more than
                    // the slack within one window may have missed one written in time.
                    round.budget = kFakeSlack;
                }
            } judge{slave, round, window + quiet - kFakeSlack, window - kFakeSlack};

            std::promise<std::exception_ptr> a_ended;
            asio::cancellation_signal cancel_a;
            {
                HeldWrite held(hold);
                asio::co_spawn(ex, loop.run(&link, 1, a, ""),
                               asio::bind_cancellation_slot(cancel_a.slot(), [&](std::exception_ptr e, wv::Result<Regs>) {
                                   a_ended.set_value(e);
                               }));
                for (int i = 0; i < 400 && slave.requests().empty(); ++i) std::this_thread::sleep_for(1ms);
                ASSERT_EQ(slave.requests().size(), 1u) << "A's request never arrived";
            }
            asio::post(ex, [&] { cancel_a.emit(asio::cancellation_type::terminal); });
            auto ended = a_ended.get_future();
            ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
            EXPECT_TRUE(ended.get()) << "A ended without its cancellation";

            auto got = wvtest::run_sync(loop.run(&link, 1, b, ""));
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, Regs{222}) << "B took A's late reply";
            EXPECT_EQ(slave.requests().size(), 2u);
            // B went out only after A's window and the quiet time, counted from A's write.
            const auto writes = wvtest::writes_so_far();
            ASSERT_GE(writes.size(), 2u);
            EXPECT_GE(writes[1].first - writes[0].second, window + quiet);
        });
    }
}

namespace {

// The host's side of a CAN FD bus with one hand on it: the first transmit is held up for a set
// time before it sends; each request is answered a set time after its transmit returned, and the
// receive callable waits for the next reply of the bus in order of sending.
class SlowBus : public wv::modbus::CanFdHooks {
public:
    SlowBus(std::chrono::milliseconds hold, std::chrono::microseconds first_after)
        : hold_(hold), first_after_(first_after) {}
    std::map<uint16_t, uint16_t> registers;

    wv::Status transmit(uint8_t, uint32_t, std::span<const uint8_t> frame) override {
        if (transmits_++ == 0) std::this_thread::sleep_for(hold_);
        const uint16_t address = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
        const uint16_t value = registers.at(address);
        std::vector<uint8_t> reply{frame[0], frame[1], 2, static_cast<uint8_t>(value >> 8),
                                   static_cast<uint8_t>(value & 0xFF)};
        const uint16_t crc = wv::utils::crc16_modbus(reply);
        reply.push_back(static_cast<uint8_t>(crc >> 8));
        reply.push_back(static_cast<uint8_t>(crc & 0xFF));
        const auto due = std::chrono::steady_clock::now() + (transmits_ == 1 ? first_after_ : 0us);
        std::lock_guard lk(m_);
        queue_.push_back({due, std::move(reply)});
        transmitted_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
        return {};
    }
    wv::Result<std::pair<uint32_t, std::vector<uint8_t>>> receive(uint8_t slave) override {
        std::unique_lock lk(m_);
        if (!cv_.wait_for(lk, 2s, [&] { return !queue_.empty(); })) return wv::op_error("TimeoutError: no frame");
        auto [due, reply] = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        std::this_thread::sleep_until(due);
        lk.lock();
        handed_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
        return std::pair{(static_cast<uint32_t>(slave) << 16) | 0x100u | static_cast<uint32_t>(reply.size()),
                         std::move(reply)};
    }
    // How far past `wait` after its transmit returned the latest reply was handed back (negative:
    // that far inside), once every reply sent has been.
    std::chrono::microseconds latest_past(std::chrono::microseconds wait) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, 2s, [&] { return handed_.size() >= transmitted_.size(); });
        auto late = std::chrono::steady_clock::duration::min();
        for (size_t i = 0; i < transmitted_.size(); ++i) {
            const auto handed = i < handed_.size() ? handed_[i] : std::chrono::steady_clock::now();
            late = std::max(late, handed - (transmitted_[i] + wait));
        }
        return std::chrono::duration_cast<std::chrono::microseconds>(late);
    }

private:
    std::chrono::milliseconds hold_;
    std::chrono::microseconds first_after_;
    std::atomic<int> transmits_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> queue_;
    std::vector<std::chrono::steady_clock::time_point> transmitted_, handed_;
};

}  // namespace

// CAN FD: the transmit callable itself is the slow one. The reply comes a margin inside the
// link's reply wait counted from when the transmit returned: it answers the held call, and the
// next call gets its own.
TEST(AnswerWindow, CanFdSlowTransmitKeepsItsWholeReplyWait) {
    constexpr auto kWait = 100ms;
    for (const auto hold : kHolds) {
        SCOPED_TRACE(testing::Message() << "transmit held up " << hold.count() << " ms");
        wvtest::until_served_in_time(kRounds, [&](wvtest::Round& round) {
            SlowBus bus(hold, kWait - kMargin);
            bus.registers = {{1001, 111}, {1002, 222}};
            wv::modbus::CanFdLink link(&bus, {}, kWait);
            wv::modbus::ClientLoop loop;
            auto first = wvtest::run_sync(loop.run(&link, 1, Request::read_holding(1001, 1), ""));
            auto second = wvtest::run_sync(loop.run(&link, 1, Request::read_holding(1002, 1), ""));
            // A reply handed back within a moment of the wait's end was the fake's miss.
            round.fake_late(bus.latest_past(kWait - kFakeSlack), 0us);
            round.budget = kFakeSlack;  // as above: the reply comes a margin inside the wait
            ASSERT_TRUE(first) << first.error().message;
            EXPECT_EQ(*first, Regs{111});
            ASSERT_TRUE(second) << second.error().message;
            EXPECT_EQ(*second, Regs{222}) << "the next call took the held call's reply";
        });
    }
}

}  // namespace test_answer_window
