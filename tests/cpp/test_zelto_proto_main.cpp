// The hand's main-board/application messages (decoding, JSON, debug text), the JSON refusals of
// the motor-board traffic, and the texts of the second app/main-board pair, which has no wire
// form.
#include <gtest/gtest.h>

#include <limits>

#include "protobuf/zelto_proto.hpp"
#include "pb_test_util.hpp"

namespace test_zelto_proto_main {

namespace z = wv::zelto_proto;
using pbt::hex;
using pbt::json;
using wv::pb::testing::AnyMsg;
using wv::pb::testing::RandomFiller;

namespace {

// Renders a message's debug text, the same as formatting it with "{}".
template <class M>
std::string text(const M& m) {
    return fmt::format("{}", m);
}

// Rows follow the same layout as the motor-board table. Unknown tags are skipped whatever their
// wire type, a second hand config merges field by field into the first, and channel blocks keep
// wire order even when one is empty. Strings are checked for UTF-8 while decoding. A length
// reaching past the input gives "buffer underflow", but one that fits and is overrun by an inner
// field gives "delimited length exceeded". 64-bit timestamps are quoted, so 2^53 + 1 =
// 9007199254740993 keeps its last digit.
const pbt::DecodeCase kMainBoardCases[] = {
    // UMainToAppStd
    {"empty", "zelto.UMainToAppStd", "", "{}"},
    {"message id only", "zelto.UMainToAppStd", "38 05", R"({"messageId":5})"},
    {"tag 8 skipped, as varint or bytes", "zelto.UMainToAppStd", "40 01 38 05 42 02 08 01", R"({"messageId":5})"},
    {"hand_config written before message_id", "zelto.UMainToAppStd", "38 05 4A 02 18 01",
     R"({"handConfig":{"gestureToLocked":1},"messageId":5})"},
    {"empty hand config is present", "zelto.UMainToAppStd", "4A 00", R"({"handConfig":{}})"},
    {"hand config: undefined field 1 skipped, -1 as ten bytes", "zelto.UMainToAppStd",
     "4A 0F 08 05 18 FF FF FF FF FF FF FF FF FF 01 20 01",
     R"({"handConfig":{"gestureToLocked":-1,"lockedToStatusBefore":1}})"},
    {"second hand config merges into the first", "zelto.UMainToAppStd", "4A 02 18 01 4A 02 20 02",
     R"({"handConfig":{"gestureToLocked":1,"lockedToStatusBefore":2}})"},
    {"main status with an empty mode block", "zelto.UMainToAppStd", "2A 02 0A 00",
     R"({"mainboardStatus":{"modeConfigResp":{}}})"},
    {"main status with both flags", "zelto.UMainToAppStd", "2A 06 0A 04 08 01 10 01",
     R"({"mainboardStatus":{"modeConfigResp":{"copyMsgToApp":true,"appTakeoverControl":true}}})"},
    {"three channel blocks in wire order", "zelto.UMainToAppStd", "12 0F 08 07 2A 03 0A 01 01 2A 00 2A 04 0A 02 02 03",
     R"({"emgData":{"seqNum":7,"channelData":[{"data":"AQ=="},{},{"data":"AgM="}]}})"},
    {"emg data names", "zelto.EmgData", "08 01 10 7F 18 02 20 08",
     R"({"seqNum":1,"sampleRate":"EMG_POWER_DOWN","dataType":"RMS","channels":8})"},
    {"emg data type 3", "zelto.EmgData", "18 03", "json: Invalid variant 3"},
    {"emg rate 7 is no member", "zelto.EmgData", "10 07", "json: Invalid variant 7"},
    {"channel data sent as varint", "zelto.UMainToAppStd", "12 04 2A 02 08 01",
     PBT_ERR("invalid wire type: Varint (expected LengthDelimited)",
         R"(("ChannelData", "data"), ("EmgData", "channel_data"), ("UMainToAppStd", "emg_data"))")},
    {"device name not UTF-8", "zelto.UMainToAppStd", "32 04 0A 02 C3 28",
     PBT_ERR("invalid string value: data is not UTF-8 encoded",
         R"(("MainInfoResp", "device_name"), ("UMainToAppStd", "mainboard_info"))")},
    {"nested length beyond the input", "zelto.UMainToAppStd", "12 05 08 01",
     PBT_ERR("buffer underflow", R"(("UMainToAppStd", "emg_data"))")},
    {"nested field runs past its body", "zelto.UMainToAppStd", "12 02 08 96 01",
     PBT_ERR("delimited length exceeded", R"(("UMainToAppStd", "emg_data"))")},
    {"main info", "zelto.MainInfoResp", "0A 02 68 31 1A 02 41 42 28 03",
     R"({"deviceName":"h1","mac":"AB","platform":"MAIN_PLATFORM_STM32F405_F"})"},
    {"platform 4", "zelto.MainInfoResp", "28 04", "json: Invalid variant 4"},
    {"factory response", "zelto.MainFactoryResp", "08 01 10 02 18 04 22 02 28 01",
     R"({"snWrite":"FACTORY_OP_OK","macWrite":"FACTORY_OP_PRIVILEDGE_DENIED","burnInTest":"FACTORY_OP_OPERATION_FAIL","buildInfo":{"isDebug":true}})"},
    {"factory result 5", "zelto.MainFactoryResp", "18 05", "json: Invalid variant 5"},
    {"timestamp above 2^53 keeps every digit", "zelto.MainFactoryResp", "22 09 08 81 80 80 80 80 80 80 10",
     R"({"buildInfo":{"timestamp":"9007199254740993"}})"},
    {"imu data inside", "zelto.UMainToAppStd", "1A 05 0A 03 10 F0 01",
     R"({"imuData":{"accData":{"sampleRate":"ACC_POWER_DOWN"}}})"},
    {"gyro rate 144", "zelto.UMainToAppStd", "1A 05 12 03 10 90 01", "json: Invalid variant 144"},
    {"training parameters", "zelto.UMainToAppStd", "22 02 20 01", R"({"trainingParamResp":{"electrodeMode":"SINGLE"}})"},
    {"vibration configuration", "zelto.UMainToAppStd", "52 02 08 01", R"({"vibrationConfig":{"ctrl":"ENABLE"}})"},

    // UAppToMainStd
    {"request flags", "zelto.UAppToMainStd", "0A 00 12 02 08 01 1A 00 4A 00 62 02 08 01",
     R"({"devInfoReq":{},"mainboardStatus":{"req":true},"trainingParamReq":{},"handConfigReq":{},"vibrationConfigReq":{"req":true}})"},
    {"message id, tag 11", "zelto.UAppToMainStd", "58 2A", R"({"messageId":42})"},
    {"imu configuration", "zelto.UAppToMainStd", "2A 02 08 10", R"({"imuConfig":{"setAccSr":"ACC_SR_12_5"}})"},
    {"emg configuration", "zelto.UAppToMainStd", "32 06 08 08 10 7F 18 02",
     R"({"emgConfig":{"channels":8,"sampleRate":"EMG_POWER_DOWN","subscribeData":"EMG_RMS"}})"},
    {"emg subscription 4", "zelto.EmgCmd", "18 04", "json: Invalid variant 4"},
    {"mode configuration", "zelto.UAppToMainStd", "3A 02 10 01", R"({"modeConfig":{"appTakeoverControl":true}})"},
    {"factory request", "zelto.UAppToMainStd", "42 0E 0A 01 6B 12 02 01 02 1A 01 53 20 01 28 01",
     R"({"factoryReq":{"operationKey":"k","macAddress":"AQI=","boardSn":"S","burnInTest":true,"reqBuildInfo":true}})"},
    {"burn-in flag given as 2", "zelto.MainFactoryOpReq", "20 02", R"({"burnInTest":true})"},
    {"hand configuration, tag 10", "zelto.UAppToMainStd", "52 02 20 03", R"({"handConfig":{"lockedToStatusBefore":3}})"},
    {"vibration configuration, tag 13", "zelto.UAppToMainStd", "6A 08 08 02 12 02 18 64 2A 00",
     R"({"vibrationConfig":{"ctrl":"DISABLE","lowStrengthShort":{"durationMsec":100},"highStrengthLong":{}}})"},
    {"vibration control 3", "zelto.VibrationConfig", "08 03", "json: Invalid variant 3"},
    {"vibration control -1", "zelto.VibrationConfig", "08 FF FF FF FF FF FF FF FF FF 01", "json: Invalid variant -1"},
    {"vibration debug lists, tag 14", "zelto.UAppToMainStd", "72 09 08 01 12 03 08 E8 07 1A 00",
     R"({"vibrationDebugReq":{"ctrl":"ENABLE","motorCfg0":[{"pwmPeriodUsec":1000}],"motorCfg1":[{}]}})"},
    {"vibration item field as bytes", "zelto.UAppToMainStd", "72 04 12 02 0A 00",
     PBT_ERR("invalid wire type: LengthDelimited (expected Varint)",
         R"(("VibrationItem", "pwm_period_usec"), ("VibrationDebugReq", "motor_cfg0"), ("UAppToMainStd", "vibration_debug_req"))")},

    // TrainingParamStd and its blocks
    {"grip configuration", "zelto.TrainingParamStd", "1A 06 08 02 12 00 18 07",
     R"({"gripConfig":{"index":2,"grip":{},"ledColor":"LED_COLOR_RGB"}})"},
    {"led colour 8", "zelto.TrainingParamStd", "1A 02 18 08", "json: Invalid variant 8"},
    {"electrode mode", "zelto.TrainingParamStd", "20 02", R"({"electrodeMode":"DUAL"})"},
    {"electrode mode 3", "zelto.TrainingParamStd", "20 03", "json: Invalid variant 3"},
    {"grip bytes", "zelto.Grip", "0A 01 01 2A 03 01 02 03", R"({"startPosition":"AQ==","backwardPriority":"AQID"})"},
    {"classifier floats", "zelto.TrainingParamStd", "0A 0A 0D 00 00 00 3F 25 00 00 20 40",
     R"({"classifierParam":{"triggerThreshold":0.5,"confirmTime":2.5}})"},
    {"trigger array", "zelto.TrainingParamStd", "12 05 08 03 12 01 FF", R"({"triggerArray":{"num":3,"array":"/w=="}})"},
    {"regression keys with digits", "zelto.LrParamStd", "15 00 00 80 3F 65 00 00 00 BF",
     R"({"class1CoefCh1":1.0,"class4CoefCh2":-0.5})"},
    {"filter value cut short", "zelto.TrainingParamStd", "2A 03 0D 00 00",
     PBT_ERR("buffer underflow", R"(("FilterConfigStd", "bp_low"), ("TrainingParamStd", "filter_config"))")},
    {"grip inside grip configuration fails", "zelto.UAppToMainStd", "22 06 1A 04 12 02 08 00",
     PBT_ERR("invalid wire type: Varint (expected LengthDelimited)",
         R"(("Grip", "start_position"), ("GripConfigStd", "grip"), ("TrainingParamStd", "grip_config"), ("UAppToMainStd", "training_param_write"))")},
};

// The motor-board traffic's JSON special cases: the four-value motor-state list, the two fault
// lists, the "setColor" and rate checks, floats.
const pbt::DecodeCase kMotorBoardJsonCases[] = {
    {"no field set", "zelto.UMtrToMain", "", "{}"},
    {"request flag", "zelto.UMainToMtr", "22 02 08 01", R"({"batVoltReq":{"req":true}})"},
    {"led command with both values 0", "zelto.UMainToMtr", "1A 00", R"({"ledCmd":{}})"},
    {"led mode 7", "zelto.UMainToMtr", "1A 02 08 07", "json: Invalid variant 7"},
    {"led colour 8", "zelto.UMainToMtr", "1A 02 10 08", "json: Invalid variant 8"},
    {"battery voltage -0.0", "zelto.UMtrToMain", "22 05 0D 00 00 00 80", R"({"batVoltResp":{}})"},
    {"battery voltage NaN", "zelto.UMtrToMain", "22 05 0D 00 00 C0 7F", R"({"batVoltResp":{"batVolt":null}})"},
    {"motor states 0 and 3", "zelto.MtrMovementResp", "32 02 00 03", R"({"motorMovement":["IDLE","STALL"]})"},
    {"motor state 9", "zelto.MtrMovementResp", "32 02 00 09", "json: Invalid variant 9"},
    {"motor state 4, past the four values", "zelto.MtrMovementResp", "30 00 30 04", "json: Invalid variant 4"},
    {"fault 127 in the hand information", "zelto.UMtrToApp", "2A 05 22 03 0A 01 7F",
     R"({"handInfoResp":{"fingerFault":{"fingerFaultStatus":["NO_FAULT_DETECTED"]}}})"},
    {"fault 127 in the legacy reply", "zelto.UMtrToApp", "1A 05 22 03 0A 01 7F", "json: Invalid variant 127"},
    {"legacy fault 4 is a member", "zelto.LegacyFingerFault", "0A 02 00 04", R"({"fingerFaultStatus":["NO_FAULT","NO_WORM_GEAR"]})"},
    {"legacy fault 5", "zelto.LegacyFingerFault", "0A 02 00 05", "json: Invalid variant 5"},
    {"empty fault list", "zelto.HandInfoResp", "22 00", R"({"fingerFault":{}})"},
    {"rate off", "zelto.MtrCmd", "18 FF 7F", R"({"sampleRate":"RATE_OFF"})"},
    {"control mode 8", "zelto.MtrCmd", "08 08", "json: Invalid variant 8"},
    {"finger status base64", "zelto.FingerStatus", "0A 03 01 02 03 12 02 01 02", R"({"positions":"AQID","speeds":"AQI="})"},
};

}  // namespace

// EXPECT keeps going after a failing row, so every mismatch is reported, each tagged with its what
// text.
TEST(ZeltoProtoMain, DecodeTable) {
    for (const auto& c : kMainBoardCases) EXPECT_EQ(pbt::outcome(c.type, c.payload), c.want) << c.what;
}

// Motor state 4 and legacy fault 5 sit just past the ends of their lists and fail, while -0.0 is
// left out and NaN becomes null, matching PidParam's float rules.
TEST(ZeltoProtoMain, MotorBoardJsonTable) {
    for (const auto& c : kMotorBoardJsonCases) EXPECT_EQ(pbt::outcome(c.type, c.payload), c.want) << c.what;
}

TEST(ZeltoProtoMain, DecodedValues) {
    // Tag 8 is unknown and dropped, so the result equals a message built with only message_id set.
    auto only_id = wv::pb::decode<z::UMainToAppStd>(hex("38 05 40 01"));
    ASSERT_TRUE(only_id.has_value());
    EXPECT_EQ(*only_id, z::UMainToAppStd{.message_id = 5});

    // An enum value outside its list is kept as received.
    auto emg = wv::pb::decode<z::UAppToMainStd>(hex("32 02 10 07"));
    ASSERT_TRUE(emg.has_value());
    // The out-of-range sample rate 7 survives decoding, and the debug text then prints it raw.
    EXPECT_EQ(emg->emg_config, (z::EmgCmd{0, 7, 0}));
    EXPECT_EQ(text(*emg->emg_config), "EmgCmd { channels: 0, sample_rate: 7, subscribe_data: Unused }");

    // The middle record "2A 00" is present but empty, so it still becomes an element, with no
    // data.
    auto data = wv::pb::decode<z::EmgData>(hex("2A 03 0A 01 01 2A 00 2A 04 0A 02 02 03"));
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->channel_data.size(), 3u);
    EXPECT_EQ(data->channel_data[0].data, (std::vector<uint8_t>{1}));
    EXPECT_TRUE(data->channel_data[1].data.empty());
    EXPECT_EQ(data->channel_data[2].data, (std::vector<uint8_t>{2, 3}));

    // Two records of field 14 merge. motor_cfg0 joins into two items, {1000, 0, 0} and then the
    // second record's duration 5, while ctrl keeps the first record's value. motor_cfg1 gets one
    // default item from "1A 00".
    auto req = wv::pb::decode<z::UAppToMainStd>(hex("72 09 08 01 12 03 08 E8 07 1A 00 72 04 12 02 18 05"));
    ASSERT_TRUE(req.has_value());
    const auto& vib = *req->vibration_debug_req;
    EXPECT_EQ(vib.ctrl, static_cast<int32_t>(z::VibCtrl::Enable));
    EXPECT_EQ(vib.motor_cfg0, (std::vector<z::VibrationItem>{{1000, 0, 0}, {0, 0, 5}}));
    EXPECT_EQ(vib.motor_cfg1, (std::vector<z::VibrationItem>{{}}));

    // A bool sent as 2 decodes as true.
    auto factory = wv::pb::decode<z::MainFactoryOpReq>(hex("20 02"));
    ASSERT_TRUE(factory.has_value());
    EXPECT_TRUE(factory->burn_in_test);

    // A present but empty mode block decodes to an engaged ModeConfig, not to an absent one.
    auto status = wv::pb::decode<z::UMainToAppStd>(hex("2A 02 0A 00"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->mainboard_status, (z::MainStatus{z::ModeConfig{}}));
}

// The texts keep the declared order (hand_config before message_id); the wire takes field numbers
// in ascending order, as every protobuf encoder does.
TEST(ZeltoProtoMain, EncodesInFieldNumberOrder) {
    z::UMainToAppStd m;
    m.hand_config = z::HandConfig{1, 0};
    m.message_id = 5;
    m.vibration_config.emplace();
    // hand_config is set before message_id, yet the bytes start with field 7 (38 05), then field 9
    // (4A ...), then the empty but present field 10 (52 00).
    const auto bytes = wv::pb::encode_to_vec(m);
    EXPECT_EQ(pbt::to_hex(bytes), "38 05 4A 02 18 01 52 00");
    // encoded_len must agree with the real length, eight bytes here.
    EXPECT_EQ(bytes.size(), wv::pb::encoded_len(m));
    // The JSON follows declared order and shows the empty vibration block as {}.
    EXPECT_EQ(json(m), R"({"handConfig":{"gestureToLocked":1},"messageId":5,"vibrationConfig":{}})");
}

TEST(ZeltoProtoMain, DebugTexts) {
    // Unlike JSON, the debug text lists every field, defaults such as message_id 0 included.
    EXPECT_EQ(text(z::UMainToAppStd{}),
              "UMainToAppStd { factory_resp: None, emg_data: None, imu_data: None, training_param_resp: None, "
              "mainboard_status: None, mainboard_info: None, hand_config: None, message_id: 0, vibration_config: None }");
    EXPECT_EQ(text(z::UAppToMainStd{.message_id = 9}),
              "UAppToMainStd { dev_info_req: None, mainboard_status: None, training_param_req: None, "
              "training_param_write: None, imu_config: None, emg_config: None, mode_config: None, factory_req: None, "
              "hand_config_req: None, hand_config: None, message_id: 9, vibration_config_req: None, "
              "vibration_config: None, vibration_debug_req: None }");
    // Electrode mode 0 prints as Unused.
    EXPECT_EQ(text(z::TrainingParamStd{}),
              "TrainingParamStd { classifier_param: None, trigger_array: None, grip_config: None, "
              "electrode_mode: Unused, filter_config: None, lr_param: None }");
    EXPECT_EQ(text(z::MainFactoryResp{}),
              "MainFactoryResp { sn_write: FactoryOpUnused, mac_write: FactoryOpUnused, burn_in_test: FactoryOpUnused, "
              "build_info: None }");
    // Plain int32 fields print as signed decimals, -1 included.
    EXPECT_EQ(text(z::HandConfig{-1, 0}), "HandConfig { gesture_to_locked: -1, locked_to_status_before: 0 }");
    EXPECT_EQ(text(z::MainStatus{z::ModeConfig{true, false}}),
              "MainStatus { mode_config_resp: Some(ModeConfig { copy_msg_to_app: true, app_takeover_control: false }) }");
    // Strings are quoted with inner quotes escaped by a backslash, and platform 2 prints by its
    // member name, C404L.
    EXPECT_EQ(text(z::MainInfoResp{"a\"b", "", "", "", 2}),
              "MainInfoResp { device_name: \"a\\\"b\", board_sn: \"\", mac: \"\", firmware_version: \"\", platform: C404L }");
    // Nested structs and byte lists print in full, with an empty byte list as [].
    EXPECT_EQ(text(z::EmgData{1, 1, 2, 2, {{{1, 2}}, {}}}),
              "EmgData { seq_num: 1, sample_rate: EmgSr125, data_type: Rms, channels: 2, "
              "channel_data: [ChannelData { data: [1, 2] }, ChannelData { data: [] }] }");
    // ctrl 9 has no member name and prints raw, while the present item is wrapped in Some(...).
    EXPECT_EQ(text(z::VibrationConfig{9, z::VibrationItem{1000, 0, 100}, std::nullopt, std::nullopt, std::nullopt}),
              "VibrationConfig { ctrl: 9, low_strength_short: Some(VibrationItem { pwm_period_usec: 1000, "
              "pwm_pulse_usec: 0, duration_msec: 100 }), low_strength_long: None, high_strength_short: None, "
              "high_strength_long: None }");
    // The default Grip shows all five of its empty byte lists, and led_color 7 prints as Rgb.
    EXPECT_EQ(text(z::GripConfigStd{1, z::Grip{}, 7}),
              "GripConfigStd { index: 1, grip: Some(Grip { start_position: [], speed_direction: [], "
              "forward_priority: [], end_position: [], backward_priority: [] }), led_color: Rgb }");
    // Floats print in short form, keeping ".0" on whole values: 1e-5 stays in exponent form and 0
    // becomes 0.0.
    EXPECT_EQ(text(z::FilterConfigStd{0.5f, 1e-5f, 0.0f}), "FilterConfigStd { bp_low: 0.5, bp_high: 1e-5, notch_freq: 0.0 }");
    // Here 127 and 3 print by their member names, EmgPowerDown and Stop.
    EXPECT_EQ(text(z::EmgCmd{0, 127, 3}), "EmgCmd { channels: 0, sample_rate: EmgPowerDown, subscribe_data: Stop }");
    // Upper-case hex applies only to raw numbers: 255 becomes FF, the int32 -2 shows as its 32-bit
    // two's complement FFFFFFFE, and 300, not a member, becomes 12C.
    EXPECT_EQ(fmt::format("{:X}", z::EmgCmd{255, -2, 300}), "EmgCmd { channels: FF, sample_rate: FFFFFFFE, subscribe_data: 12C }");
    // With #, nested values spread over lines, each level indented four more spaces with every
    // field ending in a comma, while an empty list stays [] on one line.
    EXPECT_EQ(fmt::format("{:#}", z::VibrationDebugReq{1, {{1, 2, 3}}, {}}),
              "VibrationDebugReq {\n"
              "    ctrl: Enable,\n"
              "    motor_cfg0: [\n"
              "        VibrationItem {\n"
              "            pwm_period_usec: 1,\n"
              "            pwm_pulse_usec: 2,\n"
              "            duration_msec: 3,\n"
              "        },\n"
              "    ],\n"
              "    motor_cfg1: [],\n"
              "}");
}

// The debug texts of the top-level messages of the motor-board traffic, default and filled.
TEST(ZeltoProtoMain, TopLevelDebugTexts) {
    z::UMtrToMain feedback;
    feedback.bat_volt_resp = z::BatVoltResp{3.5f};
    // Motor state 9 is not a member and prints raw after Idle and Stall.
    feedback.movement_resp = z::MtrMovementResp{{0, 3, 9}};
    z::UMainToMtr led;
    // 5 and 6 print as the member names Blink05hz and Gb.
    led.led_cmd = z::LedCmd{5, 6};
    led.still_current_limit = z::TotalStillCurrentLimit{800};
    // The default texts list every field of each top-level message, all None. The last cases show
    // that hex formatting reaches only raw numbers: set_mode 300 becomes 12C or 0x12c while
    // set_color 0 keeps its name, and byte lists print each element in hex.
    const std::pair<std::string, const char*> cases[] = {
        {text(z::UAppToMtr{}),
         "UAppToMtr { ota_operation_request: None, deprecated_device_info_request: None, hand_info_req: None, "
         "factory_req: None, set_pid_param_temp: None }"},
        {text(z::UMtrToApp{}),
         "UMtrToApp { ota_resp: None, sys_log: None, device_info_feedback: None, factory_resp: None, hand_info_resp: None }"},
        {text(z::UMainToMtr{}),
         "UMainToMtr { imu_cmd: None, mtr_cmd: None, led_cmd: None, bat_volt_req: None, go_hibernation: None, "
         "hand_type_req: None, button_req: None, motor_movement_req: None, finger_status_req: None, rs485_cfg_req: None, "
         "rs485_cfg: None, still_current_limit_req: None, still_current_limit: None }"},
        {text(z::UMtrToMain{}),
         "UMtrToMain { imu_data: None, motor_feedback: None, button_event: None, bat_volt_resp: None, hand_type_resp: None, "
         "movement_resp: None, rs485_cfg_resp: None, still_current_limit: None }"},
        {text(feedback),
         "UMtrToMain { imu_data: None, motor_feedback: None, button_event: None, bat_volt_resp: Some(BatVoltResp { "
         "bat_volt: 3.5 }), hand_type_resp: None, movement_resp: Some(MtrMovementResp { motor_movement: [Idle, Stall, 9] }), "
         "rs485_cfg_resp: None, still_current_limit: None }"},
        {text(led),
         "UMainToMtr { imu_cmd: None, mtr_cmd: None, led_cmd: Some(LedCmd { set_mode: Blink05hz, set_color: Gb }), "
         "bat_volt_req: None, go_hibernation: None, hand_type_req: None, button_req: None, motor_movement_req: None, "
         "finger_status_req: None, rs485_cfg_req: None, rs485_cfg: None, still_current_limit_req: None, "
         "still_current_limit: Some(TotalStillCurrentLimit { limit_m_a: 800 }) }"},
        {text(z::FingerStatus{{0, 15, 255}, {}, {}, {}}),
         "FingerStatus { positions: [0, 15, 255], speeds: [], currents: [], pwms: [] }"},
        {fmt::format("{:x}", z::FingerStatus{{0, 15, 255}, {}, {}, {}}),
         "FingerStatus { positions: [0, f, ff], speeds: [], currents: [], pwms: [] }"},
        {fmt::format("{:X}", z::LedCmd{300, 0}), "LedCmd { set_mode: 12C, set_color: Unchanged }"},
        {fmt::format("{:#x}", z::LedCmd{300, 0}), "LedCmd {\n    set_mode: 0x12c,\n    set_color: Unchanged,\n}"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// ---- the second app/main-board pair --------------------------------------------------------

static_assert(wv::pb::WireMessage<z::UMainToAppStd> && wv::pb::WireMessage<z::UAppToMainStd>);
// Neither Prem message, nor ModelConfig or TransferResp, satisfies WireMessage, so encoding or
// decoding them does not compile; the tests below exercise only their debug text and JSON.
static_assert(!wv::pb::WireMessage<z::UAppToMainPrem> && !wv::pb::WireMessage<z::UMainToAppPrem> &&
              !wv::pb::WireMessage<z::ModelConfig> && !wv::pb::WireMessage<z::TransferResp>);

TEST(ZeltoProtoTextOnly, DebugTexts) {
    // Cmd 0 prints as Unused and 2 as Stop, while 3 has no member and prints raw.
    EXPECT_EQ(text(z::GestureConfig{}), "GestureConfig { cmd: Unused }");
    EXPECT_EQ(text(z::GestureConfig{2}), "GestureConfig { cmd: Stop }");
    EXPECT_EQ(text(z::GestureConfig{3}), "GestureConfig { cmd: 3 }");
    EXPECT_EQ(text(z::OtaResetMain{}), "OtaResetMain { r#type: Unused, delay_ms: 0 }");
    EXPECT_EQ(text(z::OtaResetMain{2, 50}), "OtaResetMain { r#type: Device, delay_ms: 50 }");
    EXPECT_EQ(text(z::DataTransfer{}), "DataTransfer { info: None, data: None }");
    EXPECT_EQ(text(z::DataTransfer{std::nullopt, z::Data{512, {1, 2}}}),
              "DataTransfer { info: None, data: Some(Data { offset: 512, data: [1, 2] }) }");
    // Here model_command 0 has the name AddModel, since this enum has no Unused member, and
    // config_resp 1 prints as Error.
    EXPECT_EQ(text(z::ModelConfigResp{0, 1, {{"a", ""}, {"b", "x"}}, std::nullopt, std::nullopt}),
              "ModelConfigResp { model_command: AddModel, config_resp: Error, model_info: [ModelInfo { id: \"a\", "
              "description: \"\" }, ModelInfo { id: \"b\", description: \"x\" }], model_transfer_resp: None, "
              "model_param: None }");
    EXPECT_EQ(text(z::ModelParam{}),
              "ModelParam { classify_to_gesture: 0, gesture_to_classify: 0, gesture_to_locked: 0, "
              "locked_to_status_before: 0, intuitive_run_n_times: 0, intuitive_result_queue_size: 0, "
              "intuitive_result_threshold: 0, intuitive_max_speed: 0, intuitive_quantize_threshold: 0.0, "
              "intuitive_poll_period_ms: 0, gesture_poll_period_ms: 0 }");
    // Only the first 60 characters are compared, which is enough to see negative values print as
    // signed decimals.
    EXPECT_EQ(text(z::ModelParam{-1, 2, 0, 0, 0, 0, 0, 0, 0.25f, 0, -7}).substr(0, 60),
              "ModelParam { classify_to_gesture: -1, gesture_to_classify: 2");
    EXPECT_EQ(text(z::ModelConfig{}),
              "ModelConfig { model_command: AddModel, model_id: \"\", model_transfer: None, model_param: None, "
              "model_description: \"\" }");
    // Error code 0 prints as ErrorUnknown and the offset as signed -4, while code 1 on the next
    // line has no name.
    EXPECT_EQ(text(z::TransferResp{true, -4, 0}),
              "TransferResp { transfer_completed: true, expected_offset: -4, error_code: ErrorUnknown }");
    EXPECT_EQ(text(z::TransferResp{false, 0, 1}), "TransferResp { transfer_completed: false, expected_offset: 0, error_code: 1 }");
    EXPECT_EQ(text(z::DataTransferResp{0, z::TransferResp{}}),
              "DataTransferResp { info_resp: Success, transfer_resp: Some(TransferResp { transfer_completed: false, "
              "expected_offset: 0, error_code: ErrorUnknown }) }");
    EXPECT_EQ(text(z::GestureConfigResp{{{{1, -2}}, {}}, 3}),
              "GestureConfigResp { gestures: [Gesture { gesture: [1, -2] }, Gesture { gesture: [] }], "
              "motor_control_state: SwitchingGesture }");
    // Lower-case hex shows -1 as its 32-bit form ffffffff and 26 as 1a.
    EXPECT_EQ(fmt::format("{:x}", z::Gesture{{-1, 26}}), "Gesture { gesture: [ffffffff, 1a] }");
    // The pretty form breaks even a one-element number list over lines, each nesting level adding
    // four spaces.
    EXPECT_EQ(fmt::format("{:#}", z::GestureConfigResp{{{{5}}}, 0}),
              "GestureConfigResp {\n"
              "    gestures: [\n"
              "        Gesture {\n"
              "            gesture: [\n"
              "                5,\n"
              "            ],\n"
              "        },\n"
              "    ],\n"
              "    motor_control_state: Unused,\n"
              "}");
    EXPECT_EQ(text(z::UAppToMainPrem{}),
              "UAppToMainPrem { dev_info_req: None, factory_req: None, mainboard_status: None, mode_config: None, "
              "imu_config: None, emg_config: None, gesture_config: None, model_config: None, pi_ota: None, "
              "message_id: 0, ota_reset_main: None }");
    EXPECT_EQ(text(z::UMainToAppPrem{}),
              "UMainToAppPrem { mainboard_info: None, factory_resp: None, mainboard_status: None, imu_data: None, "
              "emg_data: None, gesture_cfg_resp: None, model_cfg_resp: None, pi_ota_resp: None, message_id: 0 }");
    z::UMainToAppPrem resp;
    // Model command 9 has no name; the debug text still completes and prints it raw, where JSON
    // refuses such values.
    resp.model_cfg_resp.emplace().model_command = 9;
    EXPECT_NE(text(resp).find("model_cfg_resp: Some(ModelConfigResp { model_command: 9,"), std::string::npos);
}

TEST(ZeltoProtoTextOnly, Json) {
    // Each case pairs a label, the text rendered while the array is built and the text expected.
    struct JsonCase {
        const char* what;
        std::string got;
        const char* want;
    };
    z::UAppToMainPrem app;
    app.dev_info_req.emplace();
    // The one-byte MAC {0} is base64 "AA==", and with the empty strings and the false flag left
    // out, only macAddress and reqBuildInfo appear.
    app.factory_req = z::MainFactoryOpReq{"", {0}, "", false, true};
    app.gesture_config = z::GestureConfig{1};
    // Command 5 renders as SET_MODEL_PARAMS, and the present but empty transfer and parameter
    // blocks still show as {}.
    app.model_config = z::ModelConfig{5, "m", z::DataTransfer{}, z::ModelParam{}, ""};
    app.pi_ota = z::DataTransfer{z::DataInfo{10, "ab", "x"}, z::Data{512, {1, 2}}};
    app.message_id = 3;
    app.ota_reset_main = z::OtaResetMain{2, 100};
    z::UMainToAppPrem main;
    // Platform 1 renders as MAIN_PLATFORM_RPI_L, and the present MainStatus with nothing set shows
    // as {}.
    main.mainboard_info = z::MainInfoResp{"", "", "", "", 1};
    main.mainboard_status = z::MainStatus{};
    main.gesture_cfg_resp = z::GestureConfigResp{{{{0, -1}}, {}}, 1};
    // info_resp 1 renders as ERROR, and the default second ModelInfo stays as {} in its list.
    main.model_cfg_resp = z::ModelConfigResp{0, 1, {{"a", ""}, {}}, z::DataTransferResp{1, std::nullopt}, std::nullopt};
    // Error code 0 is the default and is dropped from the JSON, while the debug text names it
    // ErrorUnknown.
    main.pi_ota_resp = z::DataTransferResp{0, z::TransferResp{true, -4, 0}};
    main.message_id = 4;
    // The refusal rows show that a single unnamed enum value anywhere replaces the whole result
    // with the error text, even when the other fields are valid, like the true flag and offset 5
    // of TransferResp.
    const JsonCase cases[] = {
        {"app to main board", json(app),
         R"({"devInfoReq":{},"factoryReq":{"macAddress":"AA==","reqBuildInfo":true},"gestureConfig":{"cmd":"GESTURE"},)"
         R"("modelConfig":{"modelCommand":"SET_MODEL_PARAMS","modelId":"m","modelTransfer":{},"modelParam":{}},)"
         R"("piOta":{"info":{"size":10,"md5":"ab","info":"x"},"data":{"offset":512,"data":"AQI="}},"messageId":3,)"
         R"("otaResetMain":{"type":"DEVICE","delayMs":100}})"},
        {"main board to app", json(main),
         R"({"mainboardInfo":{"platform":"MAIN_PLATFORM_RPI_L"},"mainboardStatus":{},)"
         R"("gestureCfgResp":{"gestures":[{"gesture":[0,-1]},{}],"motorControlState":"RUNNING"},)"
         R"("modelCfgResp":{"configResp":"ERROR","modelInfo":[{"id":"a"},{}],"modelTransferResp":{"infoResp":"ERROR"}},)"
         R"("piOtaResp":{"transferResp":{"transferCompleted":true,"expectedOffset":-4}},"messageId":4})"},
        {"defaults", json(z::UMainToAppPrem{}), "{}"},
        {"model parameters", json(z::ModelParam{1, 0, 0, 0, 2, 0, 0, 0, 0.5f, 0, -3}),
         R"({"classifyToGesture":1,"intuitiveRunNTimes":2,"intuitiveQuantizeThreshold":0.5,"gesturePollPeriodMs":-3})"},
        {"gesture command 3", json(z::GestureConfig{3}), "error: Invalid variant 3"},
        {"model command 6", json(z::ModelConfig{6, "", std::nullopt, std::nullopt, ""}), "error: Invalid variant 6"},
        {"config response 2", json(z::DataTransferResp{2, std::nullopt}), "error: Invalid variant 2"},
        {"transfer error 1 fails the rest", json(z::TransferResp{true, 5, 1}), "error: Invalid variant 1"},
        {"motor control state 4", json(z::GestureConfigResp{{}, 4}), "error: Invalid variant 4"},
        {"reset type 3", json(z::OtaResetMain{3, 0}), "error: Invalid variant 3"},
        {"failure deep inside a top-level message", [] {
             // The immediately called lambda builds its message inline; the bad reset type -1 sits
             // beside a present nested block and still fails the whole top-level text.
             z::UAppToMainPrem m;
             m.model_config.emplace().model_transfer.emplace();
             m.ota_reset_main = z::OtaResetMain{-1, 0};
             return json(m);
         }(), "error: Invalid variant -1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Random records of the text-only messages: the debug text always completes, the JSON text is
// either a whole object or the enum refusal.
TEST(ZeltoProtoTextOnly, RandomRecordsRender) {
// For each text-only message type in the list macro, this expands to one table entry, with #M
// giving the type's name as text; the trailing comma separates the array elements.
#define PBT_TEXT_ONLY(M) wv::pb::testing::entry<z::M>(#M),
    const wv::pb::testing::MsgType types[] = {WV_ZELTO_TEXT_ONLY(PBT_TEXT_ONLY)};
#undef PBT_TEXT_ONLY
    RandomFiller fill(8);
    size_t ok = 0, refused = 0;
    for (const auto& t : types) {
        for (int i = 0; i < 300; ++i) {
            // AnyMsg holds one record of type t, which fill() then populates through the type's
            // descriptor.
            AnyMsg m(t);
            fill.fill(m.desc(), m.get());
            std::string dbg;
            wv::pb::engine::debug(m.desc(), m.get(), dbg);
            ASSERT_EQ(dbg.rfind(t.name, 0), 0u) << dbg;  // starts with the message name
            std::string out;
            // On success, out must be one whole object; on failure, the message must be the enum
            // refusal and nothing else.
            auto r = wv::pb::engine::json(m.desc(), m.get(), out);
            if (r) {
                ++ok;
                ASSERT_TRUE(out.front() == '{' && out.back() == '}') << out;
            } else {
                ++refused;
                ASSERT_EQ(r.error().message.rfind("Invalid variant ", 0), 0u) << r.error().message;
            }
        }
    }
    // Both counters must pass 100, so the random records have to reach both the success path and
    // the refusal path often.
    EXPECT_GT(ok, 100u);
    EXPECT_GT(refused, 100u);
}

}  // namespace test_zelto_proto_main
