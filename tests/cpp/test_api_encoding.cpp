/*
 * Checks the pure encoding helpers of the Zelto API without any bus traffic. It covers register
 * addresses per firmware, finger and force-level offsets, two's complement conversion, the LED
 * word, packed and interleaved position blocks, length rules, text registers, the slave id range,
 * and decoding of turbo and motor-status replies. Each helper returns a wv::Result. Bad caller
 * input and values that name no enum member fail as fatal errors. A short device reply or an
 * out-of-range slave id fails without being fatal. The tests compare the exact error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelto/api/encoding.hpp"

namespace test_api_encoding {

using namespace wv::zelto;
using namespace wv::zelto::api;

namespace {
// Asserts that the result holds no value, that its error is fatal and that its text matches
// exactly. An ASSERT failure here returns only from this helper, so the calling test goes on to
// its next check.
template <class T>
void expect_fatal(const wv::Result<T>& r, const std::string& text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_fatal());
    EXPECT_EQ(r.error().message, text);
}
}  // namespace

TEST(ApiEncodingRegisters, PerFirmware) {
    struct Row {
        ZeltoFirmwareType fw;
        uint16_t led, turbo, interval, autocal, manual;
    };
    // Both V1 firmwares share one map. V2 moves the LED to 1064 and the turbo block to 1065..1069.
    // In each block the register after the interval (1032 or 1067) is skipped here, because
    // get_turbo_config reads two registers from the interval.
    const Row rows[] = {
        {ZeltoFirmwareType::V1Basic, 1022, 1030, 1031, 1033, 1034},
        {ZeltoFirmwareType::V1Touch, 1022, 1030, 1031, 1033, 1034},
        // V2 has its own turbo and calibration registers; 1030..1034 move fingers there.
        {ZeltoFirmwareType::V2Basic, 1064, 1065, 1066, 1068, 1069},
    };
    for (const auto& r : rows) {
        // Adds the firmware's name to any failure raised in this iteration.
        SCOPED_TRACE(std::string(wv::enum_name(r.fw)));
        EXPECT_EQ(led_register(r.fw), r.led);
        auto t = turbo_registers(r.fw);
        EXPECT_EQ(t.turbo, r.turbo);
        EXPECT_EQ(t.interval, r.interval);
        EXPECT_EQ(t.auto_calibration, r.autocal);
        EXPECT_EQ(t.manual_calibration, r.manual);
    }
}

TEST(ApiEncodingRegisters, FingerAndLevelArithmetic) {
    // V1 single-finger registers stay inside their blocks: never 1009 (reboot) or 1022 (LED).
    EXPECT_EQ(finger_register(1010, FingerId::Thumb), 1010);
    // The finger index is added to the block base: Pinky is 5, so 1010 + 5 = 1015; Index is 2, so
    // 1016 + 2 = 1018.
    EXPECT_EQ(finger_register(1010, FingerId::Pinky), 1015);
    EXPECT_EQ(finger_register(1016, FingerId::Index), 1018);
    EXPECT_EQ(finger_register(1023, FingerId::Thumb), 1023);
    EXPECT_EQ(finger_register(1023, FingerId::Pinky), 1028);
    // V2 limit reads: base + f.
    EXPECT_EQ(finger_register(930, FingerId::ThumbAux), 931);
    EXPECT_EQ(finger_register(946, FingerId::Pinky), 951);
    EXPECT_EQ(finger_register(964, FingerId::Pinky), 969);
    EXPECT_EQ(finger_index(FingerId::Thumb), 0);
    EXPECT_EQ(finger_index(FingerId::Pinky), 5);
    // Each force level moves the block by six registers: Small stays at the base, Normal is 960 +
    // 6 = 966, Full is 942 + 12 = 954.
    EXPECT_EQ(level_block(960, ForceLevel::Small), 960);
    EXPECT_EQ(level_block(960, ForceLevel::Normal), 966);
    EXPECT_EQ(level_block(942, ForceLevel::Full), 954);
}

TEST(ApiEncodingValues, TwosComplementBothWays) {
    // Each value pairs with its 16-bit two's complement: -1 is 65535, -100 is 65536 - 100 = 65436,
    // and -32768 is 32768. Non-negative values stay as they are, and the reverse conversion
    // restores all six.
    const std::vector<int16_t> values{-1, -100, 0, 32767, -32768, 300};
    const std::vector<uint16_t> regs{65535, 65436, 0, 32767, 32768, 300};
    EXPECT_EQ(to_registers(values), regs);
    EXPECT_EQ(signed_from_registers(regs), values);
}

TEST(ApiEncodingValues, LedWord) {
    // The mode sits in the high byte and the colour in the low byte. 772 = 0x0304 is Blink with B,
    // and 770 = 0x0302 is Blink with G. 519 = 0x0207 decodes to colour 7 (RGB) and mode 2 (Keep).
    EXPECT_EQ(led_word(LedColor::B, LedMode::Blink), 772);
    EXPECT_EQ(led_word(LedColor::G, LedMode::Blink), 770);
    auto w = decode_led_word(519);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->color, LedColor::RGB);
    EXPECT_EQ(w->mode, LedMode::Keep);
    // Colour is tested before mode.
    expect_fatal(decode_led_word(0x0008), "Invalid value for enum LedColor");
    // 0x0708 has two bad bytes, yet the colour error is the one reported. 0x0701 has a valid
    // colour 1, so it reaches the mode test.
    expect_fatal(decode_led_word(0x0708), "Invalid value for enum LedColor");
    expect_fatal(decode_led_word(0x0701), "Invalid value for enum LedMode");
}

TEST(ApiEncodingValues, SingleBlocks) {
    // A single-finger block is the finger's index (Index 2, Ring 4) followed by the values in
    // order. Signed values are converted first with to_register, so -100 arrives as 65436.
    EXPECT_EQ(single_block(FingerId::Index, {500, 1000}), (std::vector<uint16_t>{2, 500, 1000}));
    EXPECT_EQ(single_block(FingerId::Ring, {to_register(300)}), (std::vector<uint16_t>{4, 300}));
    EXPECT_EQ(single_block(FingerId::Index, {to_register(-100)}), (std::vector<uint16_t>{2, 65436}));
}

TEST(ApiEncodingValues, PackedPositions) {
    const std::vector<uint16_t> a{0, 100, 20, 30, 40, 60};
    // Two fingers share each register, with the second of each pair in the high byte: 100*256 + 0
    // = 25600, 30*256 + 20 = 7700, 60*256 + 40 = 15400.
    auto r = pack_positions_v2(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::array<uint16_t, 3>{25600, 7700, 15400}));
    const std::vector<uint16_t> b{10, 20, 30, 40, 50, 60};
    EXPECT_EQ(*pack_positions_v2(b), (std::array<uint16_t, 3>{5130, 10270, 15410}));
    const std::vector<uint16_t> edge{255, 255, 0, 0, 0, 255};
    // 255 in both bytes gives 65535. A high byte of 255 over a low byte of 0 gives 65280.
    EXPECT_EQ(*pack_positions_v2(edge), (std::array<uint16_t, 3>{65535, 0, 65280}));

    const std::vector<uint16_t> five{1, 2, 3, 4, 5};
    const std::vector<uint16_t> seven{1, 2, 3, 4, 5, 6, 7};
    // Packing wants exactly six values, which is stricter than the 1-to-6 rule of
    // check_block_length below.
    expect_fatal(pack_positions_v2(five), "invalid positions length");
    expect_fatal(pack_positions_v2(seven), "invalid positions length");
    // A value above one byte would be ORed into the next finger's byte: refused.
    const std::vector<uint16_t> wide{256, 0, 0, 0, 0, 0};
    auto bad = pack_positions_v2(wide);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is_fatal());
    // Only the start of the message is compared; it names the offending value.
    EXPECT_TRUE(bad.error().message.starts_with("invalid positions value: 256"));
}

TEST(ApiEncodingValues, InterleavedPairs) {
    const std::vector<uint16_t> p{10, 20, 30, 40, 50, 60};
    const std::vector<uint16_t> d{100, 200, 300, 400, 500, 600};
    // The output alternates one position with one entry of the second list, so six pairs give
    // twelve registers. The third argument only names the second list in its length error.
    auto r = interleave_pairs(p, d, "durations");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<uint16_t>{10, 100, 20, 200, 30, 300, 40, 400, 50, 500, 60, 600}));
    const std::vector<uint16_t> three{1, 2, 3};
    // Positions are tested first, whatever the second list.
    expect_fatal(interleave_pairs(three, three, "speeds"), "invalid positions length");
    expect_fatal(interleave_pairs(p, three, "speeds"), "invalid speeds length");
    expect_fatal(interleave_pairs(p, three, "durations"), "invalid durations length");
}

TEST(ApiEncodingLengths, BlockBounds) {
    struct Row {
        size_t n;
        bool ok;
    };
    // For a block of six registers, lengths 1 through 6 pass. 0 and anything above 6 fail fatally,
    // with the given name in the text.
    for (const auto& row : {Row{0, false}, Row{1, true}, Row{5, true}, Row{6, true}, Row{7, false}, Row{12, false}}) {
        SCOPED_TRACE(row.n);
        auto s = check_block_length(row.n, 6, "currents");
        EXPECT_EQ(s.has_value(), row.ok);
        if (!row.ok) {
            EXPECT_TRUE(s.error().is_fatal());
            EXPECT_EQ(s.error().message, "invalid currents length");
        }
    }
}

TEST(ApiEncodingLengths, TextRegisters) {
    auto ab = text_registers("AB", "sn");
    ASSERT_TRUE(ab);
    // Text fills ten registers at two bytes each, the first byte high. "AB" becomes 0x4142. A
    // third byte 'C' takes the high half of the next register over a zero low byte. Every unused
    // register is zero.
    EXPECT_EQ(*ab, (std::vector<uint16_t>{0x4142, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto abc = text_registers("ABC", "sn");
    ASSERT_TRUE(abc);
    EXPECT_EQ(*abc, (std::vector<uint16_t>{0x4142, 0x4300, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto empty = text_registers("", "key");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::vector<uint16_t>(10, 0));
    // UTF-8 bytes, not characters: "é" is two bytes.
    auto utf8 = text_registers("\xC3\xA9", "sn");
    ASSERT_TRUE(utf8);
    EXPECT_EQ((*utf8)[0], 0xC3A9);
    // Twenty bytes fill all ten registers with no terminating zero; two 'Z' bytes make 0x5A5A.
    auto twenty = text_registers(std::string(20, 'Z'), "key");
    ASSERT_TRUE(twenty);
    EXPECT_EQ(twenty->size(), 10u);
    EXPECT_EQ(twenty->back(), 0x5A5A);
    // 21 bytes would overwrite the serial number after the key.
    expect_fatal(text_registers(std::string(21, 'K'), "key"), "invalid key length");
    expect_fatal(text_registers(std::string(24, 'S'), "sn"), "invalid sn length");
    // Ten two-byte characters are 20 bytes (accepted); eleven are 22 (refused).
    std::string ten_e, eleven_e;
    for (int i = 0; i < 10; ++i) ten_e += "\xC3\xA9";
    eleven_e = ten_e + "\xC3\xA9";
    EXPECT_TRUE(text_registers(ten_e, "sn"));
    EXPECT_FALSE(text_registers(eleven_e, "sn"));
}

TEST(ApiEncodingLengths, NewSlaveId) {
    // 0, 248 and 255 are refused. Unlike the length rules, this refusal is not fatal, and its text
    // carries the id in decimal.
    for (int id : {0, 248, 255}) {
        auto s = check_new_slave_id(static_cast<uint8_t>(id));
        ASSERT_FALSE(s) << id;
        EXPECT_FALSE(s.error().is_fatal());
        EXPECT_EQ(s.error().message, "invalid slave id: " + std::to_string(id));
    }
    // 1, 5 and 247 are accepted, so the accepted range reaches at least from 1 to 247.
    for (int id : {1, 5, 247}) EXPECT_TRUE(check_new_slave_id(static_cast<uint8_t>(id))) << id;
}

TEST(ApiEncodingDecode, TurboPair) {
    const std::vector<uint16_t> two{100, 500}, three{1, 2, 3}, one{7};
    auto r = decode_turbo_pair(two);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->interval, 100);
    EXPECT_EQ(r->duration, 500);
    // A longer reply is accepted and only its first two registers are used: {1, 2, 3} gives
    // duration 2.
    EXPECT_EQ(decode_turbo_pair(three)->duration, 2);
    auto short_reply = decode_turbo_pair(one);
    ASSERT_FALSE(short_reply);
    EXPECT_FALSE(short_reply.error().is_fatal());
    // A reply shorter than two registers is a device-side failure, so it is not fatal. The text
    // names the operation and the length received.
    EXPECT_EQ(short_reply.error().message, "get_turbo_config: invalid values length, 1");
}

TEST(ApiEncodingDecode, MotorStatus) {
    // The 24 registers form four groups of six: positions 0..5, speeds 6..11, currents 12..17 and
    // states 18..23. Each field keeps only the low byte, and speeds and currents read it as a
    // signed byte.
    std::vector<uint16_t> regs(24, 0);
    regs[0] = 0x0150;   // position: low byte 0x50
    regs[6] = 511;      // speed: low byte 255 -> -1
    regs[12] = 0x0080;  // current: -128
    regs[13] = 0x007F;  // current: 127
    regs[18] = 258;     // state: low byte 2 -> Stall
    // regs[23] is the sixth state, and 3 decodes to Turbo. Untouched state registers hold 0, which
    // decodes to Idle.
    regs[23] = 3;
    auto r = decode_motor_status(regs);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->positions[0], 0x50);
    EXPECT_EQ(r->speeds[0], -1);
    EXPECT_EQ(r->currents[0], -128);
    EXPECT_EQ(r->currents[1], 127);
    EXPECT_EQ(r->states[0], MotorState::Stall);
    EXPECT_EQ(r->states[5], MotorState::Turbo);
    EXPECT_EQ(r->states[1], MotorState::Idle);

    // Registers after the 24th are ignored.
    auto longer = regs;
    longer.push_back(9);
    EXPECT_TRUE(decode_motor_status(longer));

    std::vector<uint16_t> twenty(20, 0);
    // Twenty registers are too few; like the short turbo reply, this fails without being fatal and
    // reports the length.
    auto s = decode_motor_status(twenty);
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().is_fatal());
    EXPECT_EQ(s.error().message, "get_motor_status: invalid values length, 20");

    // A state byte of 4 names no MotorState member, and that failure is fatal.
    regs[20] = 4;
    expect_fatal(decode_motor_status(regs), "Invalid value for enum MotorState");
}

}  // namespace test_api_encoding
