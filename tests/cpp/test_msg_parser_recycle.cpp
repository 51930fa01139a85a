// The storage of a decoded message that nobody keeps goes to the next decodes on the same
// thread; a message a subscriber holds is never touched again.
#include <gtest/gtest.h>

#include <thread>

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

}  // namespace

}  // namespace test_msg_parser_recycle
