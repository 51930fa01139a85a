// The frame cutter on its own: it holds the bytes, says what is at their front and
// resynchronises by itself after a bad frame.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proto/frame_cutter.hpp"
#include "proto/msg_parser.hpp"
#include "test_frame_support.hpp"

namespace test_msg_parser_cutter {

namespace {

using namespace wv::proto;
using wvtest::Bytes;
using wvtest::cat;
using wvtest::sensor_frame;
using K = Cut::Kind;


FrameCutter kit_cutter(size_t capacity = BUFFER_MAX_SIZE) { return FrameCutter(header_entry(MsgType::Qab), capacity); }

// Every result up to the first NeedMore, as "<kind>:<bytes>" (bytes of frames and drops), the
// NeedMore last with its length.
std::vector<std::string> cuts(FrameCutter& c) {
    static const char* kNames[] = {"Frame", "NeedMore", "Junk", "NoPrefix", "BadChecksum", "TooLarge"};
    std::vector<std::string> out;
    for (;;) {
        Cut r = c.next();
        std::string s = kNames[static_cast<int>(r.kind)];
        if (r.kind == K::NeedMore || r.kind == K::TooLarge) {
            out.push_back(s + ":" + std::to_string(r.length));
            if (r.kind == K::NeedMore) return out;
            continue;
        }
        out.push_back(s + ":" + bytes_hex2(r.bytes));
    }
}

std::string frame_text(const Bytes& b) { return "Frame:" + bytes_hex2(b); }

TEST(FrameCutter, ResultsForWhatArrives) {
    const Bytes f1 = sensor_frame(1), f2 = sensor_frame(2);
    Bytes bad = sensor_frame(7);
    bad.back() ^= 0xFF;
    const Bytes junk{1, 2, 3};
    const Bytes prefix = kit_cutter().header_prefix(), arriving(prefix.begin(), prefix.end() - 1);
    struct Case {
        const char* name;
        Bytes input;
        std::vector<std::string> results;
        Bytes held_after;
    };
    const Case cases[] = {
        {"two frames and the start of a third", cat({f1, f2, Bytes(f1.begin(), f1.begin() + 12)}),
         {frame_text(f1), frame_text(f2), "NeedMore:15"}, Bytes(f1.begin(), f1.begin() + 12)},
        {"junk before a frame", cat({junk, f1}), {"Junk:" + bytes_hex2(junk), frame_text(f1), "NeedMore:0"}, {}},
        {"no prefix: all dropped but a prefix still arriving", cat({Bytes(20, 0xEE), Bytes{'H', 'Q', 'V'}}),
         {"NoPrefix:" + bytes_hex2(cat({Bytes(20, 0xEE), Bytes{'H', 'Q', 'V'}})), "NeedMore:0"}, Bytes{'H', 'Q', 'V'}},
        {"no prefix nor its start: all dropped", Bytes(20, 0xEE), {"NoPrefix:" + bytes_hex2(Bytes(20, 0xEE)), "NeedMore:0"},
         {}},
        {"a bad frame resynchronises on the next prefix", cat({bad, junk, f2}),
         {"BadChecksum:" + bytes_hex2(bad), frame_text(f2), "NeedMore:0"}, {}},
        {"a bad frame, then a prefix and no more", cat({bad, prefix}), {"BadChecksum:" + bytes_hex2(bad), "NeedMore:0"},
         prefix},
        {"a bad frame, then a prefix still arriving", cat({bad, arriving}),
         {"BadChecksum:" + bytes_hex2(bad), "NeedMore:0"}, arriving},
        {"a frame followed by bytes without a prefix: they wait", cat({f1, Bytes(30, 0x11)}),
         {frame_text(f1), "NeedMore:0"}, Bytes(30, 0x11)},
        {"no more than the header: wait", Bytes(f1.begin(), f1.begin() + 11), {"NeedMore:0"},
         Bytes(f1.begin(), f1.begin() + 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cutter = kit_cutter();
        ASSERT_EQ(cutter.append(c.input), c.input.size());
        EXPECT_EQ(cuts(cutter), c.results);
        const auto held = cutter.held();
        EXPECT_EQ(Bytes(held.begin(), held.end()), c.held_after);
    }
}

TEST(FrameCutter, FindsTheFirstWholePrefix) {
    const auto cutter = kit_cutter();
    const Bytes prefix = cutter.header_prefix(), arriving(prefix.begin(), prefix.end() - 1);
    struct Case {
        const char* name;
        Bytes hay;
        std::optional<size_t> at;
    };
    const Case cases[] = {
        {"the prefix and nothing else", prefix, 0},
        {"the prefix at the very end", cat({Bytes{1, 2, 3}, prefix}), 3},
        {"the first of two, after its start", cat({arriving, prefix, prefix}), arriving.size()},
        {"only its start", cat({Bytes{0}, arriving}), std::nullopt},
        {"shorter than the prefix", arriving, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutter.find_prefix(c.hay), c.at);
    }
}

TEST(FrameCutter, BytesWaitingBehindAFrameAreJudgedWhenMoreArrive) {
    auto cutter = kit_cutter();
    const Bytes f1 = sensor_frame(1);
    cutter.append(cat({f1, Bytes{9, 9}}));
    EXPECT_EQ(cuts(cutter), (std::vector<std::string>{frame_text(f1), "NeedMore:0"}));
    cutter.append(sensor_frame(2));
    EXPECT_EQ(cuts(cutter), (std::vector<std::string>{"Junk:[09, 09]", frame_text(sensor_frame(2)), "NeedMore:0"}));
}

TEST(FrameCutter, RejectedFrameDropsItsPrefixAndSearchesOnInsideIt) {
    auto cutter = kit_cutter();
    const Bytes inner = sensor_frame(5);
    // A frame whose payload carries a whole frame: rejected, the search finds the inner one.
    Bytes outer = wvtest::qab_frame(3, 1, inner);
    cutter.append(outer);
    Cut first = cutter.next();
    ASSERT_EQ(first.kind, K::Frame);
    cutter.reject();
    EXPECT_EQ(cuts(cutter), (std::vector<std::string>{frame_text(inner), "NeedMore:0"}));
    const auto held = cutter.held();
    EXPECT_EQ(Bytes(held.begin(), held.end()), Bytes(outer.end() - 2, outer.end()));
}

TEST(FrameCutter, AnnouncedFrameLargerThanTheBufferResynchronises) {
    auto cutter = kit_cutter(64);
    const Bytes f = sensor_frame(3);
    Bytes big{'H', 'Q', 'V', 'T', 0x02, 0x0C, 0x00, 0x01, 3, 1, 0};  // 256 payload bytes announced
    cutter.append(cat({big, f}));
    // The bytes up to the next prefix go quietly, as after any bad frame.
    EXPECT_EQ(cuts(cutter), (std::vector<std::string>{"TooLarge:269", frame_text(f), "NeedMore:0"}));
}

TEST(FrameCutter, AppendTakesWhatFitsAndConsumedBytesMakeRoom) {
    const Bytes f = sensor_frame(1);  // 15 bytes
    const Bytes three = cat({f, f, f});
    // Lent, the second piece follows the first in memory: it extends the same chunk.
    for (bool lend : {false, true}) {
        SCOPED_TRACE(lend ? "lent" : "appended");
        auto cutter = kit_cutter(40);
        auto give = [&](std::span<const uint8_t> d) { return lend ? cutter.lend(d) : cutter.append(d); };
        EXPECT_EQ(give(three), 40u);
        EXPECT_EQ(cuts(cutter).size(), 3u);  // two frames, then the third waits
        EXPECT_EQ(give(std::span(three).subspan(40)), 5u);
        EXPECT_EQ(cuts(cutter), (std::vector<std::string>{frame_text(f), "NeedMore:0"}));
        cutter.keep();
        EXPECT_TRUE(cutter.held().empty());
    }
}

TEST(FrameCutter, CopyHoldsOnlyTheBytesNotConsumed) {
    auto cutter = kit_cutter();
    const Bytes f = sensor_frame(1);
    cutter.append(cat({f, Bytes(f.begin(), f.begin() + 8)}));
    ASSERT_EQ(cutter.next().kind, K::Frame);
    FrameCutter copy = cutter;
    const auto held = copy.held();
    EXPECT_EQ(Bytes(held.begin(), held.end()), Bytes(f.begin(), f.begin() + 8));
    copy.append(Bytes(f.begin() + 8, f.end()));
    EXPECT_EQ(cuts(copy), (std::vector<std::string>{frame_text(f), "NeedMore:0"}));
    EXPECT_EQ(cuts(cutter), (std::vector<std::string>{"NeedMore:0"}));  // the original still waits
    EXPECT_EQ(cutter.held().size(), 8u);
}

TEST(FrameCutter, CopyMadeRightAfterAFrameStartsItsSearchAfresh) {
    // The original lets bytes without a prefix wait once a frame is out; a copy has handed out
    // nothing, so it drops them at once and has no frame to reject.
    const Bytes f = sensor_frame(1), tail(30, 0x11);
    auto cutter = kit_cutter();
    cutter.append(cat({f, tail}));
    ASSERT_EQ(cutter.next().kind, K::Frame);
    FrameCutter constructed(cutter);
    FrameCutter assigned = kit_cutter();
    assigned = cutter;
    for (FrameCutter* copy : {&constructed, &assigned}) {
        SCOPED_TRACE(copy == &assigned ? "assigned" : "constructed");
        copy->reject();
        EXPECT_EQ(cuts(*copy), (std::vector<std::string>{"NoPrefix:" + bytes_hex2(tail), "NeedMore:0"}));
        EXPECT_TRUE(copy->held().empty());
    }
    EXPECT_EQ(cuts(cutter), (std::vector<std::string>{"NeedMore:0"}));
    EXPECT_EQ(cutter.held().size(), tail.size());
}

// Where each frame handed out lies: 'c' inside the lent chunk, 'b' in the cutter's own buffer.
std::string where(FrameCutter& cutter, std::span<const uint8_t> chunk) {
    std::string out;
    for (Cut c = cutter.next(); c.kind != K::NeedMore; c = cutter.next()) {
        if (c.kind != K::Frame) continue;
        const bool inside = c.bytes.data() >= chunk.data() && c.bytes.data() + c.bytes.size() <= chunk.data() + chunk.size();
        out += inside ? 'c' : 'b';
    }
    return out;
}

// A kit frame `total` bytes long (header and checksum included), its payload all `fill`.
Bytes kit_of(size_t total, uint8_t fill) { return wvtest::qab_frame(3, 1, Bytes(total - 13, fill)); }

TEST(FrameCutter, LentChunkIsCutWhereItLiesAndOnlyItsRestIsKept) {
    const Bytes f1 = kit_of(600, 1), f2 = kit_of(600, 2), f3 = kit_of(600, 3);
    auto cutter = kit_cutter();
    // Two whole frames and the start of a third: the two are cut in place.
    const Bytes first = cat({f1, f2, Bytes(f3.begin(), f3.begin() + 9)});
    ASSERT_EQ(cutter.lend(first), first.size());
    EXPECT_EQ(where(cutter, first), "cc");
    cutter.keep();
    const auto held = cutter.held();
    EXPECT_EQ(Bytes(held.begin(), held.end()), Bytes(f3.begin(), f3.begin() + 9));
    EXPECT_FALSE(held.data() >= first.data() && held.data() < first.data() + first.size()) << "kept, not lent";
    // The held frame is completed from the next chunk (its missing bytes copied), the frame after
    // it is cut in place.
    const Bytes second = cat({Bytes(f3.begin() + 9, f3.end()), f1});
    ASSERT_EQ(cutter.lend(second), second.size());
    EXPECT_EQ(where(cutter, second), "bc");
    cutter.keep();
    EXPECT_TRUE(cutter.held().empty());
}

TEST(FrameCutter, ChunkShorterThanTheLastFrameIsCopiedAndOneThatCanHoldItIsLent) {
    const Bytes f = kit_of(600, 1), longer = kit_of(1500, 8);
    auto cutter = kit_cutter();
    // Before any frame, a chunk that holds one is lent.
    ASSERT_EQ(cutter.lend(longer), longer.size());
    EXPECT_EQ(where(cutter, longer), "c");
    cutter.keep();
    // Two frames in a chunk shorter than the frame before them: copied, cut from the buffer.
    const Bytes two = cat({f, f});
    ASSERT_LT(two.size(), longer.size());
    ASSERT_EQ(cutter.lend(two), two.size());
    EXPECT_EQ(where(cutter, two), "bb");
    cutter.keep();
    // The same chunk after shorter frames: lent, cut where they lie.
    ASSERT_EQ(cutter.lend(two), two.size());
    EXPECT_EQ(where(cutter, two), "cc");
    cutter.keep();
    EXPECT_TRUE(cutter.held().empty());
}

// Frames cut from a chunk lent after `before` was lent (and kept): where each lies, and their
// bytes, which are the appended cutter's.
struct LentCut {
    std::string where;
    std::vector<Bytes> frames;
};
LentCut lend_after(const Bytes& before, const Bytes& chunk) {
    LentCut out;
    std::vector<Bytes> appended;
    auto lent = kit_cutter(), copied = kit_cutter();
    for (const Bytes* piece : {&before, &chunk}) {
        EXPECT_EQ(lent.lend(*piece), piece->size());
        EXPECT_EQ(copied.append(*piece), piece->size());
        for (Cut c = lent.next(); c.kind != K::NeedMore; c = lent.next()) {
            EXPECT_EQ(c.kind, K::Frame);
            if (piece != &chunk) continue;
            const bool inside = c.bytes.data() >= chunk.data() && c.bytes.data() + c.bytes.size() <= chunk.data() + chunk.size();
            out.where += inside ? 'c' : 'b';
            out.frames.emplace_back(c.bytes.begin(), c.bytes.end());
        }
        for (Cut c = copied.next(); c.kind != K::NeedMore; c = copied.next())
            if (piece == &chunk) appended.emplace_back(c.bytes.begin(), c.bytes.end());
        lent.keep();
    }
    EXPECT_EQ(out.frames, appended);
    return out;
}

TEST(FrameCutter, ChunkIsLentFromTheFloorPastTheHeldFrame) {
    constexpr size_t floor = FrameCutter::lend_floor;
    const Bytes held_frame = kit_of(500, 7);
    const Bytes started(held_frame.begin(), held_frame.begin() + 200), rest(held_frame.begin() + 200, held_frame.end());
    const Bytes longer = kit_of(floor + 476, 9);
    struct Case {
        const char* name;
        Bytes before;  // lent first, whole frames only or a frame's start
        Bytes chunk;
        const char* where;
    };
    const Case cases[] = {
        {"nothing held, a byte short of the floor", {}, cat({kit_of(512, 1), kit_of(floor - 513, 2)}), "bb"},
        {"nothing held, the floor", {}, cat({kit_of(512, 1), kit_of(floor - 512, 2)}), "cc"},
        {"nothing held, a byte past the floor", {}, cat({kit_of(512, 1), kit_of(floor - 511, 2)}), "cc"},
        // The held frame's missing bytes are copied first; the floor counts past them.
        {"a frame held, a byte short", started, cat({rest, kit_of(512, 1), kit_of(floor - 513, 2)}), "bbb"},
        {"a frame held, the floor past it", started, cat({rest, kit_of(512, 1), kit_of(floor - 512, 2)}), "bcc"},
        {"a frame held, a byte more", started, cat({rest, kit_of(512, 1), kit_of(floor - 511, 2)}), "bcc"},
        // After a shorter frame, the floor still holds.
        {"after a short frame, a byte short of the floor", kit_of(100, 4), cat({kit_of(512, 1), kit_of(floor - 513, 2)}), "bb"},
        {"after a short frame, the floor", kit_of(100, 4), cat({kit_of(512, 1), kit_of(floor - 512, 2)}), "cc"},
        // After a frame longer than the floor, a chunk must hold as many bytes as it had.
        {"after a longer frame, a byte short of it", longer, cat({kit_of(976, 1), kit_of(floor - 501, 2)}), "bb"},
        {"after a longer frame, as long as it", longer, cat({kit_of(976, 1), kit_of(floor - 500, 2)}), "cc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lend_after(c.before, c.chunk).where, c.where);
    }
}

// The checksums the cutter computes, counted through the link: the test binary wraps the two
// checksum functions (CMakeLists.txt), so the cutter itself carries nothing for the count.
}  // namespace

#ifdef WV_TEST_CRC16_SYMBOL
namespace counted_checksums {
size_t calls = 0;
uint16_t real_crc16(std::span<const uint8_t>) __asm__("__real_" WV_TEST_CRC16_SYMBOL);
uint32_t real_crc32(std::span<const uint8_t>) __asm__("__real_" WV_TEST_CRC32_SYMBOL);
uint16_t counted_crc16(std::span<const uint8_t> d) __asm__("__wrap_" WV_TEST_CRC16_SYMBOL);
uint32_t counted_crc32(std::span<const uint8_t> d) __asm__("__wrap_" WV_TEST_CRC32_SYMBOL);
uint16_t counted_crc16(std::span<const uint8_t> d) {
    ++calls;
    return real_crc16(d);
}
uint32_t counted_crc32(std::span<const uint8_t> d) {
    ++calls;
    return real_crc32(d);
}
}  // namespace counted_checksums
#endif

namespace {

// What the cutter says about `stream` fed in the pieces `sizes` gives (the last one repeated),
// appended or lent, with the bytes held after each piece; the frame that carries another one is
// refused, as a failed decode is. `judged` counts the frames whose checksum the results report.
struct Fed {
    std::vector<std::string> events;
    size_t judged = 0;
};
Fed feed(FrameCutter cutter, const Bytes& stream, const std::vector<size_t>& sizes, bool lend, size_t refused_size) {
    Fed out;
    const std::span<const uint8_t> all(stream);
    for (size_t at = 0, i = 0; at < stream.size(); ++i) {
        const size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], stream.size() - at);
        const auto piece = all.subspan(at, n);
        at += lend ? cutter.lend(piece) : cutter.append(piece);
        for (Cut c = cutter.next(); c.kind != K::NeedMore; c = cutter.next()) {
            out.events.push_back(std::to_string(static_cast<int>(c.kind)) + std::string(c.bytes.begin(), c.bytes.end()));
            if (c.kind == K::Frame || c.kind == K::BadChecksum) ++out.judged;
            if (c.kind == K::Frame && c.bytes.size() == refused_size) cutter.reject();
        }
        if (lend) cutter.keep();
        out.events.push_back("held " + std::string(cutter.held().begin(), cutter.held().end()));
    }
    return out;
}

TEST(FrameCutter, LendGivesWhatAppendGivesAndChecksEachFrameOnce) {
    // Held frames completed by a sound frame, by a bad one, and one rejected after its completion;
    // frames of both checksums.
    const Bytes f1 = sensor_frame(1), inner = sensor_frame(5);
    Bytes bad = sensor_frame(7);
    bad.back() ^= 0xFF;
    const Bytes outer = wvtest::qab_frame(3, 1, inner);
    const Bytes h1 = wvtest::zelto_frame(1, 2, Bytes{1, 2, 3, 4, 5}), h2 = wvtest::zelto_frame(1, 2, Bytes(9, 7));
    Bytes h_bad = h2;
    h_bad.back() ^= 0x01;
    // The same past the floor from which chunks are lent, frames held across it.
    const Bytes big1 = kit_of(300, 1), big2 = kit_of(700, 2);
    Bytes big_bad = kit_of(400, 3);
    big_bad.back() ^= 0xFF;
    const Bytes hb1 = wvtest::zelto_frame(1, 2, Bytes(501, 5)), hb2 = wvtest::zelto_frame(1, 2, Bytes(298, 6));
    Bytes hb_bad = wvtest::zelto_frame(1, 2, Bytes(399, 7));
    hb_bad.back() ^= 0x01;
    struct Stream {
        MsgType kind;
        Bytes bytes;
    };
    const Stream streams[] = {
        {MsgType::Qab, cat({f1, bad, f1, f1})},
        {MsgType::Qab, cat({f1, outer, f1})},
        {MsgType::Qab, cat({Bytes{1, 2, 3}, f1, f1})},
        {MsgType::Zelto, cat({h1, h_bad, Bytes{9}, h2, h1})},
        {MsgType::Qab, cat({big1, big_bad, big1, Bytes{1, 2, 3}, outer, f1, big2, f1, big1})},
        {MsgType::Zelto, cat({hb1, hb_bad, Bytes{9}, hb2, h1, hb1})},
    };
    for (const auto& s : streams) {
        const Bytes& stream = s.bytes;
        // Every split in two, then every piece size.
        std::vector<std::vector<size_t>> chunkings;
        for (size_t split = 1; split < stream.size(); ++split) chunkings.push_back({split, stream.size()});
        for (size_t size = 1; size <= stream.size(); ++size) chunkings.push_back({size});
        for (const auto& sizes : chunkings) {
            SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(s.kind) << ", first piece " << sizes[0]
                                              << (sizes.size() > 1 ? " then the rest" : " each"));
            const FrameCutter cutter(header_entry(s.kind), BUFFER_MAX_SIZE);
            Fed fed[2];
            for (bool lend : {false, true}) {
#ifdef WV_TEST_CRC16_SYMBOL
                counted_checksums::calls = 0;
#endif
                fed[lend] = feed(cutter, stream, sizes, lend, outer.size());
#ifdef WV_TEST_CRC16_SYMBOL
                ASSERT_EQ(counted_checksums::calls, fed[lend].judged) << (lend ? "lent" : "appended") << ": one checksum per frame";
#endif
            }
            ASSERT_EQ(fed[true].events, fed[false].events);
        }
    }
#ifndef WV_TEST_CRC16_SYMBOL
    GTEST_SKIP() << "the checksum count needs the link's wrapping (GNU ld, libstdc++); the results were compared";
#endif
}

TEST(FrameCutter, KindWithoutFramesHoldsNothing) {
    FrameCutter cutter(header_entry(MsgType::Vantrel), BUFFER_MAX_SIZE);
    cutter.append(Bytes{'H', 'Q', 'V', 'T', 0, 0, 0xFF, 0xFF, 1, 2, 3});
    EXPECT_EQ(cuts(cutter), (std::vector<std::string>{"NeedMore:0"}));
    EXPECT_TRUE(cutter.held().empty());
}

}  // namespace

}  // namespace test_msg_parser_cutter
