// Property: whatever bytes arrive, in whatever chunks, the parser neither crashes nor grows
// beyond its buffer, and every valid frame that follows the garbage is decoded, in order.
#include <gtest/gtest.h>

#include <random>

#include "proto/msg_parser.hpp"
#include "test_frame_support.hpp"

namespace test_msg_parser_property {

namespace {

using namespace wv::proto;
using wvtest::Bytes;

// The ids are 128..16383: a two-byte varint each, unique per run.
using wvtest::sensor_frame;
Bytes hand_frame(uint32_t id) {  // UMainToAppStd.message_id (field 7)
    return wvtest::zelto_frame(1, 3, wvtest::cat({Bytes{0x38}, wvtest::varint(id)}));
}

// Random bytes with prefixes (whole or cut short) and headers with random lengths mixed in.
Bytes garbage(std::mt19937& rng, const Bytes& prefix, size_t n) {
    Bytes g;
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 9);
    while (g.size() < n) {
        int k = pick(rng);
        if (k == 0) {
            g.insert(g.end(), prefix.begin(), prefix.end());
            for (int i = 0; i < 7; ++i) g.push_back(static_cast<uint8_t>(byte(rng)));
        } else if (k == 1) {
            g.insert(g.end(), prefix.begin(), prefix.begin() + 1 + byte(rng) % (prefix.size() - 1));
        } else {
            g.push_back(static_cast<uint8_t>(byte(rng)));
        }
    }
    return g;
}

uint32_t id_of(const ChannelItem& item) {
    if (auto* q = std::get_if<QabMessage>(&item.second.value))
        return q->value.index() == 3 ? std::get<3>(q->value)->msg_id : 0;
    const auto& z = std::get<ZeltoMessage>(item.second.value);
    return z.value.index() == 4 ? std::get<4>(z.value)->message_id : 0;
}

void run_case(MsgType type, uint32_t seed) {
    std::mt19937 rng(seed);
    auto parser = MsgParser::create("p", type, nullptr);
    auto sub = parser.subscribe();
    const Bytes prefix = parser.header_prefix();
    auto frame = [&](uint32_t id) { return type == MsgType::Qab ? sensor_frame(id) : hand_frame(id); };

    Bytes stream = garbage(rng, prefix, std::uniform_int_distribution<size_t>(0, 3000)(rng));
    std::vector<uint32_t> expected;
    for (uint32_t id = 128; id < 128 + 40; ++id) {
        Bytes f = frame(id);
        stream.insert(stream.end(), f.begin(), f.end());
        expected.push_back(id);
    }
    // Enough good frames to outlast any false length read out of the garbage (at most 65549).
    for (uint32_t id = 1000; stream.size() < 3000 + 40 * 20 + 70000; ++id) {
        Bytes f = frame(id);
        stream.insert(stream.end(), f.begin(), f.end());
    }

    std::uniform_int_distribution<size_t> chunk(1, 4000);
    for (size_t pos = 0; pos < stream.size();) {
        size_t n = std::min(chunk(rng), stream.size() - pos);
        parser.receive_data("p", std::span<const uint8_t>(stream.data() + pos, n));
        ASSERT_LE(parser.buffer().size(), BUFFER_MAX_SIZE);
        pos += n;
    }
    size_t matched = 0;
    while (auto n = sub.try_recv()) {
        ASSERT_EQ(n->index(), 0u);
        if (matched < expected.size() && id_of(std::get<0>(*n)) == expected[matched]) ++matched;
    }
    EXPECT_EQ(matched, expected.size()) << "seed " << seed;
}

TEST(MsgParserProperty, ResynchronisesAfterGarbageInAnyChunking) {
    for (uint32_t seed = 1; seed <= 20; ++seed) run_case(MsgType::Qab, seed);
    for (uint32_t seed = 1; seed <= 10; ++seed) run_case(MsgType::Zelto, seed);
}

TEST(MsgParserProperty, ArbitraryBytesNeverCrashAnyKind) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const auto& m : wv::enum_desc<MsgType>().members) {
        auto type = static_cast<MsgType>(m.value);
        auto parser = MsgParser::create("p", type, nullptr);
        const Bytes prefix = parser.header_prefix();
        for (int round = 0; round < 40; ++round) {
            Bytes chunk = garbage(rng, prefix, static_cast<size_t>(byte(rng)) * 8 + 1);
            parser.receive_data("p", chunk);
            ASSERT_LE(parser.buffer().size(), BUFFER_MAX_SIZE);
        }
    }
}

// A long capture of valid kit frames of many sizes, with junk (no prefix in it) and corrupted
// frames (a flipped byte: the checksum fails, whatever the flip hit) between them. Whatever
// the split points, and in one call with the whole capture of several megabytes, exactly the
// valid frames come out, in order.
struct Capture {
    Bytes bytes;
    std::vector<uint32_t> ids;
};

Capture long_capture(uint32_t seed, size_t min_size) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 9);
    std::uniform_int_distribution<size_t> raw_len(0, 2500);
    const Bytes prefix{'H', 'Q', 'V', 'T', 0x02, 0x0C};
    auto valid = [&](uint32_t id) {
        // SensorApp: msg_id (two-byte varint) and mag_data with mag_raw_data of raw_len bytes.
        const size_t n = raw_len(rng);
        Bytes inner = wvtest::cat({Bytes{0x22}, wvtest::varint(n)});
        for (size_t i = 0; i < n; ++i) inner.push_back(static_cast<uint8_t>(byte(rng)));
        const Bytes payload =
            wvtest::cat({Bytes{0x08}, wvtest::varint(id), Bytes{0x62}, wvtest::varint(inner.size()), inner});
        return wvtest::qab_frame(3, 1, payload);
    };
    Capture c;
    uint32_t id = 128;
    while (c.bytes.size() < min_size) {
        const int k = pick(rng);
        if (k == 0) {  // junk without a whole prefix
            Bytes j;
            for (size_t i = 0, n = 1 + raw_len(rng) / 10; i < n; ++i) j.push_back(static_cast<uint8_t>(byte(rng)));
            for (size_t at = 0; at + 1 < j.size(); ++at)
                if (j[at] == 'H') j[at] = 'h';
            c.bytes.insert(c.bytes.end(), j.begin(), j.end());
        } else if (k == 1) {  // a frame with one byte flipped (prefix, length, payload or checksum)
            Bytes f = valid(9999);
            const size_t at = std::uniform_int_distribution<size_t>(prefix.size(), f.size() - 1)(rng);
            f[at] ^= static_cast<uint8_t>(1 + byte(rng) % 255);
            c.bytes.insert(c.bytes.end(), f.begin(), f.end());
        } else {
            Bytes f = valid(id);
            c.bytes.insert(c.bytes.end(), f.begin(), f.end());
            c.ids.push_back(id);
            id = id == 16383 ? 128 : id + 1;
        }
    }
    // Valid frames past the longest length a flipped length byte can announce, so none waits.
    for (size_t end = c.bytes.size() + 70000; c.bytes.size() < end;) {
        Bytes f = valid(id);
        c.bytes.insert(c.bytes.end(), f.begin(), f.end());
        c.ids.push_back(id);
        id = id == 16383 ? 128 : id + 1;
    }
    return c;
}

std::vector<uint32_t> decode_in_pieces(const Capture& c, const std::vector<size_t>& cuts) {
    auto parser = MsgParser::create("p", MsgType::Qab, nullptr);
    auto sub = parser.subscribe();
    std::vector<uint32_t> got;
    size_t from = 0;
    auto drain = [&] {
        while (auto n = sub.try_recv()) {
            EXPECT_EQ(n->index(), 0u);
            if (n->index() == 0) got.push_back(id_of(std::get<0>(*n)));
        }
    };
    for (size_t to : cuts) {
        parser.receive_data("p", std::span<const uint8_t>(c.bytes.data() + from, to - from));
        EXPECT_LE(parser.buffer().size(), BUFFER_MAX_SIZE);
        from = to;
        drain();  // a real subscriber keeps pace, so the channel never lags
    }
    return got;
}

TEST(MsgParserProperty, LongCaptureYieldsExactlyItsValidFramesWhateverTheSplitPoints) {
    const Capture c = long_capture(11, 3'000'000);
    ASSERT_GT(c.bytes.size(), 3'000'000u);
    EXPECT_EQ(decode_in_pieces(c, {c.bytes.size()}), c.ids) << "whole capture in one call";

    std::mt19937 rng(5);
    for (size_t max_piece : {size_t{7}, size_t{300}, size_t{5000}, size_t{200000}}) {
        std::vector<size_t> cuts;
        std::uniform_int_distribution<size_t> piece(1, max_piece);
        for (size_t at = 0; at < c.bytes.size();) {
            at = std::min(c.bytes.size(), at + piece(rng));
            cuts.push_back(at);
        }
        EXPECT_EQ(decode_in_pieces(c, cuts), c.ids) << "pieces of at most " << max_piece;
    }
}

}  // namespace

}  // namespace test_msg_parser_property
