// The operation table against the simulated hand: every row, for every firmware type, on the
// serial link (a fake RTU slave on a pseudo-terminal) and on the CAN FD link (the host's
// callables). What the hand sees must be the row's own plan, inside the firmware's register map;
// what the call returns must be the row's decoding of the hand's registers, or the gate's
// outcome; a failing hand must give the row's sentence.
#include <gtest/gtest.h>

#include <algorithm>

#include <concepts>
#include <span>
#include <tuple>
#include <type_traits>

#include "test_hand_support.hpp"
#include "test_rounds.hpp"
#include "zelto/api/ops.hpp"
#include "zelto/register_maps.hpp"

namespace test_op_table {

using namespace wvtest;
using namespace wv::zelto;
using FW = ZeltoFirmwareType;
namespace api = wv::zelto::api;

namespace {

constexpr uint8_t kSlave = 1;
// Every register the simulated hand holds reads as 1: a valid value of every enumeration the
// operations decode, a one-row action sequence and one-character texts.
constexpr uint16_t kHeld = 1;
constexpr std::pair<uint16_t, uint16_t> kAreas[] = {{900, 1200}, {2000, 2100}, {3000, 3030}, {4000, 4400}};

// Values the test can compare (a vector's == is declared for any element type).
template <class T>
constexpr bool comparable = std::equality_comparable<T>;
template <class T>
constexpr bool comparable<std::vector<T>> = comparable<T>;

const FW kFirmwares[] = {FW::V1Basic, FW::V1Touch, FW::V2Basic, FW::RS485Protobuf};

// An argument each row can take on every firmware.
template <class T>
T sample(FW fw) {
    if constexpr (std::is_same_v<T, FingerId>) return FingerId::Index;
    else if constexpr (std::is_same_v<T, bool>) return true;
    else if constexpr (std::is_same_v<T, uint8_t>) return 3;  // new id, sensor index, sensor bits
    else if constexpr (std::is_same_v<T, uint16_t>) return 7;
    else if constexpr (std::is_same_v<T, int16_t>) return -7;
    else if constexpr (std::is_same_v<T, std::vector<uint16_t>>) return {11, 12, 13, 14, 15, 16};
    else if constexpr (std::is_same_v<T, std::vector<int16_t>>) return {-1, 2, -3, 4, -5, 6};
    else if constexpr (std::is_same_v<T, std::string>) return "SN-0001";
    else if constexpr (std::is_same_v<T, LedInfo>) return LedInfo{LedColor::B, LedMode::Blink};
    else if constexpr (std::is_same_v<T, TurboConfig>) return TurboConfig{100, 500};
    else if constexpr (std::is_same_v<T, std::vector<std::vector<uint16_t>>>)
        return std::vector<std::vector<uint16_t>>(2, std::vector<uint16_t>(api::action_row_length(fw), 1));
    else if constexpr (wv::TableEnum<T>) return wv::enum_from<T>(wv::enum_desc<T>().members.back().value).value();
    else static_assert(!sizeof(T), "no sample for this parameter type");
}

// A request as the hand saw it, from a plan.
Req expected_request(const api::Plan& p) {
    switch (p.access) {
    case api::Access::ReadHoldingOne: return Req{3, p.address, {1}};
    case api::Access::ReadInputOne: return Req{4, p.address, {1}};
    case api::Access::ReadHolding:
    case api::Access::ReadInput: return Req{static_cast<uint8_t>(p.access), p.address, {p.count}};
    case api::Access::WriteSingle:
    case api::Access::WriteMultiple: return Req{static_cast<uint8_t>(p.access), p.address, p.values};
    }
    return {};
}

// The first register of a request is inside an area of the firmware's register map: at its first
// register or a finger's or level's offset from it.
bool in_register_map(FW fw, uint16_t address) {
    std::span<const wv::EnumMember> map = fw == FW::V2Basic ? std::span<const wv::EnumMember>(RegisterAddressV2_members_)
                                                            : std::span<const wv::EnumMember>(RegisterAddressV1_members_);
    for (const auto& m : map)
        if (m.value <= address && address < m.value + 6) return true;
    return false;
}

// The hand on one link, its requests (a serial retry of the same request shows once).
struct SerialSide {
    explicit SerialSide(FW fw) : hand(fw) {
        for (auto [first, end] : kAreas) {
            hand.slave.set_holding(kSlave, first, std::vector<uint16_t>(end - first, kHeld));
            hand.slave.set_input(kSlave, first, std::vector<uint16_t>(end - first, kHeld));
        }
    }
    std::vector<Req> seen() {
        std::vector<Req> out;
        for (auto& q : decode(hand.slave.requests()))
            if (out.empty() || !(out.back() == q)) out.push_back(std::move(q));
        return out;
    }
    wv::modbus::SharedModbusCtx ctx() { return hand.ctx; }
    std::chrono::microseconds most_late() { return hand.slave.most_late(); }
    Hand hand;
};

struct CanFdSide {
    explicit CanFdSide(FW fw) : hand(fw, [](uint8_t, uint16_t, uint16_t count) { return Regs(count, kHeld); }) {}
    std::vector<Req> seen() { return hand.requests(); }
    wv::modbus::SharedModbusCtx ctx() { return hand.ctx; }
    // The host's callables answer on the link's own thread: never late by themselves.
    std::chrono::microseconds most_late() { return {}; }
    CanFdHand hand;
};

// Whether a hard gate lets the operation through on `fw`; soft gates are read from the row.
bool hard_gate_passes(api::Gate g, FW fw) {
    const bool modbus = fw != FW::RS485Protobuf;
    const bool v1 = fw == FW::V1Basic || fw == FW::V1Touch;
    switch (g) {
    case api::Gate::Modbus:
    case api::Gate::ModbusSoftTouch: return modbus;
    case api::Gate::ModbusV1: return v1;
    case api::Gate::ModbusV2: return fw == FW::V2Basic;
    default: return true;
    }
}
bool soft_gate_passes(api::Gate g, FW fw) {
    switch (g) {
    case api::Gate::SoftV1: return fw == FW::V1Basic || fw == FW::V1Touch;
    case api::Gate::SoftV2: return fw == FW::V2Basic;
    case api::Gate::SoftTouch:
    case api::Gate::ModbusSoftTouch: return fw == FW::V1Touch;
    default: return true;
    }
}

template <class Side, class R, class... A>
void check_row(const api::Op<R, A...>& row, FW fw, Round& round) {
    Side side(fw);
    LateWatch watch{round, side};
    CaptureSink sink;
    std::tuple<A...> args{sample<A>(fw)...};
    auto result = std::apply([&](auto... xs) { return run_sync(row(side.ctx(), kSlave, std::move(xs)...)); }, args);
    // A write that wants no reply is done once sent: its request may still be on its way to the
    // fake, which has caught up once the line is quiet.
    (void)side.most_late();
    const auto seen = side.seen();

    if (!hard_gate_passes(row.gate, fw)) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is_fatal());
        EXPECT_TRUE(result.error().message.starts_with("assertion failed: Self::is_modbus")) << result.error().message;
        EXPECT_TRUE(seen.empty());
        return;
    }
    if (!soft_gate_passes(row.gate, fw)) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(sink.messages(wv::log::Level::Warn), std::vector<std::string>{row.soft_text});
        if constexpr (!std::is_void_v<R> && comparable<R>) {
            EXPECT_TRUE(*result == (row.neutral != nullptr ? row.neutral() : R{}));
        }
        return;
    }
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_FALSE(seen.empty());
    if (fw != FW::RS485Protobuf) {
        for (const auto& q : seen) EXPECT_TRUE(in_register_map(fw, q.addr)) << "register " << q.addr;
    }
    if (row.plan == nullptr) return;  // a body: its steps have tests of their own

    auto plan = std::apply([&](auto... xs) { return row.plan(fw, kSlave, std::move(xs)...); }, args);
    ASSERT_TRUE(plan);
    EXPECT_EQ(seen, std::vector<Req>{expected_request(*plan)});
    if constexpr (!std::is_void_v<R> && comparable<R>) {
        const std::vector<uint16_t> held(plan->count == 0 ? 1 : plan->count, kHeld);
        auto decoded = row.decode(held);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(*result == *decoded);
    }
}

template <class Side, class R, class Link, class... A>
void check_row(const api::Entry<R, Link, A...>&, FW, Round&) {}  // the stream and the update: own tests

// Each row in rounds: one whose fake answered too late is run again.
template <class Side, class Row>
void check_row_in_time(const Row& row, FW fw) {
    SCOPED_TRACE(std::string(row.name) + " on " + std::string(wv::enum_name(fw)));
    until_served_in_time(kRounds, [&](Round& round) { check_row<Side>(row, fw, round); });
}

template <class Side>
void walk_table() {
    for (FW fw : kFirmwares)
        std::apply([&](const auto&... row) { (check_row_in_time<Side>(row, fw), ...); }, api::kHandOps);
}

// A hand that answers every request with an exception: each row that reaches it fails with its
// sentence, logged once at Info.
template <class R, class... A>
void check_failure(const api::Op<R, A...>& row, FW fw) {
    if (!hard_gate_passes(row.gate, fw) || !soft_gate_passes(row.gate, fw)) return;
    SCOPED_TRACE(std::string(row.name) + " on " + std::string(wv::enum_name(fw)));
    SerialSide side(fw);
    side.hand.slave.always(Fault{Fault::Exception, 0, 2});
    CaptureSink sink;
    std::tuple<A...> args{sample<A>(fw)...};
    auto result = std::apply([&](auto... xs) { return run_sync(row(side.ctx(), kSlave, std::move(xs)...)); }, args);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().is_fatal());
    EXPECT_TRUE(result.error().message.starts_with(row.sentence)) << result.error().message;
    EXPECT_EQ(sink.messages(wv::log::Level::Info).back(), result.error().message);
}
template <class R, class Link, class... A>
void check_failure(const api::Entry<R, Link, A...>&, FW) {}

}  // namespace

TEST(OpTable, EveryRowOnTheSerialLink) { walk_table<SerialSide>(); }

TEST(OpTable, EveryRowOnTheCanFdLink) { walk_table<CanFdSide>(); }

TEST(OpTable, EveryRowFailsWithItsSentence) {
    for (FW fw : {FW::V1Touch, FW::V2Basic, FW::RS485Protobuf})
        std::apply([&](const auto&... row) { (check_failure(row, fw), ...); }, api::kHandOps);
}

}  // namespace test_op_table
