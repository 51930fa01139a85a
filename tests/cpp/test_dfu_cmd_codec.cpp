// The firmware-update command frame: builders, the reply check and parser, the frame cutter.
#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "proto/zelto/dfu_cmd_builder.hpp"
#include "proto/zelto/dfu_cmd_parser.hpp"
#include "utils/crc.hpp"

namespace test_dfu_cmd_codec {

namespace pz = wv::proto::zelto;
using Bytes = std::vector<uint8_t>;

namespace {
Bytes framed(uint8_t id, Bytes data) {
    Bytes f{0xA5, id, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    uint8_t s = 0;
    for (auto b : f) s = static_cast<uint8_t>(s + b);
    f.push_back(s);
    return f;
}

// What the cutter hands on, in order: ('f', a frame) and ('d', a run of dropped bytes).
using Event = std::pair<char, Bytes>;
struct Collect final : pz::DfuFrameSink {
    std::vector<Event> events;
    void frame(std::span<const uint8_t> f) override { events.emplace_back('f', Bytes(f.begin(), f.end())); }
    void dropped(std::span<const uint8_t> b) override { events.emplace_back('d', Bytes(b.begin(), b.end())); }
    std::vector<Event> take() { return std::exchange(events, {}); }
};
}  // namespace

TEST(DfuCmdBuilder, WorkedFrames) {
    EXPECT_EQ(pz::build_dfu_query(1, false), (Bytes{0xA5, 0x01, 0x01, 0xF0, 0x97}));
    EXPECT_EQ(pz::build_dfu_exit(2, false), (Bytes{0xA5, 0x02, 0x02, 0xF4, 0x04, 0xA1}));
    EXPECT_EQ(pz::build_dfu_query(1, true), (Bytes{0xF0}));
    EXPECT_EQ(pz::build_dfu_exit(9, true), (Bytes{0xF4, 0x04}));
    EXPECT_EQ(pz::build_dfu_done(3, 0x11223344, true), (Bytes{0xF3, 0x11, 0x22, 0x33, 0x44}));
    const uint32_t g = pz::kDfuGuard;
    EXPECT_EQ(pz::build_dfu_start(1, 0x01020304, true),
              (Bytes{0xF1, 0x02, 0x03, 0x04, uint8_t(g >> 16), uint8_t(g >> 8), uint8_t(g)}))
        << "sizes keep their low 24 bits";
    auto t = pz::build_dfu_transfer(1, 0x1ABCDEF, Bytes{9, 8}, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (Bytes{0xF2, 0xAB, 0xCD, 0xEF, 9, 8}));
}

TEST(DfuCmdBuilder, DataLengthLimit) {
    Bytes chunk(60, 0x55);
    auto ok = pz::build_dfu_transfer(7, 0, chunk, false);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 68u);
    EXPECT_EQ((*ok)[2], 64);
    auto ok_raw = pz::build_dfu_transfer(7, 0, chunk, true);
    ASSERT_TRUE(ok_raw);
    EXPECT_EQ(ok_raw->size(), 64u);
    chunk.push_back(0);
    auto bad = pz::build_dfu_transfer(7, 0, chunk, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "DATA length exceeds 64 bytes");
    EXPECT_FALSE(pz::build_dfu_frame(0xF2, Bytes(64, 0), 1, true));
}

TEST(DfuCmdParser, FrameChecksInOrder) {
    struct Case {
        Bytes frame;
        const char* error;
    } cases[] = {
        {{0xA5, 0x01}, "Invalid response length: expected at least 4, got [165, 1]"},
        {{0xA6, 0x01, 0x01, 0xF0, 0x98}, "Invalid response header: expected 0xA5, response: [166, 1, 1, 240, 152]"},
        {{0xA5, 0x01, 0x02, 0xF0, 0x97}, "Invalid response length: expected 6, got 5"},
        {{0xA5, 0x01, 0x01, 0xF0, 0x98}, "Invalid checksum: expected 151, got 152"},
        // the sum wraps modulo 256
        {{0xA5, 0xFF, 0x02, 0xF4, 0x00, 0x00}, "Invalid checksum: expected 154, got 0"},
        {{0xA5, 0x01, 0x00, 0xA6}, "No data in response"},
    };
    for (const auto& c : cases) {
        auto r = pz::parse_dfu_frame(c.frame);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
    auto good = pz::parse_dfu_frame(framed(0x22, {0xF3, 0x00, 0x99}));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->first, 0x22);
    EXPECT_EQ(good->second, (Bytes{0xF3, 0x00, 0x99}));
}

TEST(DfuCmdParser, Responses) {
    auto info = pz::parse_dfu_response(1, Bytes{0xF0, 1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(info);
    auto& di = std::get<pz::DfuDeviceInfo>(*info);
    EXPECT_EQ(di.fw_version, "1.2.3");
    EXPECT_EQ(di.hw_version, "4.5.6");
    auto info2 = pz::parse_dfu_response(1, Bytes{0xF0, 0x0A, 0x00, 0xFF, 0x00, 0x00, 0x01, 0xEE});
    ASSERT_TRUE(info2);
    EXPECT_EQ(std::get<pz::DfuDeviceInfo>(*info2).fw_version, "10.0.255");
    EXPECT_EQ(std::get<pz::DfuDeviceInfo>(*info2).hw_version, "0.0.1");

    auto td = pz::parse_dfu_response(3, Bytes{0xF2, 0x00, 0x00, 0x3C});
    ASSERT_TRUE(td);
    EXPECT_EQ(std::get<pz::DfuTransferData>(*td).next_offset, 60u);
    EXPECT_EQ(std::get<pz::DfuTransferData>(*td).device_id, 3);
    auto big = pz::parse_dfu_response(3, Bytes{0xF2, 0xFF, 0xFE, 0xFD});
    ASSERT_TRUE(big);
    EXPECT_EQ(std::get<pz::DfuTransferData>(*big).next_offset, 0xFFFEFDu);
    EXPECT_EQ(std::get<pz::DfuStartUpgrade>(*pz::parse_dfu_response(1, Bytes{0xF1, 7})).status, 7);
    EXPECT_EQ(std::get<pz::DfuTransferDone>(*pz::parse_dfu_response(1, Bytes{0xF3, 2})).status, 2);
    EXPECT_EQ(std::get<pz::DfuExitUpgrade>(*pz::parse_dfu_response(1, Bytes{0xF4, 0})).status, 0);

    struct Bad {
        Bytes data;
        const char* error;
    } bad[] = {
        {{0xF0, 1, 2, 3, 4, 5}, "Invalid device info response"},
        {{0xF1}, "Invalid start upgrade response"},
        {{0xF2, 0x00, 0x3C}, "Invalid transfer data response"},
        {{0xF3}, "Invalid transfer done response"},
        {{0xF4}, "Invalid exit upgrade response"},
        {{0xF5, 0}, "Unknown command type"},
        {{0x01}, "Unknown command type"},
    };
    for (const auto& b : bad) {
        auto r = pz::parse_dfu_response(1, b.data);
        ASSERT_FALSE(r) << b.error;
        EXPECT_EQ(r.error().message, b.error);
    }
}

TEST(DfuFrameCutter, SplitJoinedAndNoisyReads) {
    const Bytes a = framed(1, {0xF2, 0, 0, 60});
    const Bytes b = framed(1, {0xF3, 0});
    pz::DfuFrameCutter cut;
    Collect out;
    // One byte at a time: nothing until the last byte arrives.
    for (size_t i = 0; i + 1 < a.size(); ++i) {
        cut.push(Bytes{a[i]}, out);
        EXPECT_TRUE(out.events.empty()) << i;
    }
    cut.push(Bytes{a.back()}, out);
    EXPECT_EQ(out.take(), (std::vector<Event>{{'f', a}}));
    // Two replies and the start of a third in one read.
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), a.begin(), a.begin() + 2);
    cut.push(joined, out);
    EXPECT_EQ(out.take(), (std::vector<Event>{{'f', a}, {'f', b}}));
    EXPECT_EQ(cut.pending(), 2u);
    cut.push(Bytes(a.begin() + 2, a.end()), out);
    EXPECT_EQ(out.take(), (std::vector<Event>{{'f', a}}));
    // Noise before a reply, a reply with a bad sum, then a good one: the noise and the bad reply
    // are one dropped run, handed on before the good reply.
    Bytes noisy{0x00, 0x13, 0x37};
    Bytes corrupt = b;
    corrupt.back() ^= 0x40;
    noisy.insert(noisy.end(), corrupt.begin(), corrupt.end());
    Bytes junk = noisy;
    noisy.insert(noisy.end(), b.begin(), b.end());
    cut.push(noisy, out);
    EXPECT_EQ(out.take(), (std::vector<Event>{{'d', junk}, {'f', b}}));
    EXPECT_EQ(cut.pending(), 0u);
}

TEST(DfuFrameCutter, StrayHeaderDoesNotHoldBackAReply) {
    // 0xA5 with a length that promises 60 bytes, then a whole reply: the reply comes out at once,
    // the stray header dropped before it.
    const Bytes reply = framed(1, {0xF1, 0});
    Bytes read{0xA5, 0x01, 0x3C};
    read.insert(read.end(), reply.begin(), reply.end());
    pz::DfuFrameCutter cut;
    Collect out;
    cut.push(read, out);
    EXPECT_EQ(out.take(), (std::vector<Event>{{'d', {0xA5, 0x01, 0x3C}}, {'f', reply}}));
    // A length beyond any frame is no header at all.
    cut.push(Bytes{0xA5, 0x01, 0x90, 0x00}, out);
    EXPECT_EQ(out.take(), (std::vector<Event>{{'d', {0xA5, 0x01, 0x90, 0x00}}}));
    cut.push(reply, out);
    EXPECT_EQ(out.take(), (std::vector<Event>{{'f', reply}}));
    // "A5 00 00" sums to the 0xA5 of the reply behind it, but an empty frame is no frame: the
    // reply's header is not eaten as its checksum (found by the fuzzer).
    Bytes stray{0xA5, 0x00, 0x00};
    stray.insert(stray.end(), reply.begin(), reply.end());
    cut.push(stray, out);
    EXPECT_EQ(out.take(), (std::vector<Event>{{'d', {0xA5, 0x00, 0x00}}, {'f', reply}}));
}

TEST(DfuCrc, WordsOfTheImage) {
    // Word-wise CRC-32: the MPEG-2 CRC of the bytes reversed within each 4-byte group.
    const Bytes a{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
    const Bytes swapped{0x34, 0x33, 0x32, 0x31, 0x38, 0x37, 0x36, 0x35};
    auto mpeg2 = [](const Bytes& d) {
        uint32_t c = 0xFFFFFFFF;
        for (uint8_t b : d) {
            c ^= uint32_t{b} << 24;
            for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        return c;
    };
    EXPECT_EQ(wv::utils::crc32_words(a), mpeg2(swapped));
}

TEST(DfuFrameCutter, AnyChunkingGivesTheSameFrames) {
    // Replies of every length with noise (bytes other than the header) between them, cut at
    // random points: the same replies come out, in order, whatever the cut, and every noise byte
    // is handed on as dropped.
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        std::vector<Bytes> replies;
        Bytes stream;
        size_t noise_bytes = 0;
        const int count = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < count; ++i) {
            const size_t noise = rng() % 4;
            for (size_t k = 0; k < noise; ++k) stream.push_back(static_cast<uint8_t>(rng() % 0xA5));
            noise_bytes += noise;
            Bytes data(1 + rng() % 64);
            for (auto& b : data) b = static_cast<uint8_t>(rng());
            replies.push_back(framed(static_cast<uint8_t>(rng()), data));
            stream.insert(stream.end(), replies.back().begin(), replies.back().end());
        }
        pz::DfuFrameCutter cut;
        Collect out;
        size_t pos = 0;
        while (pos < stream.size()) {
            const size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % 40);
            cut.push(std::span(stream.data() + pos, n), out);
            pos += n;
        }
        std::vector<Bytes> got;
        size_t dropped = 0;
        for (auto& [kind, bytes] : out.events) {
            if (kind == 'f') got.push_back(bytes);
            else dropped += bytes.size();
        }
        ASSERT_EQ(got, replies) << "round " << round;
        EXPECT_EQ(dropped, noise_bytes) << "round " << round;
        EXPECT_EQ(cut.pending(), 0u);
    }
}

}  // namespace test_dfu_cmd_codec
