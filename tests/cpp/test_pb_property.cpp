// Properties of the engine over every registered message type: decode(encode(m)) == m for random
// records, and decoding arbitrary or damaged bytes never crashes and never yields a record that
// fails to re-encode stably.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "protobuf/qab_proto.hpp"
#include "pb_test_util.hpp"

namespace test_pb_property {

namespace {

// Every field kind at once, with the two-byte keys of fields 126 and 127.
#define PBT_ALL_KINDS(F)                          \
    F(1, i, INT32, _)                             \
    F(2, u, UINT32, _)                            \
    F(3, big, UINT64, _)                          \
    F(4, b, BOOL, _)                              \
    F(5, f, FLOAT, _)                             \
    F(6, s, STRING, _)                            \
    F(7, y, BYTES, _)                             \
    F(8, e, ENUM, wv::qab_proto::Port)            \
    F(9, m, MSG, wv::qab_proto::Xyz)              \
    F(10, ri, REP_INT32, _)                       \
    F(11, ru, REP_UINT32, _)                      \
    F(12, re, REP_ENUM, wv::qab_proto::SensType)  \
    F(13, rf, REP_FLOAT, _)                       \
    F(14, ry, REP_BYTES, _)                       \
    F(15, rm, REP_MSG, wv::qab_proto::Xyz)        \
    F(126, k126, UINT32, _)                       \
    F(127, k127, INT32, _)
WV_PB_MESSAGE(AllKinds, PBT_ALL_KINDS)
WV_PB_DESCRIBE(AllKinds, "AllKinds", PBT_ALL_KINDS)

using wv::pb::testing::AnyMsg;
using wv::pb::testing::RandomFiller;

std::vector<uint8_t> encode(const AnyMsg& m) {
    std::vector<uint8_t> out;
    wv::pb::engine::encode(m.desc(), m.get(), out);
    return out;
}

std::string debug(const AnyMsg& m) {
    std::string s;
    wv::pb::engine::debug(m.desc(), m.get(), s);
    return s;
}

}  // namespace

TEST(PbProperty, AllKindsRoundTrip) {
    RandomFiller fill(1);
    for (int i = 0; i < 2000; ++i) {
        AllKinds m;
        fill.fill(AllKinds::descriptor(), &m);
        auto bytes = wv::pb::encode_to_vec(m);
        ASSERT_EQ(bytes.size(), wv::pb::encoded_len(m));
        auto back = wv::pb::decode<AllKinds>(bytes);
        ASSERT_TRUE(back.has_value()) << back.error().debug_text();
        ASSERT_EQ(*back, m) << wv::pb::debug_text(m);
    }
}

TEST(PbProperty, TwoByteKeysAndUint64) {
    AllKinds m;
    m.k126 = 1;
    m.k127 = 2;
    m.big = 1ull << 63;
    EXPECT_EQ(pbt::to_hex(wv::pb::encode_to_vec(m)), "18 80 80 80 80 80 80 80 80 80 01 F0 07 01 F8 07 02");
}

TEST(PbProperty, EveryMessageRoundTrips) {
    RandomFiller fill(2);
    for (const auto& t : wv::pb::testing::registry()) {
        for (int i = 0; i < 300; ++i) {
            AnyMsg m(t);
            fill.fill(m.desc(), m.get());
            const auto bytes = encode(m);
            AnyMsg back(t);
            auto r = wv::pb::engine::merge(back.desc(), back.get(), bytes);
            ASSERT_TRUE(r.has_value()) << t.name << ": " << r.error().debug_text();
            ASSERT_EQ(debug(back), debug(m)) << t.name;
            ASSERT_EQ(encode(back), bytes) << t.name;
        }
    }
}

TEST(PbProperty, ArbitraryBytesNeverCrash) {
    RandomFiller fill(3);
    auto& rng = fill.rng();
    size_t ok = 0, failed = 0;
    for (const auto& t : wv::pb::testing::registry()) {
        for (int i = 0; i < 3000; ++i) {
            std::vector<uint8_t> input;
            if (i % 2 == 0) {
                input = fill.bytes(64);
            } else {
                // A valid encoding, damaged: bytes changed, cut short or extended.
                AnyMsg src(t);
                fill.fill(src.desc(), src.get());
                input = encode(src);
                const int edits = 1 + static_cast<int>(rng() % 3);
                for (int e = 0; e < edits && !input.empty(); ++e) {
                    switch (rng() % 3) {
                        case 0: input[rng() % input.size()] = static_cast<uint8_t>(rng()); break;
                        case 1: input.resize(rng() % input.size()); break;
                        default: input.push_back(static_cast<uint8_t>(rng())); break;
                    }
                }
            }
            AnyMsg m(t);
            auto r = wv::pb::engine::merge(m.desc(), m.get(), input);
            if (!r) {
                ++failed;
                EXPECT_FALSE(r.error().description.empty());
                continue;
            }
            ++ok;
            // Whatever decoded re-encodes to bytes that decode to the same record.
            const auto once = encode(m);
            AnyMsg again(t);
            ASSERT_TRUE(wv::pb::engine::merge(again.desc(), again.get(), once).has_value()) << t.name;
            ASSERT_EQ(encode(again), once) << t.name;
            std::string json;
            (void)wv::pb::engine::json(m.desc(), m.get(), json);
            (void)debug(m);
        }
    }
    EXPECT_GT(ok, 100u);
    EXPECT_GT(failed, 100u);
}

TEST(PbProperty, HeldMaskNamesExactlyTheSubMessagesThatAreSet) {
    // The JSON writer skips the sub-message rows whose bit is clear: each row's bit must be its
    // own, for every table (including the two-byte field numbers of AllKinds).
    std::vector<std::pair<const wv::pb::MessageDesc*, std::shared_ptr<void>>> cases;
    cases.emplace_back(&AllKinds::descriptor(), std::make_shared<AllKinds>());
    for (const auto& t : wv::pb::testing::registry())
        cases.emplace_back(&t.desc(), std::shared_ptr<void>(t.create(), t.destroy));
    size_t with_mask = 0;
    for (auto& [d, msg] : cases) {
        if (d->held == nullptr) continue;  // a table written by hand: the writer asks each field
        ++with_mask;
        EXPECT_EQ(d->held(msg.get()), 0u) << d->name;
        for (size_t i = 0; i < d->fields.size(); ++i) {
            const auto& f = d->fields[i];
            if (f.kind != wv::pb::Kind::Message) continue;
            const uint64_t before = d->held(msg.get());
            f.sub().opt_emplace(f.at(msg.get()));
            EXPECT_EQ(d->held(msg.get()), before | (uint64_t{1} << i)) << d->name << "." << f.name;
        }
    }
    EXPECT_GT(with_mask, cases.size() / 2);  // the macro-described tables all have one
}

#undef PBT_ALL_KINDS

}  // namespace test_pb_property
