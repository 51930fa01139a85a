// Kit request messages: what each device request puts on the wire (protobuf body).
#include <gtest/gtest.h>

#include "proto/qab/requests.hpp"

namespace test_qab_requests {

namespace {

using namespace wv;
using namespace wv::proto::qab;
using Bytes = std::vector<uint8_t>;

// Turns "aa bb cc" into bytes by reading two hex digits every three characters. The bound works
// out to i < s.size(), so it stops after the last pair, and an empty string gives no bytes.
Bytes hex(std::string_view s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size() + 1; i += 3) out.push_back(static_cast<uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

// Each request builder is wrapped and encoded with pb::encode_to_vec, then compared byte for byte
// with the expected protobuf body. The case label is reported on failure.
TEST(QabRequestPayloads, DeviceRequestsEncodeAsTheKitExpects) {
    struct Case {
        const char* what;
        Bytes payload;
        std::string_view expected;
    };
    // A zero id and a ReqNone command are left off the wire like any proto3 default. The
    // control-box wrapper yields the same bytes as the sensor wrapper for the same IMU request.
    const Case cases[] = {
        {"get_device_info", pb::encode_to_vec(to_app_sensor(1, command_request(qab_proto::MsgCmd::GetDeviceInfo))),
         "08 01 10 01"},
        {"get_dongle_pair_stat", pb::encode_to_vec(dongle_request(300, qab_proto::DongleMsgType::PairStat)),
         "08 ac 02 10 05"},
        {"set_flex_config 50", pb::encode_to_vec(to_app_sensor(2, flex_config_request(SamplingRate::SAMPLING_RATE_50))),
         "08 02 ca 01 02 08 03"},
        {"set_flex_config none",
         pb::encode_to_vec(to_app_sensor(2, flex_config_request(SamplingRate::SAMPLING_RATE_NONE))), "08 02 ca 01 00"},
        {"set_afe_config 500/255",
         pb::encode_to_vec(to_app_sensor(3, afe_config_request(AfeSampleRate::AFE_SR_500, 255))),
         "08 03 a2 01 05 08 04 10 ff 01"},
        {"set_afe_config off/0", pb::encode_to_vec(to_app_sensor(3, afe_config_request(AfeSampleRate::AFE_SR_OFF, 0))),
         "08 03 a2 01 02 08 01"},
        {"set_imu_config 100", pb::encode_to_vec(to_app_sensor(4, imu_config_request(QabImuSampleRate::IMU_SR_100))),
         "08 04 52 04 08 03 10 04"},
        {"id 0 leaves field 1 out", pb::encode_to_vec(to_app_sensor(0, command_request(qab_proto::MsgCmd::GetPortStat))),
         "10 03"},
        {"ReqNone leaves field 2 out", pb::encode_to_vec(to_app_sensor(5, command_request(qab_proto::MsgCmd::ReqNone))),
         "08 05"},
        {"dongle info", pb::encode_to_vec(dongle_request(1, qab_proto::DongleMsgType::ConfigGet)), "08 01 10 02"},
        {"control-box form",
         pb::encode_to_vec(to_app_to_control_box(4, imu_config_request(QabImuSampleRate::IMU_SR_100))),
         "08 04 52 04 08 03 10 04"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.payload, hex(c.expected)) << c.what;
}

// A cast to an unnamed DongleMsgType still encodes as its number, while JSON conversion returns no
// value for it.
TEST(QabRequestPayloads, UnnamedEnumValuesAreWrittenAsTheirNumber) {
    auto m = dongle_request(1, static_cast<qab_proto::DongleMsgType>(9));
    EXPECT_EQ(pb::encode_to_vec(m), hex("08 01 10 09"));
    EXPECT_FALSE(pb::to_json(m).has_value());
}

}  // namespace

}  // namespace test_qab_requests
