// The storage of a decoded message that nobody keeps goes to the next decodes on the same
// thread; a message a subscriber holds is never touched again.
#include <gtest/gtest.h>

#include <new>
#include <thread>
#include <vector>

#include "protobuf/qab_proto.hpp"
#include "proto/msg_parser.hpp"
#include "test_frame_support.hpp"

namespace test_msg_parser_recycle {

namespace {

using namespace wv::proto;
using wv::qab_proto::SensorApp;
using wvtest::Bytes;

// IMU samples of `n` raw bytes each and `channels` analogue channels of `n` bytes each.
SensorApp samples(uint32_t id, size_t n, size_t channels) {
    SensorApp m;
    m.msg_id = id;
    m.imu_data.emplace();
    m.imu_data->acc_raw_data.assign(n, static_cast<uint8_t>(id));
    m.imu_data->euler_raw_data.assign(n / 4, static_cast<float>(id));
    m.afe_data.emplace();
    for (size_t c = 0; c < channels; ++c) m.afe_data->channel_adc_value.emplace_back(n, static_cast<uint8_t>(id + c));
    return m;
}

TEST(PbRecycle, ADecodeAfterARecycleFillsTheGivenStorageWithTheSameValue) {
    const SensorApp big = samples(1, 60, 8), small = samples(2, 12, 3);
    const auto small_wire = wv::pb::encode_to_vec(small);
    auto first = wv::pb::decode<SensorApp>(wv::pb::encode_to_vec(big));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(*first, big);
    wv::pb::recycle(*first);
    auto second = wv::pb::decode<SensorApp>(small_wire);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, small);
    // The blocks of the first message, not new ones of the second's size.
    EXPECT_GE(second->imu_data->acc_raw_data.capacity(), 60u);
    EXPECT_GE(second->imu_data->euler_raw_data.capacity(), 15u);
    EXPECT_GE(second->afe_data->channel_adc_value.capacity(), 8u);
    for (const auto& ch : second->afe_data->channel_adc_value) EXPECT_GE(ch.capacity(), 60u);
}

// Records the IMU raw bytes of each message it is handed, and their room.
struct ImuSink final : MessageSink {
    std::vector<size_t> room;
    bool deliver(const std::string&, const ParsedMessage& m) override {
        const auto& q = std::get<QabMessage>(m.value);
        room.push_back(std::get<3>(q.value)->imu_data->acc_raw_data.capacity());
        return true;
    }
};

Bytes frame(const SensorApp& m) { return wvtest::qab_frame(3, 1, wv::pb::encode_to_vec(m)); }

TEST(PbRecycle, AParserReusesOnlyWhatNoSubscriberKeeps) {
    const Bytes frames = wvtest::cat({frame(samples(1, 200, 1)), frame(samples(2, 10, 1))});
    {
        ImuSink sink;
        auto parser = MsgParser::create("p", MsgType::Qab, &sink);
        parser.receive_data("p", frames);
        ASSERT_EQ(sink.room.size(), 2u);
        EXPECT_GE(sink.room[1], 200u) << "the second message is decoded into the first one's storage";
    }
    // On a thread of its own: its spare storage starts empty.
    std::thread([&] {
        ImuSink sink;
        auto parser = MsgParser::create("p", MsgType::Qab, &sink);
        auto sub = parser.subscribe();
        parser.receive_data("p", frames);
        ASSERT_EQ(sink.room.size(), 2u);
        EXPECT_LT(sink.room[1], 200u) << "the first message is the subscriber's";
        for (uint32_t id : {1u, 2u}) {
            auto n = sub.try_recv();
            ASSERT_TRUE(n && n->index() == 0);
            const auto& q = std::get<QabMessage>(std::get<0>(*n).second.value);
            EXPECT_EQ(*std::get<3>(q.value), samples(id, id == 1 ? 200 : 10, 1));
        }
    }).join();
}

// On a thread of its own, whose spares start empty: decodes `m` and recycles it `times` times.
void decode_and_recycle(const SensorApp& m, int times) {
    const auto wire = wv::pb::encode_to_vec(m);
    for (int i = 0; i < times; ++i) {
        std::vector<SensorApp> kept;
        for (int k = 0; k < 8; ++k) {  // several at once: each takes its own blocks
            auto d = wv::pb::decode<SensorApp>(wire);
            ASSERT_TRUE(d.has_value());
            kept.push_back(std::move(*d));
        }
        for (auto& k : kept) wv::pb::recycle(k);
    }
}

TEST(PbRecycle, WhatAThreadKeepsIsBoundedInBytesAndGivenBackOnRequest) {
    // Blocks just under the largest size kept, many to a message: without a bound in bytes a
    // thread would keep 64 of each kind, a quarter of a megabyte each.
    std::thread([] {
        decode_and_recycle(samples(1, 4000, 40), 4);
        const size_t held = wv::pb::spares_held();
        EXPECT_GT(held, 0u);
        EXPECT_LE(held, 96u * 1024) << "a thread keeps at most 32 KB of each kind";
        wv::pb::release_spares();
        EXPECT_EQ(wv::pb::spares_held(), 0u);
        // And decodes go on, allocating again.
        auto again = wv::pb::decode<SensorApp>(wv::pb::encode_to_vec(samples(2, 100, 2)));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, samples(2, 100, 2));
    }).join();
    // Another thread's spares are its own: a release here leaves them alone.
    std::thread([] {
        decode_and_recycle(samples(1, 100, 4), 2);
        const size_t held = wv::pb::spares_held();
        ASSERT_GT(held, 0u);
        std::thread([] { wv::pb::release_spares(); }).join();
        EXPECT_EQ(wv::pb::spares_held(), held);
    }).join();
}

// Fails the delivery of the message with id `fail_at`: by returning false, or by throwing.
struct FailingSink final : MessageSink {
    uint32_t fail_at;
    bool throws;
    std::vector<size_t> spares_at_delivery;
    FailingSink(uint32_t at, bool t) : fail_at(at), throws(t) {}
    bool deliver(const std::string&, const ParsedMessage& m) override {
        spares_at_delivery.push_back(wv::pb::spares_held());
        const auto& q = std::get<QabMessage>(m.value);
        if (std::get<3>(q.value)->msg_id != fail_at) return true;
        if (throws) throw std::bad_alloc();
        return false;
    }
};

TEST(PbRecycle, AParserWhoseDeliveryRanOutOfMemoryGivesBackWhatItsThreadKept) {
    Bytes frames;
    for (uint32_t id = 1; id <= 6; ++id) frames = wvtest::cat({frames, frame(samples(id, 200, 4))});
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "the sink throws std::bad_alloc" : "the sink reports no memory");
        std::thread([&] {
            decode_and_recycle(samples(9, 100, 4), 1);  // this thread keeps storage for eight messages
            FailingSink sink(4, throws);
            auto parser = MsgParser::create("p", MsgType::Qab, &sink);
            if (throws) {
                EXPECT_THROW(parser.receive_data("p", frames), std::bad_alloc);
            } else {
                parser.receive_data("p", frames);
                EXPECT_TRUE(parser.undelivered());
            }
            ASSERT_EQ(sink.spares_at_delivery.size(), 4u);
            EXPECT_GT(sink.spares_at_delivery[3], 0u) << "the thread kept storage up to the failure";
            EXPECT_EQ(wv::pb::spares_held(), 0u);
        }).join();
    }
}

}  // namespace

}  // namespace test_msg_parser_recycle
