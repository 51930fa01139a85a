// The kit's message set: JSON objects and debug texts on the documented examples.
#include <gtest/gtest.h>

#include <limits>

#include "protobuf/qab_proto.hpp"
#include "pb_test_util.hpp"

namespace test_qab_proto {

namespace q = wv::qab_proto;
using pbt::json;
using pbt::v;

namespace {

// Quiet NaN, used to show that a non-finite float prints as JSON null in both a singular and a
// repeated field.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// json() gives the proto3 JSON text, or the text "error: Invalid variant N" once any enum field
// holds a number with no named value. Fields at their zero default are left out, while a
// submessage that is set prints even when empty, as flexConfig does below.
TEST(QabProtoJson, Requests) {
    q::AppSensor s;
    s.msg_id = 3;
    s.msg_cmd = 5;
    // 5 has no named MsgCmd value, so the whole object fails instead of printing the number.
    EXPECT_EQ(json(s), "error: Invalid variant 5");
    s.msg_cmd = v(q::MsgCmd::StartDataStream);
    EXPECT_EQ(json(s), R"({"msgId":3,"msgCmd":"START_DATA_STREAM"})");
    s.flex_config.emplace();
    EXPECT_EQ(json(s), R"({"msgId":3,"msgCmd":"START_DATA_STREAM","flexConfig":{}})");

    q::AppDongle d;
    // A default message has every field at zero and no submessage set, so the object is empty.
    EXPECT_EQ(json(d), "{}");
    d.msg_id = 1;
    d.msg_type = v(q::DongleMsgType::ConfigGet);
    EXPECT_EQ(json(d), R"({"msgId":1,"msgType":"CONFIG_GET"})");
    d.msg_type = 9;
    EXPECT_EQ(json(d), "error: Invalid variant 9");

    q::AppSensor info;
    info.msg_id = 1;
    info.msg_cmd = v(q::MsgCmd::GetDeviceInfo);
    EXPECT_EQ(json(info), R"({"msgId":1,"msgCmd":"GET_DEVICE_INFO"})");

    // Every configuration part, in table order, with nested calibration data.
    q::AppSensor full;
    // The C++ string holds a quote and a newline, and the JSON output escapes them as \" and \n.
    full.device_info_cfg = q::DeviceInfoConfig{"M1", "S\"N\n"};
    // The bytes field prints as base64, and the trailing empty string is left out like any default
    // scalar.
    full.ble_conf = q::BleConfig{"kit", {0xDE, 0xAD}, v(q::PairCmd::Verify), ""};
    full.ota_cfg = q::OtaConfig{v(q::OtaCmdKit::OtaStart), q::OtaData{512, {1, 2, 3}, true}, 4096, "md5", ""};
    full.imu_config = q::ImuConfig{v(q::ImuMode::AccGyro), v(q::ImuSr::ImuSr100), v(q::Port::PortB),
                                   v(q::DataType::CalibratedData), q::ImuCalibration{q::Xyz{1.0f, 0, 0}, std::nullopt}};
    // The absent calibration part is omitted and the set but all-zero Xyz prints as {}. Every
    // element of the repeated soft-iron list prints, with its zero components dropped.
    full.mag_config = q::MagConfig{v(q::MagSr::MagSr50), 0,
                                   q::MagCalibration{std::nullopt, q::Xyz{}, {q::Xyz{0.5f, 0, 0}, q::Xyz{}, q::Xyz{0, 0, -2.0f}}}};
    full.afe_config = q::AfeConfig{v(q::AfeSr::AfeSr2000), 0xFF};
    full.acc_config = q::AccConfig{v(q::SamplingRate::SamplingRate200), v(q::Port::PortF), v(q::DataType::RawData), std::nullopt};
    full.ppg_config = q::PpgConfig{v(q::PpgMode::Hrv), v(q::PpgUr::PpgUr100)};
    // Keys are camelCase and follow each message's field order. Enum values print by their proto
    // names, which need not match the C++ names: PpgMode::Hrv becomes PPG_MODE_HRV.
    EXPECT_EQ(json(full),
              R"({"deviceInfoCfg":{"model":"M1","sn":"S\"N\n"},)"
              R"("bleConf":{"deviceName":"kit","macAddress":"3q0=","pairCmd":"PAIR_CMD_VERIFY"},)"
              R"("otaCfg":{"cmd":"OTA_START","otaData":{"offset":512,"data":"AQID","finished":true},"fileSize":4096,"fileMd5":"md5"},)"
              R"("imuConfig":{"imuMode":"ACC_GYRO","imuSr":"IMU_SR_100","port":"PORT_B","dataType":"CALIBRATED_DATA","imuCalibration":{"accCorrection":{"x":1.0}}},)"
              R"("magConfig":{"magSr":"MAG_SR_50","magCalibration":{"magHardIronCorrection":{},"magSoftIronCorrection":[{"x":0.5},{},{"z":-2.0}]}},)"
              R"("afeConfig":{"sampleRate":"AFE_SR_2000","channelBits":255},)"
              R"("accConfig":{"accSr":"SAMPLING_RATE_200","port":"PORT_F","dataType":"RAW_DATA"},)"
              R"("ppgConfig":{"ppgMode":"PPG_MODE_HRV","ppgUr":"PPG_UR_100"}})");

    q::AppToControlBox box;
    box.hall_config = q::HallConfig{v(q::SamplingRate::Off), v(q::Port::PortA)};
    EXPECT_EQ(json(box), R"({"hallConfig":{"hallSr":"SAMPLING_RATE_OFF","port":"PORT_A"}})");
    // The enum check also reaches into nested submessages.
    box.hall_config->port = 7;
    EXPECT_EQ(json(box), "error: Invalid variant 7");
}

// Sensor-to-app messages follow the same omission and enum rules, with added NaN and
// repeated-field cases.
TEST(QabProtoJson, SensorMessages) {
    q::SensorApp s;
    s.msg_id = 12;
    s.device_event = v(q::DeviceEvent::LowPower);
    EXPECT_EQ(json(s), R"({"msgId":12,"deviceEvent":"LOW_POWER"})");
    s.device_event = 9;
    EXPECT_EQ(json(s), "error: Invalid variant 9");

    q::SensorApp mag;
    // NaN becomes null inside the repeated float list and as the singular magCoefficient. The
    // config submessage is set, so it still prints as {}.
    mag.mag_data = q::MagData{7, {1}, {1.0f, kNaN, 0.5f}};
    mag.mag_resp = q::MagConfResp{v(q::ConfigErr::ConfigErrHardware), q::MagConfig{}, kNaN};
    EXPECT_EQ(json(mag), R"({"magData":{"seqNum":7,"magRawData":"AQ==","magCorrectionData":[1.0,null,0.5]},)"
                         R"("magResp":{"respErr":"CONFIG_ERR_HARDWARE","config":{},"magCoefficient":null}})");
    // 0.0 is the float default, so magCoefficient disappears entirely, unlike NaN, which is kept
    // as null.
    mag.mag_resp->mag_coefficient = 0.0f;
    mag.mag_data->mag_raw_data = {1, 2};
    EXPECT_EQ(json(*mag.mag_resp), R"({"respErr":"CONFIG_ERR_HARDWARE","config":{}})");
    EXPECT_EQ(json(*mag.mag_data), R"({"seqNum":7,"magRawData":"AQI=","magCorrectionData":[1.0,null,0.5]})");

    q::PpgData ppg;
    // RawData fields run green1, green2, ir, red. The zero ir is dropped, the all-default second
    // element still prints as {}, and the empty algo list is omitted.
    ppg.report = q::PpgReport{{q::RawData{1, -2, 0, 4}, q::RawData{}}, {}};
    EXPECT_EQ(json(ppg), R"({"report":{"raw":[{"green1":1,"green2":-2,"red":4},{}]}})");
    ppg.report->raw.clear();
    // With both lists empty, the report is still set, so it prints as an empty object.
    EXPECT_EQ(json(ppg), R"({"report":{}})");
    q::AlgoData algo;
    algo.spo2_ur_flag = true;
    algo.op_mode = v(q::OpMode::OpModeSpo2Calibration);
    // The output keeps field order even though spo2UrFlag was set first.
    EXPECT_EQ(json(algo), R"({"opMode":"OP_MODE_SPO2_CALIBRATION","spo2UrFlag":true})");
    algo.scd_state = 4;
    EXPECT_EQ(json(algo), "error: Invalid variant 4");

    // A chip value of 1 maps to PPG_GH3011. Value 0 is the default and is omitted, and 2 has no
    // name and fails.
    q::PpgInfo info{0, 1, "v1"};
    EXPECT_EQ(json(info), R"({"chip":"PPG_GH3011","version":"v1"})");
    info.chip = 0;
    EXPECT_EQ(json(info), R"({"version":"v1"})");
    info.chip = 2;
    EXPECT_EQ(json(info), "error: Invalid variant 2");

    q::ImuData imu;
    imu.euler_raw_data = {kNaN};
    // A negative enum number is as invalid as a large one.
    imu.port = -1;
    EXPECT_EQ(json(imu), "error: Invalid variant -1");
    imu.port = 0;
    EXPECT_EQ(json(imu), R"({"eulerRawData":[null]})");

    // Every field but seqNum is zero or empty, so only seqNum prints.
    q::HallData hall{0, 1, 0, {}, {}, 0};
    EXPECT_EQ(json(hall), R"({"seqNum":1})");
    hall.port = 7;
    EXPECT_EQ(json(hall), "error: Invalid variant 7");

    q::DongleApp dongle;
    // The empty strings and the empty list drop out, but the UsbInfo submessage is set and prints
    // as {}.
    dongle.setup_info = q::DeviceSetupInfo{"", "", {}, q::UsbInfo{}};
    dongle.pairing_status = v(q::PairingStatus::PairRefused);
    EXPECT_EQ(json(dongle), R"({"setupInfo":{"usbInfo":{}},"pairingStatus":"PAIR_REFUSED"})");

    q::ControlBoxToApp box;
    box.port_stat = q::PortStat{0, {}};
    EXPECT_EQ(json(box), R"({"portStat":{}})");
    // Elements of a repeated enum always print, so 0 appears as SENS_NONE.
    box.port_stat->box_sensor_list = {0, 1};
    EXPECT_EQ(json(box), R"({"portStat":{"boxSensorList":["SENS_NONE","SENS_IMU"]}})");
    box.port_stat->box_sensor_list = {1, 9};
    EXPECT_EQ(json(box), "error: Invalid variant 9");
}

// pbt::outcome parses the hex payload as the named message type and returns its JSON text. The
// repeated bytes field comes out as a list of base64 strings.
TEST(QabProtoJson, DecodedSampleMix) {
    // A flex sample and an IMU sample as the sensor sends them.
    struct Case { const char* payload; const char* want; };
    const Case cases[] = {
        {"08 05 B2 01 0A 10 2A 22 02 01 02 22 02 03 04",
         R"({"msgId":5,"flexData":{"seqNum":42,"channelAdcValue":["AQI=","AwQ="]}})"},
        {"52 0C 08 01 22 06 01 00 02 00 03 00 40 02",
         R"({"imuData":{"seqNum":1,"accRawData":"AQACAAMA","port":"PORT_B"}})"},
        {"A2 01 08 08 03 10 01 22 02 FF 00", R"({"afeData":{"seqNum":3,"leadOffBits":1,"channelAdcValue":["/wA="]}})"},
    };
    // The payload is streamed into a failing check to identify the case.
    for (const auto& c : cases) EXPECT_EQ(pbt::outcome("SensorApp", c.payload), c.want) << c.payload;
}

// fmt formatting gives a Rust-style debug text: the struct name, every field in order, and None
// for an absent submessage. An enum field shows its variant name, or its bare number when the
// value has no name.
TEST(QabProtoDebug, Texts) {
    EXPECT_EQ(fmt::format("{}", q::SensorApp{}),
              "SensorApp { msg_id: 0, device_info: None, device_event: None, ota_resp: None, ota_data: None, "
              "imu_data: None, imu_resp: None, mag_data: None, mag_resp: None, acc_data: None, acc_resp: None, "
              "imu_data2: None, afe_data: None, afe_resp: None, flex_data: None, flex_resp: None, ppg_data: None, "
              "ppg_info: None }");
    q::SensorApp s;
    s.device_event = 99;
    // 99 has no DeviceEvent name, so the number is printed. Unlike json(), no error arises.
    EXPECT_NE(fmt::format("{}", s).find("device_event: 99,"), std::string::npos);
    q::AppSensor a;
    a.msg_cmd = 5;
    EXPECT_NE(fmt::format("{}", a).find("msg_cmd: 5,"), std::string::npos);
    a.msg_cmd = -1;
    EXPECT_NE(fmt::format("{}", a).find("msg_cmd: -1,"), std::string::npos);
    a.msg_cmd = 6;
    // 6 is the number of MsgCmd::StartDataStream, so the variant name prints.
    EXPECT_NE(fmt::format("{}", a).find("msg_cmd: StartDataStream,"), std::string::npos);

    // Strings are quoted, with inner quotes escaped.
    EXPECT_EQ(fmt::format("{}", q::DeviceInfoConfig{"A\"B", ""}), R"(DeviceInfoConfig { model: "A\"B", sn: "" })");
    EXPECT_EQ(fmt::format("{}", q::MagData{7, {1, 2}, {0.5f, 1.0f}}),
              "MagData { seq_num: 7, mag_raw_data: [1, 2], mag_correction_data: [0.5, 1.0] }");
    // Byte lists print as decimal numbers, 255 included.
    EXPECT_EQ(fmt::format("{}", q::MagData{0, {1, 2, 255}, {}}),
              "MagData { seq_num: 0, mag_raw_data: [1, 2, 255], mag_correction_data: [] }");
    q::PpgData ppg;
    ppg.report = q::PpgReport{{q::RawData{1, 2, 3, -4}, q::RawData{}}, {}};
    // Enum fields at 0 show their zero-valued variant names, PpgInvalid and Invalid. A nested
    // submessage prints inside Some(...).
    EXPECT_EQ(fmt::format("{}", ppg),
              "PpgData { seq_num: 0, report_rate: PpgInvalid, mode: Invalid, report: Some(PpgReport { raw: "
              "[RawData { green1: 1, green2: 2, ir: 3, red: -4 }, RawData { green1: 0, green2: 0, ir: 0, red: 0 }], "
              "algo: [] }), seg_finished: false }");
    // A whole float keeps its .0, and very small or very large magnitudes switch to exponent form.
    EXPECT_EQ(fmt::format("{}", q::Xyz{1.0f, 0.00001f, 1e16f}), "Xyz { x: 1.0, y: 1e-5, z: 1e16 }");
    // Inside a repeated enum list, an unnamed value prints as its number next to the named ones.
    EXPECT_EQ(fmt::format("{}", q::PortStat{3, {1, 9}}), "PortStat { port_connected_bits: 3, box_sensor_list: [SensImu, 9] }");
    // An error of 0 prints as ConfigErrSuccess, and nested byte lists print as nested brackets.
    EXPECT_EQ(fmt::format("{}", q::FlexData{0, 1, {{}, {7}}}),
              "FlexData { error: ConfigErrSuccess, seq_num: 1, channel_adc_value: [[], [7]] }");
}

TEST(QabProtoDebug, TextEscapes) {
    // The NUL byte is added as its own one-character string, since a C string would end at it.
    const std::string model = std::string("a\"b\\\t\r\n", 7) + std::string(1, '\0') + "\x01\x7f\xC2\x85\xC3\xA9";
    EXPECT_EQ(fmt::format("{}", q::DeviceInfoConfig{model, ""}),
              R"(DeviceInfoConfig { model: "a\"b\\\t\r\n\0\u{1}\u{7f}\u{85})" "\xC3\xA9" R"(", sn: "" })");
    // A no-break space, a combining accent and a private-use character do not print; U+00E9 does.
    EXPECT_EQ(fmt::format("{}", q::DeviceInfoConfig{"\xC2\xA0" "e\xCC\x81\xEE\x80\x80\xC3\xA9", ""}),
              R"(DeviceInfoConfig { model: "\u{a0}e\u{301}\u{e000})" "\xC3\xA9" R"(", sn: "" })");
}

// {:x} and {:X} print integer fields in hex, so 300 shows as 12c. The unnamed negative state shows
// as its 32-bit two's complement: fffffffe for -2.
TEST(QabProtoDebug, HexadecimalForms) {
    q::OtaConfigResp r{-2, 300};
    EXPECT_EQ(fmt::format("{:x}", r), "OtaConfigResp { state: fffffffe, offset: 12c }");
    EXPECT_EQ(fmt::format("{:X}", r), "OtaConfigResp { state: FFFFFFFE, offset: 12C }");
    r.state = 300;
    // 300 has no state name, so plain {} prints the number.
    EXPECT_EQ(fmt::format("{}", r), "OtaConfigResp { state: 300, offset: 300 }");
    // Byte elements are hex as well: 15 is f and 255 is ff.
    EXPECT_EQ(fmt::format("{:x}", q::OtaData{0, {0, 15, 255}, true}), "OtaData { offset: 0, data: [0, f, ff], finished: true }");
    // Floats ignore the hex request.
    EXPECT_EQ(fmt::format("{:x}", q::Xyz{1.5f, 0, 0}), "Xyz { x: 1.5, y: 0.0, z: 0.0 }");
    r.state = 1;
    // {:#x} adds the multi-line layout and a 0x prefix. A state with a name, here 1, prints as
    // Downloading instead of a number.
    EXPECT_EQ(fmt::format("{:#x}", r), "OtaConfigResp {\n    state: Downloading,\n    offset: 0x12c,\n}");
}

// {:#} is the multi-line form: four spaces per level, one field per line, a trailing comma after
// each, and Some( with its content on lines of its own.
TEST(QabProtoDebug, AlternateForm) {
    q::SensorApp s;
    s.msg_id = 1;
    s.mag_data = q::MagData{2, {1, 2}, {}};
    s.mag_resp = q::MagConfResp{};
    const std::string text = fmt::format("{:#}", s);
    const std::string want_head =
        "SensorApp {\n"
        "    msg_id: 1,\n"
        "    device_info: None,\n"
        "    device_event: None,\n";
    // Only the head is compared exactly, so the fields between it and the mag part need not be
    // spelled out.
    EXPECT_EQ(text.substr(0, want_head.size()), want_head);
    const std::string want_mag =
        "    mag_data: Some(\n"
        "        MagData {\n"
        "            seq_num: 2,\n"
        "            mag_raw_data: [\n"
        "                1,\n"
        "                2,\n"
        "            ],\n"
        "            mag_correction_data: [],\n"
        "        },\n"
        "    ),\n"
        "    mag_resp: Some(\n"
        "        MagConfResp {\n"
        "            resp_err: ConfigErrSuccess,\n"
        "            config: None,\n"
        "            mag_coefficient: 0.0,\n"
        "        },\n"
        "    ),\n";
    EXPECT_NE(text.find(want_mag), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("    ppg_info: None,\n}")) << text;
}

}  // namespace test_qab_proto
