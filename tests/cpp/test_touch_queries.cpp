/*
 * Tests for the touch sensor API, in two parts: pure decoding of register blocks, and operations
 * run against a fake hand on a bus. The decode tests build input registers from 4000 and check
 * which registers land in which field of the five sensor records (thumb, index, middle, ring,
 * pinky). The operation tests call each function through run_sync and compare the requests the
 * fake received, written as Req {function code, start address, values}. Where exact request counts
 * matter, until_served_in_time reruns a round whose fake answered late. Firmware without touch
 * support must warn, return an empty result and send nothing.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "test_hand_support.hpp"
#include "test_rounds.hpp"
#include "zelto/api/touch.hpp"
#include "zelto/config.hpp"

namespace test_touch_queries {

using namespace wvtest;
using namespace wv::zelto;
using namespace wv::zelto::api;
using wv::log::Level;

namespace {

// Returns n zeroed registers, with each listed address set at index addr - 4000; every address
// must lie in 4000..4000+n-1. For example, {4006, 1} sets r[6] to 1.
Regs block_with(std::initializer_list<std::pair<uint16_t, uint16_t>> at, size_t n = 68) {
    Regs r(n, 0);
    for (auto [addr, v] : at) r[addr - 4000] = v;
    return r;
}

// True only when every field of the record is zero. Used to show that a decoded record picked up
// nothing.
bool all_zero(const TouchFingerItem& t) {
    return t.normal_force1 == 0 && t.normal_force2 == 0 && t.normal_force3 == 0 && t.tangential_force1 == 0 &&
           t.tangential_force2 == 0 && t.tangential_force3 == 0 && t.tangential_direction1 == 0 &&
           t.tangential_direction2 == 0 && t.tangential_direction3 == 0 && t.self_proximity1 == 0 &&
           t.self_proximity2 == 0 && t.mutual_proximity == 0 && t.status == 0;
}

}  // namespace

TEST(TouchDecode, StatusBlockFieldPlacement) {
    // Thumb proximity from 4006/4007; everything else zero.
    auto thumb_only = decode_touch_status_block(block_with({{4006, 1}, {4007, 2}}));
    // Two registers form one 32-bit value, the first as the high word: (1 << 16) | 2 = 65538.
    EXPECT_EQ(thumb_only[0].self_proximity1, 65538u);
    // Clearing the one expected value lets all_zero check the rest of the thumb and all four other
    // records.
    thumb_only[0].self_proximity1 = 0;
    for (const auto& t : thumb_only) EXPECT_TRUE(all_zero(t));

    // Index: normal_force3 at 4015, mutual proximity 4022/4023, status 4024.
    auto index = decode_touch_status_block(block_with({{4015, 7}, {4022, 0}, {4023, 9}, {4024, 1}}))[1];
    EXPECT_EQ(index.normal_force3, 7);
    EXPECT_EQ(index.mutual_proximity, 9u);
    EXPECT_EQ(index.status, 1);
    EXPECT_TRUE(index.is_abnormal());

    // Pinky: mutual proximity from 4065/4066; no third force point, no second self proximity.
    Regs all(68);
    // Register 4000 + i holds i + 1, so each decoded value shows the register it came from. The
    // sections are thumb 4000..4008, index 4009..4024, middle 4025..4040, ring 4041..4056 and
    // pinky 4057..4067: 68 registers in all.
    std::iota(all.begin(), all.end(), uint16_t{1});
    all[4065 - 4000] = 1;
    all[4066 - 4000] = 2;
    auto items = decode_touch_status_block(all);
    const auto& pinky = items[4];
    EXPECT_EQ(pinky.mutual_proximity, 65538u);
    EXPECT_EQ(pinky.normal_force1, 4057 - 4000 + 1);
    EXPECT_EQ(pinky.status, 4067 - 4000 + 1);
    EXPECT_EQ(pinky.normal_force3, 0);
    EXPECT_EQ(pinky.tangential_force3, 0);
    EXPECT_EQ(pinky.tangential_direction3, 0);
    EXPECT_EQ(pinky.self_proximity2, 0u);
    const auto& thumb = items[0];
    // 9 is register 4008, the last register of the thumb section.
    EXPECT_EQ(thumb.status, 9);
    EXPECT_EQ(thumb.normal_force3, 0);
    EXPECT_EQ(thumb.self_proximity2, 0u);
    EXPECT_EQ(thumb.mutual_proximity, 0u);
    EXPECT_EQ(items[2].normal_force1, 4025 - 4000 + 1);
    // The ring's self_proximity2 is built from registers 4052 (value 53, high word) and 4053
    // (value 54).
    EXPECT_EQ(items[3].self_proximity2, (uint32_t(4041 - 4000 + 12) << 16) | (4041 - 4000 + 13));
}

TEST(TouchDecode, SectionsEqualBlockRecordsAndExtraRegistersIgnored) {
    Regs all(70);
    // Distinct values 1000 + 7i, so a section decoded from the wrong offset would not match.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(1000 + 7 * i);
    auto items = decode_touch_status_block(all);
    for (size_t s = 0; s < 5; ++s) {
        // Each section's start register and length pick out its slice of the block. Decoding that
        // slice alone must give the same record as decoding the whole block.
        const size_t off = kTouchSectionFirst[s] - 4000;
        auto single = decode_touch_section(std::span(all).subspan(off, kTouchSectionCount[s]), s);
        EXPECT_EQ(single.description(), items[s].description()) << "sensor " << s;
    }
    // Exactly 68 registers decode the pinky as the 70-register block does, so the two extra
    // registers are ignored.
    Regs exact(all.begin(), all.begin() + 68);
    EXPECT_EQ(decode_touch_status_block(exact)[4].description(), items[4].description());
}

TEST(TouchDecode, RawDataMaskAndSetupWords) {
    Regs raw(94, 0);
    raw[0] = 300;
    raw[1] = 513;  // high byte 2 dropped, low byte 1 -> bit 16
    raw[92] = 0xFFFF;
    raw[93] = 0xABCD;
    auto r = decode_touch_raw_data(raw);
    EXPECT_EQ(r.thumb.size(), 7u);
    EXPECT_EQ(r.index.size(), 11u);
    EXPECT_EQ(r.middle.size(), 11u);
    EXPECT_EQ(r.ring.size(), 11u);
    EXPECT_EQ(r.pinky.size(), 7u);
    // Each raw value takes a pair of registers: the first gives the low 16 bits and the low byte
    // of the second gives bits 16..23. So 65536 + 300 = 65836. The five sizes add up to 47 pairs,
    // which is 94 registers.
    EXPECT_EQ(r.thumb[0], 65836u);
    // The last pair is registers 92 and 93: 0xCD << 16 | 0xFFFF.
    EXPECT_EQ(r.pinky[6], 0xCDFFFFu);

    struct MaskCase {
        Regs regs;
        uint16_t mask;
    };
    const MaskCase masks[] = {
        {{1, 0, 0, 0, 1}, 17},
        {{1, 1, 0, 0, 0}, 24},
        {{1, 1, 1, 1, 1}, 31},
        // Any non-zero flag enables its sensor and stays in its own bit.
        {{2, 0, 0, 0, 0}, 16},
        {{0, 0xFFFF, 0, 0, 3}, 9},
        {{1, 0}, 2},  // a short reply folds what came back
    };
    // The first register returned takes the highest bit: with five registers that is bit 4 (16)
    // down to bit 0. With the two-register reply {1, 0}, the first register is bit 1, giving 2.
    for (const auto& m : masks) EXPECT_EQ(touch_enabled_mask(m.regs), m.mask);

    // Here bit i sets word i: 5 has bits 0 and 2. 224 has only bits 5..7, which lie outside the
    // five sensors, so every word is zero.
    EXPECT_EQ(touch_setup_words(5), (Regs{1, 0, 1, 0, 0}));
    EXPECT_EQ(touch_setup_words(224), (Regs{0, 0, 0, 0, 0}));
    EXPECT_EQ(touch_setup_words(31), (Regs{1, 1, 1, 1, 1}));
}

TEST(TouchOps, ResetAndCalibrateWrites) {
    struct Case {
        uint8_t bits;
        std::vector<Req> want;  // for reset; calibrate is the same at +5
    };
    // 31 selects all five sensors and is sent as one multi-register write (function 16). Any other
    // value is sent as one single write (function 6) per set bit i, at 4100 + i. 63 also has bit 5
    // set, so it takes the per-bit path. 18 is bits 1 and 4.
    const Case cases[] = {
        {31, {{16, 4100, {1, 1, 1, 1, 1}}}},
        {63, {{6, 4100, {1}}, {6, 4101, {1}}, {6, 4102, {1}}, {6, 4103, {1}}, {6, 4104, {1}}}},
        {18, {{6, 4101, {1}}, {6, 4104, {1}}}},
        {0, {}},
        {224, {}},
    };
    // Each call in rounds of its own: a write sent again because the fake or the link's worker
    // was held up past the reply window shows twice, and says nothing of the call.
    for (const auto& c : cases) {
        for (bool calibrate : {false, true}) {
            SCOPED_TRACE("bits " + std::to_string(c.bits) + (calibrate ? " calibrate" : " reset"));
            until_served_in_time(kRounds, [&](Round& round) {
                Hand h(ZeltoFirmwareType::V1Touch);
                LateWatch watch{round, h.slave};
                auto r = calibrate ? run_sync(touch_sensor_calibrate(h.ctx, 1, c.bits))
                                   : run_sync(touch_sensor_reset(h.ctx, 1, c.bits));
                ASSERT_TRUE(r.has_value()) << r.error().message;
                auto want = c.want;
                if (calibrate)
                    for (auto& w : want) w.addr = static_cast<uint16_t>(w.addr + 5);
                EXPECT_EQ(decode(h.slave.requests()), want);
            });
        }
    }
}

TEST(TouchOps, ResetStopsAtFirstFailedWrite) {
    Hand h(ZeltoFirmwareType::V1Touch);
    // The write to 4101 fails on all three attempts.
    h.slave.always({Fault::Exception, 0, 4});
    auto r = run_sync(touch_sensor_reset(h.ctx, 1, 18));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("Error resetting touch sensor: ")) << r.error().message;
    // Bits 18 would write to 4101 and then to 4104. Three attempts at 4101 and nothing at 4104
    // show that the call stops at the first write that fails.
    EXPECT_EQ(decode(h.slave.requests()), (std::vector<Req>(3, {6, 4101, {1}})));
}

TEST(TouchOps, QueriesAgainstTheBus) {
    // The exact requests below: a round whose fake answered too late (and was asked again) runs again.
    until_served_in_time(kRounds, [&](Round& round) {
        Hand h(ZeltoFirmwareType::V1Touch);
        LateWatch watch{round, h.slave};
        h.slave.set_input(1, 4000, block_with({{4000, 11}, {4065, 1}, {4066, 2}}));
        auto all = run_sync(get_touch_sensor_status(h.ctx, 1));
        ASSERT_TRUE(all.has_value());
        ASSERT_EQ(all->size(), 5u);
        // The thumb's normal_force1 is read from register 4000.
        EXPECT_EQ((*all)[0].normal_force1, 11);
        auto pinky = run_sync(get_single_touch_sensor_status(h.ctx, 1, 4));
        ASSERT_TRUE(pinky.has_value());
        EXPECT_EQ(pinky->mutual_proximity, 65538u);
        h.slave.set_holding(1, 4110, {1, 0, 0, 0, 1});
        // The enable flags are read from holding registers at 4110 and folded as in the mask
        // cases: bit 4 plus bit 0 gives 17.
        EXPECT_EQ(run_sync(get_touch_sensor_enabled(h.ctx, 1)).value(), 17);
        h.slave.set_input_text(1, 4200, "T1.0");
        h.slave.set_input_text(1, 4240, "P2.1");
        auto fw = run_sync(get_touch_sensor_fw_versions(h.ctx, 1));
        // Text i is read from 4200 + 10 * i. A sensor with no text set comes back as an empty
        // string.
        EXPECT_EQ(fw.value(), (std::vector<std::string>{"T1.0", "", "", "", "P2.1"}));
        h.slave.clear_requests();
        ASSERT_TRUE(run_sync(touch_sensor_setup(h.ctx, 1, 5)).has_value());
        EXPECT_EQ(decode(h.slave.requests()), (std::vector<Req>{{16, 4110, {1, 0, 1, 0, 0}}}));
        h.slave.clear_requests();
        // Only indexes 0..4 are valid. Index 5 fails before any request is sent, as the empty
        // request list below checks.
        auto bad = run_sync(get_single_touch_sensor_status(h.ctx, 1, 5));
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().message,
                  "Error getting single touch sensor status: get_single_touch_sensor_status: invalid index");
        EXPECT_TRUE(h.slave.requests().empty());
        run_sync(get_single_touch_sensor_status(h.ctx, 1, 1));
        // A single-sensor query reads just that sensor's section: the 16 input registers of the
        // index sensor (function 4).
        EXPECT_EQ(decode(h.slave.requests()), (std::vector<Req>{{4, 4009, {16}}}));
    });
}

TEST(TouchOps, SoftGatesSendNothing) {
    for (auto fw : {ZeltoFirmwareType::V2Basic, ZeltoFirmwareType::V1Basic, ZeltoFirmwareType::RS485Protobuf}) {
        CaptureSink sink;
        Hand h(fw);
        EXPECT_TRUE(run_sync(get_touch_sensor_status(h.ctx, 1)).value().empty());
        // Index 9 still returns a zeroed record, because the firmware gate answers before the
        // index is checked.
        EXPECT_TRUE(all_zero(run_sync(get_single_touch_sensor_status(h.ctx, 1, 9)).value()));
        EXPECT_TRUE(run_sync(get_touch_sensor_raw_data(h.ctx, 1)).value().thumb.empty());
        EXPECT_TRUE(run_sync(get_touch_sensor_fw_versions(h.ctx, 1)).value().empty());
        EXPECT_TRUE(run_sync(touch_sensor_setup(h.ctx, 1, 31)).has_value());
        EXPECT_TRUE(run_sync(touch_sensor_reset(h.ctx, 1, 31)).has_value());
        EXPECT_TRUE(run_sync(touch_sensor_calibrate(h.ctx, 1, 31)).has_value());
        auto enabled = run_sync(get_touch_sensor_enabled(h.ctx, 1));
        std::vector<std::string> want{
            "get_touch_sensor_status: deprecated for current firmware, return empty",
            "get_single_touch_sensor_status: deprecated for current firmware, return empty",
            "zelto_get_touch_sensor_raw_data: deprecated for current firmware, return empty",
            "get_touch_sensor_fw_versions: deprecated for current firmware, return empty",
            "touch_sensor_setup: deprecated for current firmware",
            "touch_sensor_reset: deprecated for current firmware",
            "touch_sensor_calibrate: deprecated for current firmware",
        };
        // On RS485Protobuf, get_touch_sensor_enabled does not warn; it fails with a fatal
        // assertion error. Its warning is therefore added only for the other two firmware types.
        if (fw == ZeltoFirmwareType::RS485Protobuf) {
            ASSERT_FALSE(enabled.has_value());
            EXPECT_TRUE(enabled.error().is_fatal());
            EXPECT_EQ(enabled.error().message, "assertion failed: Self::is_modbus()");
        } else {
            EXPECT_EQ(enabled.value(), 0);
            want.push_back("get_touch_sensor_enabled: deprecated for current firmware, return 0");
        }
        EXPECT_EQ(sink.messages(Level::Warn), want);
        EXPECT_TRUE(h.slave.requests().empty());
    }
}

TEST(TouchOps, RepliesOfOtherLengths) {
    // The CAN FD link passes on a reply of any register count; each read here is answered with
    // `count` registers, register k holding k + 1.
    size_t count = 0;
    CanFdHand h(ZeltoFirmwareType::V1Touch, [&](uint8_t, uint16_t, uint16_t) {
        Regs r(count);
        std::iota(r.begin(), r.end(), uint16_t{1});
        return r;
    });
    CaptureSink sink;
    auto error_of = [](const auto& r) { return r.has_value() ? std::string("(ok)") : r.error().message; };

    struct Case {
        size_t count;
        std::function<std::string()> call;
        std::string want;  // the error text, or what the result shows
    };
    // Each case sets the reply length before its call runs. A status block of 67 registers, or a
    // single pinky section of 10 (it needs 11), is refused with an error.
    const Case cases[] = {
        {67, [&] { return error_of(run_sync(get_touch_sensor_status(h.ctx, 1))); },
         "Error getting touch sensor status: get_touch_sensor_status: invalid values length"},
        {70,  // registers past the 68th are ignored: the pinky status is register 68
         [&] { return std::to_string(run_sync(get_touch_sensor_status(h.ctx, 1)).value().at(4).status); }, "68"},
        {10, [&] { return error_of(run_sync(get_single_touch_sensor_status(h.ctx, 1, 4))); },
         "Error getting single touch sensor status: get_single_touch_sensor_status: invalid values length, 10"},
        {93, [&] { return error_of(run_sync(get_touch_sensor_raw_data(h.ctx, 1))); },
         "Error getting touch sensor raw data: invalid values length"},
        {25, [&] { return std::to_string(run_sync(get_touch_sensor_fw_versions(h.ctx, 1)).value().size()); }, "3"},
        {2,  // folded as far as it goes: flags 1 and 2 are both set
         [&] { return std::to_string(run_sync(get_touch_sensor_enabled(h.ctx, 1)).value()); }, "3"},
    };
    for (const auto& c : cases) {
        count = c.count;
        EXPECT_EQ(c.call(), c.want) << "reply of " << c.count;
    }
    // Of these short replies, only the raw-data read of 93 registers (it needs 94) also logs a
    // warning.
    EXPECT_EQ(sink.messages(Level::Warn),
              std::vector<std::string>{"zelto_get_touch_sensor_raw_data: invalid values length, 93"});
}

// Five firmware version texts that each fill their ten registers (twenty characters) come back
// whole: the last one ends at register 4249.
TEST(TouchOps, VersionTextsOfFullLengthAreReadWhole) {
    Hand h(ZeltoFirmwareType::V1Touch);
    const std::vector<std::string> texts{"THUMB-FW-1.02.03-abc", "INDEX-FW-1.02.03-abc", "MIDDL-FW-1.02.03-abc",
                                         "RING--FW-1.02.03-abc", "PINKY-FW-1.02.03-xyz"};
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(texts[i].size(), 20u);
        // Each 20-character text fills ten registers, at two characters per register. The fifth
        // text ends at 4249.
        h.slave.set_input_text(1, static_cast<uint16_t>(4200 + 10 * i), texts[i]);
    }
    auto fw = run_sync(get_touch_sensor_fw_versions(h.ctx, 1));
    ASSERT_TRUE(fw) << fw.error().message;
    // All five texts come back unshortened, including the last one, whose final register is 4249.
    EXPECT_EQ(*fw, texts);
}

}  // namespace test_touch_queries
