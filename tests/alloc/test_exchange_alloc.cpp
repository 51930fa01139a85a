// One exchange on either link while the exchanging thread's allocations fail, at each point in
// turn (one failing, and every later one until it has ended): it brings the reply, or it ends for
// want of memory (std::bad_alloc, or a failure whose code says so, which the call turns into
// MemoryError), never with another failure, which would send the user to look at the wire or the
// hand. The next exchange on the same link brings the reply.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "failing_alloc.hpp"
#include "modbus/canfd_link.hpp"
#include "modbus/serial_link.hpp"
#include "serial/serialport.hpp"
#include "test_hand_support.hpp"
#include "test_modbus_support.hpp"

namespace test_exchange_alloc {

using namespace std::chrono_literals;
using wv::modbus::ExchangeResult;
using wv::modbus::Request;
using wvalloc::arm;
using wvalloc::disarm;
using wvalloc::every_later;
using wvalloc::sweep_runs;

namespace {

constexpr uint16_t kRegister = 1001, kValue = 0x1234;

// How an exchange ended, for the trace.
struct Outcome {
    bool done = false;
    bool out_of_memory = false;  // std::bad_alloc, or a failure whose code says so
    std::optional<ExchangeResult> result;
    std::string other;  // any other exception
};

// Runs one exchange on `io` (this thread), its allocations failing from `point` (0: none), until
// it ends or 20 s passed. Whether the point was reached goes to `reached`.
Outcome exchange(asio::io_context& io, wv::modbus::Link& link, unsigned point, unsigned run, bool& reached) {
    Outcome out;
    auto task = [&]() -> asio::awaitable<void> {
        if (point != 0) arm(point, run);
        try {
            auto r = co_await link.exchange(1, Request::read_holding(kRegister, 1), 500ms);
            reached = disarm();
            out.out_of_memory = r.kind == ExchangeResult::Kind::Failed && r.error.code == wv::Error::Code::OutOfMemory;
            out.result = std::move(r);
        } catch (const std::bad_alloc&) {
            reached = disarm();
            out.out_of_memory = true;
        } catch (const std::exception& e) {
            reached = disarm();
            out.other = e.what();
        }
        out.done = true;
    };
    asio::co_spawn(io, task(), [](std::exception_ptr) {});
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!out.done && std::chrono::steady_clock::now() < give_up) {
        io.restart();
        io.run_for(10ms);
    }
    if (!out.done) reached = disarm();
    return out;
}

// The reply frame carries the register's value.
bool answered(const Outcome& o) {
    if (!o.result || o.result->kind != ExchangeResult::Kind::Frame) return false;
    const auto& f = o.result->frame;
    return f.size() >= 5 && f[3] == (kValue >> 8) && f[4] == (kValue & 0xFF);
}

std::string describe(const Outcome& o) {
    if (!o.done) return "never ended";
    if (!o.other.empty()) return "threw " + o.other;
    if (!o.result) return o.out_of_memory ? "out of memory (thrown)" : "?";
    switch (o.result->kind) {
        case ExchangeResult::Kind::Frame: return "a frame";
        case ExchangeResult::Kind::Silent: return "silence";
        case ExchangeResult::Kind::Closed: return "closed";
        case ExchangeResult::Kind::Failed: return "failed: " + o.result->error.message;
    }
    return "?";
}

// The sweep of one link: every outcome the reply or want of memory, and the next one the reply.
template <class MakeLink>
void sweep_exchange(MakeLink make_link) {
    sweep_runs({1u, every_later}, [&](unsigned point, unsigned run) {
        asio::io_context io;
        auto link = make_link(io);
        bool reached = false;
        const Outcome first = exchange(io, *link, point, run, reached);
        EXPECT_TRUE(answered(first) || first.out_of_memory) << describe(first);
        bool unused = false;
        const Outcome next = exchange(io, *link, 0, 1, unused);
        EXPECT_TRUE(answered(next)) << "the next exchange: " << describe(next);
        return reached;
    });
}

}  // namespace

TEST(ExchangeAlloc, OnTheSerialLinkTheReplyOrWantOfMemory) {
    wvtest::FakeSlave slave;
    slave.set_holding(1, kRegister, {kValue});
    sweep_exchange([&](asio::io_context& io) {
        auto port = wv::serial::SerialPort::open(slave.slave_path(), 115200, io.get_executor());
        if (!port) throw std::runtime_error(port.error().message);
        return std::make_unique<wv::modbus::SerialLink>(std::move(*port));
    });
}

TEST(ExchangeAlloc, OnTheCanFdLinkTheReplyOrWantOfMemory) {
    wvtest::CanFdHand hand(wv::zelto::ZeltoFirmwareType::V2Basic,
                           [](uint8_t, uint16_t, uint16_t count) { return wvtest::Regs(count, kValue); });
    sweep_exchange([&](asio::io_context&) { return std::make_unique<wv::modbus::CanFdLink>(&hand); });
}

}  // namespace test_exchange_alloc
