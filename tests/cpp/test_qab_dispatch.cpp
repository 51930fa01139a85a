// Kit request frames with their process-wide ids, and the dispatch of decoded kit messages.
#include <gtest/gtest.h>

#include "proto/msg_parser.hpp"
#include "proto/qab/msg_builder.hpp"
#include "qab/buffers.hpp"
#include "qab/data.hpp"
#include "test_frame_support.hpp"
#include "test_modbus_support.hpp"
#include "utils/crc.hpp"

namespace test_qab_dispatch {

namespace {

using namespace wv;
using namespace wv::proto::qab;
using wv::log::Level;
using Bytes = std::vector<uint8_t>;

// Header, payload and CRC of a kit frame from the host.
void expect_kit_frame(const Bytes& frame, uint8_t destination, const Bytes& payload) {
    // A host kit frame is 11 header bytes, then the payload, then 2 CRC bytes, so a 4-byte payload
    // makes a 17-byte frame.
    ASSERT_EQ(frame.size(), 13 + payload.size());
    const Bytes head{'H', 'Q', 'V', 'T', 0x02, 0x0C, static_cast<uint8_t>(payload.size()), 0x00, 0x01, destination, 0x00};
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 11), head);
    EXPECT_EQ(Bytes(frame.begin() + 11, frame.end() - 2), payload);
    // The CRC covers the whole frame except its last two bytes and is stored low byte first: a CRC
    // of 0x1234 ends the frame with 0x34, 0x12.
    uint16_t crc = utils::crc16_modbus(std::span(frame).first(frame.size() - 2));
    EXPECT_EQ(frame[frame.size() - 2], crc & 0xFF);
    EXPECT_EQ(frame[frame.size() - 1], crc >> 8);
}

TEST(QabRequestFrames, EncodersFrameForTheirModuleAndLogTheirJson) {
    wvtest::CaptureSink sink;
    // The dongle and the sensor get different destination bytes (2 and 3), and each encoder hands
    // back the id it put into the message.
    auto [id, dongle] = encode_app_to_dongle(dongle_request(1, qab_proto::DongleMsgType::ConfigGet));
    EXPECT_EQ(id, 1u);
    expect_kit_frame(dongle, 2, {0x08, 0x01, 0x10, 0x02});
    auto [id2, sensor] = encode_app_to_sensor(to_app_sensor(1, command_request(qab_proto::MsgCmd::GetDeviceInfo)));
    EXPECT_EQ(id2, 1u);
    expect_kit_frame(sensor, 3, {0x08, 0x01, 0x10, 0x01});
    auto [id3, box] = encode_app_to_mcu(to_app_to_control_box(7, command_request(qab_proto::MsgCmd::GetPortStat)));
    EXPECT_EQ(id3, 7u);
    expect_kit_frame(box, 3, {0x08, 0x07, 0x10, 0x03});
    // An id of 0 leaves the id field out, both in the payload (two bytes instead of four) and in
    // the logged JSON.
    auto [id0, zero] = encode_app_to_sensor(to_app_sensor(0, command_request(qab_proto::MsgCmd::GetDeviceInfo)));
    EXPECT_EQ(id0, 0u);
    expect_kit_frame(zero, 3, {0x10, 0x01});
    // A message type the enum does not name is still framed with its raw value, though its log
    // line carries no JSON.
    auto [id9, odd] = encode_app_to_dongle(dongle_request(1, static_cast<qab_proto::DongleMsgType>(9)));
    expect_kit_frame(odd, 2, {0x08, 0x01, 0x10, 0x09});

    // Only the builder's own records are kept, so records from other code cannot change the
    // expected list.
    const std::string target = "wv_zelto_sdk::proto::qab::msg_builder::qab_msg_builder";
    std::vector<std::string> lines;
    for (const auto& r : sink.at(Level::Info))
        if (r.target == target) lines.push_back(r.message);
    // Each encode logs one Info record in call order; the sensor line has no "msg: " prefix,
    // unlike the dongle and control-box lines.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"(encode_app_to_dongle, msg: {"msgId":1,"msgType":"CONFIG_GET"})",
                         R"(encode_app_to_sensor, {"msgId":1,"msgCmd":"GET_DEVICE_INFO"})",
                         R"(encode_app_to_mcu, msg: {"msgId":7,"msgCmd":"GET_PORT_STAT"})",
                         R"(encode_app_to_sensor, {"msgCmd":"GET_DEVICE_INFO"})",
                         "encode_app_to_dongle, msg: ",
                     }));

    // Info filtered out: the same frame, no record.
    sink.clear();
    // With Info filtered out, encoding produces the same bytes and skips only the record.
    wv::log::set_max_level(Level::Warn);
    auto quiet = encode_app_to_sensor(to_app_sensor(1, command_request(qab_proto::MsgCmd::GetDeviceInfo))).second;
    EXPECT_EQ(quiet, sensor);
    EXPECT_TRUE(sink.at(Level::Info).empty());
}

// The counter is process-wide, so its value is saved here and restored at the end, leaving later
// tests unaffected.
TEST(QabRequestFrames, IdsComeFromOneWrappingCounter) {
    auto& counter = QAB_MSG_ID();
    const uint32_t saved = counter.load();
    // next_msg_id returns the current value and then advances it, so two calls in a row differ by
    // one.
    const uint32_t a = next_msg_id();
    const uint32_t b = next_msg_id();
    EXPECT_EQ(b, a + 1);
    // After the largest uint32_t value, the next id wraps to 0 and then goes on to 1.
    counter.store(4294967295u);
    EXPECT_EQ(next_msg_id(), 4294967295u);
    EXPECT_EQ(next_msg_id(), 0u);
    EXPECT_EQ(next_msg_id(), 1u);
    counter.store(saved);
}

TEST(QabRequestFrames, SensorRequestsFollowTheControlBoxFlag) {
    auto req = imu_config_request(QabImuSampleRate::IMU_SR_100);
    const Bytes body{0x08, 0x04, 0x52, 0x04, 0x08, 0x03, 0x10, 0x04};
    wvtest::CaptureSink sink;
    expect_kit_frame(sensor_request_frame(4, req), 3, body);
    // The control-box flag changes which encoder logs (sensor or mcu) but not the frame bytes. It
    // is set back to false so later tests see the default.
    proto::QAB_USE_CTRL_BOX().store(true);
    expect_kit_frame(sensor_request_frame(4, req), 3, body);
    proto::QAB_USE_CTRL_BOX().store(false);
    auto lines = sink.messages(Level::Info);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("encode_app_to_sensor, {")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("encode_app_to_mcu, msg: {")) << lines[1];
    // The id 300 takes two bytes, 0xAC 0x02, as a base-128 varint: 300 = 2·128 + 44, and 44 with
    // the continuation bit set is 0xAC.
    expect_kit_frame(dongle_request_frame(300, qab_proto::DongleMsgType::PairStat), 2, {0x08, 0xAC, 0x02, 0x10, 0x05});
}

// ---- dispatch --------------------------------------------------------------------------------

struct Responses final : qab::MsgRespHook {
    // Guards `got` and `mag_held`, which deliver appends to on whichever thread the dispatch calls
    // it from.
    std::mutex m;
    std::vector<std::pair<std::string, proto::QabMessage>> got;
    // Taking the size of MAG_BUFFER at each reply shows which samples had been buffered before
    // that reply arrived.
    std::vector<size_t> mag_held;  // records in MAG_BUFFER at each reply
    void deliver(const std::string& id, const proto::QabMessage& msg) override {
        std::lock_guard lk(m);
        got.emplace_back(id, msg);
        mag_held.push_back(qab::MAG_BUFFER().size());
    }
};

struct DispatchFixture : ::testing::Test {
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // The sample buffers are process-wide, so they are emptied and their limits restored both
    // before and after each test. One test lowers the FLEX limit to 0.
    static void reset() {
        qab::AFE_BUFFER().clear();
        qab::IMU_BUFFER().clear();
        qab::MAG_BUFFER().clear();
        qab::FLEX_BUFFER().clear();
        qab::AFE_BUFFER().set_limit(qab::DEFAULT_BUFFER_LEN);
        qab::FLEX_BUFFER().set_limit(qab::DEFAULT_BUFFER_LEN);
    }
    Responses responses;
    qab::KitDispatch dispatch{&responses};
};

template <class M>
proto::ParsedMessage kit(M m) {
    proto::QabMessage q;
    q.value = proto::Box<M>(std::move(m));
    return proto::ParsedMessage{std::move(q)};
}

TEST_F(DispatchFixture, SamplePartsGoToTheirBuffersOtherMessagesToTheCallback) {
    qab_proto::SensorApp samples;
    samples.afe_data.emplace().seq_num = 1;
    samples.flex_data.emplace().seq_num = 2;
    samples.device_event = 1;  // carried along, but the message holds samples
    dispatch.deliver("port", kit(samples));
    EXPECT_EQ(qab::AFE_BUFFER().size(), 1u);
    EXPECT_EQ(qab::FLEX_BUFFER().size(), 1u);
    EXPECT_TRUE(responses.got.empty());

    // A limit of 0 makes the buffer trim away every record it receives.
    qab::FLEX_BUFFER().set_limit(0);
    dispatch.deliver("port", kit(samples));
    EXPECT_EQ(qab::FLEX_BUFFER().size(), 0u);
    EXPECT_TRUE(responses.got.empty()) << "a part trimmed away still keeps the message from the callback";

    qab_proto::SensorApp only2;
    only2.imu_data2.emplace().seq_num = 3;
    dispatch.deliver("dev-a", kit(only2));
    qab_proto::DongleApp dongle;
    dongle.msg_id = 9;
    dispatch.deliver("dev-b", kit(dongle));
    qab_proto::ControlBoxToApp box;
    box.imu_data.emplace().seq_num = 4;
    dispatch.deliver("dev-c", kit(box));
    EXPECT_EQ(qab::IMU_BUFFER().size(), 0u) << "only sensor messages are buffered";

    ASSERT_EQ(responses.got.size(), 3u);
    EXPECT_EQ(responses.got[0].first, "dev-a");
    EXPECT_EQ(responses.got[0].second, std::get<proto::QabMessage>(kit(only2).value));
    EXPECT_EQ(responses.got[1].first, "dev-b");
    // The variant index tells which kit message reached the hook: 1 for the dongle reply, 5 for
    // the control-box message.
    EXPECT_EQ(responses.got[1].second.value.index(), 1u);
    EXPECT_EQ(responses.got[2].first, "dev-c");
    EXPECT_EQ(responses.got[2].second.value.index(), 5u);

    // A message that is not a kit message never reaches the hook.
    proto::ParsedMessage hand{proto::ZeltoMessage{proto::Box<zelto_proto::UMainToAppStd>()}};
    dispatch.deliver("hand", hand);
    EXPECT_EQ(responses.got.size(), 3u);
}

// Each dispatch answers to its own hook; one made without a hook still buffers samples and
// drops the replies.
TEST_F(DispatchFixture, RepliesGoToTheHookTheDispatchWasMadeWith) {
    Responses other;
    qab::KitDispatch second(&other);
    // A dispatch made with a null hook still fills the sample buffers and drops replies without
    // calling anything.
    qab::KitDispatch none(nullptr);
    qab_proto::DongleApp dongle;
    dongle.msg_id = 9;
    qab_proto::SensorApp samples;
    samples.mag_data.emplace().seq_num = 1;
    second.deliver("b", kit(dongle));
    none.deliver("c", kit(dongle));
    none.deliver("c", kit(samples));
    EXPECT_TRUE(responses.got.empty());
    ASSERT_EQ(other.got.size(), 1u);
    EXPECT_EQ(other.got[0].first, "b");
    EXPECT_EQ(qab::MAG_BUFFER().size(), 1u);
}

TEST_F(DispatchFixture, DebugLinesOnlyWhenDebugIsEnabled) {
    wvtest::CaptureSink sink;
    qab_proto::DongleApp dongle;
    dongle.msg_id = 9;
    dispatch.deliver("dev", kit(dongle));
    qab_proto::SensorApp samples;
    samples.mag_data.emplace().seq_num = 1;
    dispatch.deliver("dev", kit(samples));
    proto::ParsedMessage hand{proto::ZeltoMessage{proto::Box<zelto_proto::UMainToAppStd>()}};
    dispatch.deliver("hand", hand);
    auto lines = sink.at(Level::Debug);
    // The dongle reply logs two Debug records (the received JSON and the decoded message). The
    // sample message and the hand message log one each.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].target, "wv_zelto_sdk::proto::enums");
    EXPECT_EQ(lines[0].message, R"(Received message, device_id: dev, message: {"Dongle2App":{"msgId":9}})");
    EXPECT_EQ(lines[1].target, "wv_zelto_sdk::qab::data");
    EXPECT_TRUE(lines[1].message.starts_with("Received message: Dongle2App(DongleApp {")) << lines[1].message;
    EXPECT_TRUE(lines[2].message.starts_with("Received message, device_id: dev, message: {\"Sensor2App\":"))
        << lines[2].message;
    EXPECT_TRUE(lines[3].message.starts_with("Received message, device_id: hand, message: {\"Zelto\":"))
        << lines[3].message;

    sink.clear();
    // Once Debug is filtered out, the reply still reaches the hook, making two in all.
    wv::log::set_max_level(Level::Info);
    dispatch.deliver("dev", kit(dongle));
    EXPECT_TRUE(sink.at(Level::Debug).empty());
    EXPECT_EQ(responses.got.size(), 2u);
}

TEST_F(DispatchFixture, ParserHandsDecodedFramesToTheDispatch) {
    auto parser = proto::MsgParser::create("port0", proto::MsgType::Qab, &dispatch);
    // A sensor-to-host frame carrying one magnetometer sample, then a device event.
    qab_proto::SensorApp m;
    m.mag_data.emplace().seq_num = 5;
    // Each raw axis is a little-endian int16: 0x01 0x00 is 1, 0xFF 0xFF is -1, 0x10 0x00 is 16.
    // The row begins with the sequence number, 5.
    m.mag_data->mag_raw_data = {0x01, 0x00, 0xFF, 0xFF, 0x10, 0x00};
    auto payload = pb::encode_to_vec(m);
    auto frame_of = [](const Bytes& payload) {
        Bytes f{'H', 'Q', 'V', 'T', 0x02, 0x0C, static_cast<uint8_t>(payload.size()), 0x00, 0x03, 0x01, 0x00};
        f.insert(f.end(), payload.begin(), payload.end());
        uint16_t crc = utils::crc16_modbus(f);
        f.push_back(crc & 0xFF);
        f.push_back(crc >> 8);
        return f;
    };
    qab_proto::SensorApp event;
    event.device_event = 2;
    Bytes stream = frame_of(payload);
    Bytes second = frame_of(pb::encode_to_vec(event));
    stream.insert(stream.end(), second.begin(), second.end());
    // Two frames in one chunk are both cut: the sample goes to MAG_BUFFER, and the device event
    // goes to the hook as a sensor message (index 3).
    parser.receive_data("port0", stream);
    auto rows = qab::MAG_BUFFER().take(10, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(qab::mag_row(rows[0]), (std::vector<int16_t>{5, 1, -1, 16}));
    ASSERT_EQ(responses.got.size(), 1u);
    EXPECT_EQ(responses.got[0].first, "port0");
    EXPECT_EQ(responses.got[0].second.value.index(), 3u);
}

// Each reply of a chunk reaches the hook before the next frame is cut: it finds the samples
// decoded before it in their buffer and none of those after it; a hand parser's messages reach
// neither.
TEST_F(DispatchFixture, EachReplyReachesTheHookBeforeTheNextFrame) {
    auto mag = [](uint32_t seq) {
        qab_proto::SensorApp sample;
        sample.mag_data.emplace().seq_num = seq;
        return wvtest::qab_frame(3, 1, pb::encode_to_vec(sample));
    };
    // The stream holds three replies, with three samples between the first and second and one
    // sample between the second and third.
    const Bytes stream = wvtest::cat({wvtest::qab_frame(2, 1, {0x08, 0x01}), mag(2), mag(3), mag(4),
                                      wvtest::qab_frame(2, 1, {0x08, 0x05}), mag(6), wvtest::qab_frame(3, 1, {0x18, 0x07})});
    auto parser = proto::MsgParser::create("port0", proto::MsgType::Qab, &dispatch);
    parser.receive_data("port0", stream);
    ASSERT_EQ(responses.got.size(), 3u);
    EXPECT_EQ(responses.got[0].second.value.index(), 1u);  // Dongle2App 1
    EXPECT_EQ(responses.got[1].second.value.index(), 1u);  // Dongle2App 5
    EXPECT_EQ(responses.got[2].second.value.index(), 3u);  // Sensor2App with a device event
    // When each reply arrived, the buffer held 0, then 3, then 4 samples, so every frame was
    // dispatched before the next one was cut.
    EXPECT_EQ(responses.mag_held, (std::vector<size_t>{0, 3, 4}));

    auto hand = proto::MsgParser::create("hand", proto::MsgType::Zelto, &dispatch);
    // The hand parser's decoded message goes to its own subscriber, while the kit hook count stays
    // at three.
    auto decoded = hand.subscribe();
    hand.receive_data("hand", wvtest::zelto_frame(1, 3, {}));
    EXPECT_TRUE(decoded.try_recv().has_value());
    EXPECT_EQ(responses.got.size(), 3u);
}

}  // namespace

}  // namespace test_qab_dispatch
