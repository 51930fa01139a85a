// Property: whatever bytes arrive, in whatever chunks, the parser neither crashes nor grows
// beyond its buffer, and every valid frame that follows the garbage is decoded, in order.
#include <gtest/gtest.h>

#include <random>

#include "proto/msg_parser.hpp"
#include "test_frame_support.hpp"

namespace {

using namespace wv::proto;
using wvtest::Bytes;

// SensorApp with a two-byte msg_id varint (128..16383), so ids are unique per run.
Bytes sensor_frame(uint32_t id) {
    return wvtest::qab_frame(3, 1, Bytes{0x08, static_cast<uint8_t>(0x80 | (id & 0x7F)), static_cast<uint8_t>(id >> 7)});
}
Bytes hand_frame(uint32_t id) {  // UMainToAppStd.message_id (field 7)
    return wvtest::zelto_frame(1, 3, Bytes{0x38, static_cast<uint8_t>(0x80 | (id & 0x7F)), static_cast<uint8_t>(id >> 7)});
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
    auto parser = MsgParser::create("p", type);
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
        auto parser = MsgParser::create("p", type);
        const Bytes prefix = parser.header_prefix();
        for (int round = 0; round < 40; ++round) {
            Bytes chunk = garbage(rng, prefix, static_cast<size_t>(byte(rng)) * 8 + 1);
            parser.receive_data("p", chunk);
            ASSERT_LE(parser.buffer().size(), BUFFER_MAX_SIZE);
        }
    }
}

}  // namespace
