/*
 * Tests how action sequences are encoded and carried over Modbus registers. Pure helpers build
 * command words, decode a register row by firmware type and check rows before sending. The
 * transfer, get and run operations run against a fake hand through run_sync, and the tests compare
 * the exact requests the hand saw, each decoded as function code, address and values.
 */
#include <gtest/gtest.h>

#include <vector>

#include "test_hand_support.hpp"
#include "zelto/api/action_sequence.hpp"
#include "zelto/config.hpp"

namespace test_action_sequence {

using namespace wvtest;
using namespace wv::zelto;
using namespace wv::zelto::api;
using wv::log::Level;

namespace {

// A 27-word V2 row, in the order the decode test reads it back: index, duration, mode, then six
// positions, six durations, six speeds and six currents (3 + 4·6 = 27).
Regs v2_row_example() {
    return {3, 1500, 2, 10, 20, 30, 40, 50, 60, 100, 100, 100, 100, 100, 100, 65535, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 5};
}

}  // namespace

// In the expected words the high byte changes with the command and the low byte with the sequence.
// ReadStart and ReadFinish of the fist are 770 = 3·256+2 and 1026 = 4·256+2, and both keep the low
// byte 2.
TEST(ActionSequenceEncoding, CommandWords) {
    EXPECT_EQ(action_cmd_word(ActionCmd::ReadStart, ActionSequenceId::DefaultGestureFist), 770);
    EXPECT_EQ(action_cmd_word(ActionCmd::ReadFinish, ActionSequenceId::DefaultGestureFist), 1026);
    EXPECT_EQ(action_cmd_word(ActionCmd::Run, ActionSequenceId::CustomGesture1), 1546);
    EXPECT_EQ(action_cmd_word(ActionCmd::SetStart, ActionSequenceId::CustomGesture22), 263);
    EXPECT_EQ(action_cmd_word(ActionCmd::SetFinish, ActionSequenceId::CustomGesture22), 519);
}

TEST(ActionSequenceEncoding, DecodeRowPerFirmware) {
    auto v2 = decode_action_row(v2_row_example(), ZeltoFirmwareType::V2Basic);
    ASSERT_TRUE(v2.has_value());
    EXPECT_EQ(v2->index, 3);
    EXPECT_EQ(v2->duration, 1500);
    EXPECT_EQ(v2->mode, 2);
    EXPECT_EQ(v2->positions, (Regs{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(v2->durations, Regs(6, 100));
    // Speeds and currents come back as signed 16-bit values, so the register value 65535 reads as
    // -1.
    EXPECT_EQ(v2->speeds, (std::vector<int16_t>{-1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v2->currents, std::vector<int16_t>(6, 5));

    // 20 words: index (low byte of 259 is 3), duration, positions, speeds, currents.
    Regs v1{259, 700, 1, 2, 3, 4, 5, 6, 65535, 65534, 9, 10, 11, 12, 32768, 14, 15, 16, 17, 18};
    // V1 rows have no mode and no per-joint durations, so both come back as zero. Out-of-range
    // words wrap when read as int16: 65534 becomes -2 and 32768 becomes -32768.
    for (auto fw : {ZeltoFirmwareType::V1Touch, ZeltoFirmwareType::V1Basic, ZeltoFirmwareType::RS485Protobuf}) {
        auto r = decode_action_row(v1, fw);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->index, 3);
        EXPECT_EQ(r->duration, 700);
        EXPECT_EQ(r->mode, 0);
        EXPECT_EQ(r->positions, (Regs{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(r->durations, Regs(6, 0));
        EXPECT_EQ(r->speeds, (std::vector<int16_t>{-1, -2, 9, 10, 11, 12}));
        EXPECT_EQ(r->currents, (std::vector<int16_t>{-32768, 14, 15, 16, 17, 18}));
    }
}

// A row one word shorter than its firmware's length (26 for V2, 19 for V1) is refused as a
// non-fatal error, not read past its end.
TEST(ActionSequenceEncoding, ShortRowIsAnErrorNotAnOverread) {
    auto r = decode_action_row(Regs(26, 0), ZeltoFirmwareType::V2Basic);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().is_fatal());
    EXPECT_EQ(r.error().message, "get_action_sequence: invalid row length, 26");
    EXPECT_FALSE(decode_action_row(Regs(19, 0), ZeltoFirmwareType::V1Touch).has_value());
}

// Each rejected case must also log exactly its message at Error level. The sink is cleared per
// case so that messages from earlier cases do not count.
TEST(ActionSequenceEncoding, RowChecks) {
    CaptureSink sink;
    struct Case {
        ZeltoFirmwareType fw;
        size_t rows, len;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {ZeltoFirmwareType::V2Basic, 3, 27, nullptr},
        {ZeltoFirmwareType::V2Basic, 1, 20, "Each sequence must have exactly 27 elements"},
        {ZeltoFirmwareType::V1Touch, 1, 27, "Each sequence must have exactly 20 elements"},
        {ZeltoFirmwareType::V1Touch, 0, 20, nullptr},
        {ZeltoFirmwareType::V1Touch, 255, 20, nullptr},
        // The count is read back from its low byte: 256 rows would come back as none.
        {ZeltoFirmwareType::V1Touch, 256, 20, "An action sequence holds at most 255 rows, got 256"},
        {ZeltoFirmwareType::V2Basic, 300, 27, "An action sequence holds at most 255 rows, got 300"},
    };
    for (const auto& c : cases) {
        sink.clear();
        std::vector<Regs> rows(c.rows, Regs(c.len, 1));
        auto s = check_action_rows(rows, c.fw);
        if (!c.error) {
            EXPECT_TRUE(s.has_value()) << c.rows;
            continue;
        }
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message, c.error);
        EXPECT_EQ(sink.messages(Level::Error), std::vector<std::string>{c.error});
    }
}

TEST(ActionSequenceOps, TransferWritesStartCountRowsFinish) {
    Hand h(ZeltoFirmwareType::V2Basic);
    std::vector<Regs> rows{v2_row_example(), Regs(27, 7), Regs(27, 8)};
    auto r = run_sync(transfer_action_sequence(h.ctx, 1, ActionSequenceId::CustomGesture22, rows));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Function code 6 writes SetStart (263) and then the row count 3 to 1099. Each row goes out
    // with code 16 at 1100, and SetFinish (519) comes last.
    const std::vector<Req> want{
        {6, 1098, {263}}, {6, 1099, {3}}, {16, 1100, rows[0]}, {16, 1100, rows[1]}, {16, 1100, rows[2]},
        {6, 1098, {519}},
    };
    EXPECT_EQ(decode(h.slave.requests()), want);
}

TEST(ActionSequenceOps, TransferRefusesBeforeAnyTraffic) {
    CaptureSink sink;
    Hand h(ZeltoFirmwareType::V1Touch);
    // A 27-word row on V1 firmware and a count of 256 are both refused, and after both tries the
    // slave has seen no request.
    for (size_t n : {1u, 256u}) {
        std::vector<Regs> rows(n, Regs(n == 1 ? 27 : 20, 0));
        auto r = run_sync(transfer_action_sequence(h.ctx, 1, ActionSequenceId::CustomGesture1, rows));
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().is_fatal());
        EXPECT_TRUE(r.error().message.starts_with("Error transferring action sequence: ")) << r.error().message;
    }
    EXPECT_TRUE(h.slave.requests().empty());
}

TEST(ActionSequenceOps, TransferStopsAtFailedRowWithoutFinish) {
    Hand h(ZeltoFirmwareType::V1Touch);
    // SetStart, count, row 1 answered; row 2 gets an exception reply.
    h.slave.script({{}, {}, {}, {Fault::Exception, 0, 2}});
    std::vector<Regs> rows(3, Regs(20, 1));
    auto r = run_sync(transfer_action_sequence(h.ctx, 1, ActionSequenceId::CustomGesture1, rows));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Error transferring action sequence: ")) << r.error().message;
    auto seen = decode(h.slave.requests());
    // Four requests were sent: SetStart, the count, row 1 and the failing row 2 (code 16). The
    // transfer stops there and writes no SetFinish.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back().fc, 16);
}

TEST(ActionSequenceOps, GetReadsCountLowByteAndRows) {
    Hand h(ZeltoFirmwareType::V1Touch);
    // Only the low byte of the count register is used: 0x0102 gives 2 rows, not 258.
    h.slave.set_holding(1, 1099, {0x0102});  // low byte: 2 rows
    Regs row{4, 500, 1, 2, 3, 4, 5, 6, 65535, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9};
    h.slave.set_holding(1, 1100, row);
    auto r = run_sync(get_action_sequence(h.ctx, 1, ActionSequenceId::DefaultGestureFist));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->action_id, ActionSequenceId::DefaultGestureFist);
    ASSERT_EQ(r->data.size(), 2u);
    EXPECT_EQ(r->data[1].speeds[0], -1);
    // Reads use code 3, and the decoded values are the quantity asked for. The count is read as 1
    // register and each row as 20 registers at the same address, 1100, between ReadStart 770 and
    // ReadFinish 1026.
    const std::vector<Req> want{{6, 1098, {770}}, {3, 1099, {1}}, {3, 1100, {20}}, {3, 1100, {20}}, {6, 1098, {1026}}};
    EXPECT_EQ(decode(h.slave.requests()), want);
}

TEST(ActionSequenceOps, GetWithZeroRowsAndGateAndRun) {
    Hand h(ZeltoFirmwareType::V2Basic);
    auto r = run_sync(get_action_sequence(h.ctx, 1, ActionSequenceId::DefaultGestureOpen));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->data.empty());
    // The count reads as zero here, so nothing is read between the count and ReadFinish. Run for
    // CustomGesture1 is a single write of 1546 = 6·256+10.
    EXPECT_EQ(decode(h.slave.requests()), (std::vector<Req>{{6, 1098, {769}}, {3, 1099, {1}}, {6, 1098, {1025}}}));
    h.slave.clear_requests();
    ASSERT_TRUE(run_sync(run_action_sequence(h.ctx, 1, ActionSequenceId::CustomGesture1)).has_value());
    EXPECT_EQ(decode(h.slave.requests()), (std::vector<Req>{{6, 1098, {1546}}}));
}

TEST(ActionSequenceOps, HardGateOnRs485Protobuf) {
    Hand h(ZeltoFirmwareType::RS485Protobuf);
    // Get and run on RS485Protobuf fail with a fatal error before any request reaches the slave.
    auto g = run_sync(get_action_sequence(h.ctx, 1, ActionSequenceId::DefaultGestureOpen));
    ASSERT_FALSE(g.has_value());
    EXPECT_TRUE(g.error().is_fatal());
    EXPECT_EQ(g.error().message, "assertion failed: Self::is_modbus()");
    auto run = run_sync(run_action_sequence(h.ctx, 1, ActionSequenceId::DefaultGestureOpen));
    ASSERT_FALSE(run.has_value());
    EXPECT_TRUE(run.error().is_fatal());
    EXPECT_TRUE(h.slave.requests().empty());
    // No gate on transfer: 20-word rows go out.
    ASSERT_TRUE(run_sync(transfer_action_sequence(h.ctx, 1, ActionSequenceId::DefaultGestureOpen, {})).has_value());
    // With no rows, the transfer writes three requests: SetStart, a count of zero and SetFinish.
    EXPECT_EQ(h.slave.requests().size(), 3u);
}

TEST(ActionSequenceOps, ShortRowReplyEndsWithoutReadFinish) {
    // Over CAN FD a row reply may carry fewer registers than the row: the read fails there.
    CanFdHand h(ZeltoFirmwareType::V1Touch, [](uint8_t, uint16_t addr, uint16_t) {
        // The count register answers 2 rows, but every row read gets only 19 registers.
        return addr == 1099 ? Regs{2} : Regs(19, 0);
    });
    auto r = run_sync(get_action_sequence(h.ctx, 1, ActionSequenceId::CustomGesture1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Error getting action sequence item: get_action_sequence: invalid row length, 19");
    // The first short row ends the read: there is no second row read and no ReadFinish. 778 =
    // 3·256+10 uses CustomGesture1's low byte, the same one seen in Run's 1546.
    EXPECT_EQ(h.requests(), (std::vector<Req>{{6, 1098, {778}}, {3, 1099, {1}}, {3, 1100, {20}}}));
}

}  // namespace test_action_sequence
