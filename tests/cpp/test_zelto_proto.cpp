// The hand's message set: the UAppToMtr encoder on the firmware-update steps, decoding of the
// motor-board replies and of the main-board/motor-board traffic, JSON and debug texts.
#include <gtest/gtest.h>

#include <limits>

#include "protobuf/zelto_proto.hpp"
#include "pb_test_util.hpp"

namespace test_zelto_proto {

namespace z = wv::zelto_proto;
using pbt::hex;
using pbt::json;
using pbt::to_hex;
using pbt::v;

namespace {

// Builds a message whose OTA request is present with only cmd_code set, and every other part
// absent. emplace() returns the new request, so its field can be set in place.
z::UAppToMtr ota(int32_t cmd) {
    z::UAppToMtr m;
    m.ota_operation_request.emplace().cmd_code = cmd;
    return m;
}

}  // namespace

// Each case below must encode to exactly the given bytes and decode back to an equal value. A part
// left absent and one present but empty must therefore stay distinct through the round trip.
TEST(ZeltoProtoEncode, FirmwareUpdateSteps) {
    auto enter = ota(v(z::OtaCmd::OtacmdEnterOta));
    auto info = ota(v(z::OtaCmd::OtacmdSendFwInfo));
    // 300 and 258 need two-byte varints. The low seven bits of 300 are 0x2C, which with the
    // continuation bit gives AC, followed by 300 >> 7 = 2; 258 gives 82 02 the same way.
    info.ota_operation_request->firmware_info = z::FirmwareInfo{1, 300, 258};
    auto data = ota(v(z::OtaCmd::OtacmdSendFwData));
    // Offset 499 encodes as F3 03 (499 & 0x7F = 0x73 with the continuation bit, then 3), and the
    // three data bytes follow as field 2 with length 03.
    data.ota_operation_request->firmware_data = z::FirmwareData{499, {0xAA, 0xBB, 0xCC}};
    auto data0 = data;
    // A zero offset is the default and is left out, so the inner body shrinks from 8 to 5 bytes
    // and the outer length from 0C to 09.
    data0.ota_operation_request->firmware_data->offset = 0;
    auto empty_data = ota(0);
    // Command 0 is omitted as a default, yet the emplaced empty chunk is still written as "12 00",
    // because a present nested message keeps its key even when it is empty.
    empty_data.ota_operation_request->firmware_data.emplace();
    z::UAppToMtr factory;
    // Fields 126 and 127 need two-byte keys: (126 << 3) | 0 = 1008 encodes as F0 07, and 1016 as
    // F8 07. factory_req itself is field 4, with key 0x22.
    auto& req = factory.factory_req.emplace();
    req.get_build_info = true;
    req.set_debug_level = 1;
    z::UAppToMtr gears;
    auto& hd = gears.factory_req.emplace().set_hand_defs_vars.emplace();
    // A negative int32 is sign-extended to 64 bits, so -1 goes out as a ten-byte varint: nine FF
    // bytes and then 01.
    hd.motor_gears.emplace().no_load_m_a_min = -1;
    // The repeated numbers go out packed under one key (5A, length 03, holding 01 and then AC 02
    // for 300) rather than one key per number.
    hd.motor_gears->motor_stall_cur_vs_pwms = {1, 300};
    // Only the nonzero first member of the battery profile is written: "2A 02 08 01".
    hd.battery_profile = z::BatProfile{1, 0, 0};
    z::UAppToMtr pid;
    // With kp and kd at zero, only ki is written: key 15 (fixed32) followed by 1.0f in
    // little-endian order, 00 00 80 3F.
    pid.set_pid_param_temp = z::SetPidCmd{v(z::PidType::Speed), v(z::FingerId::FingeridIndex), z::PidParam{0.0f, 1.0f, 0.0f}};
    z::UAppToMtr flags;
    // The two true flags appear as fields 1 and 3 ("08 01 18 01"). The hand_info_req holding only
    // false is still present and appears as "1A 00".
    flags.deprecated_device_info_request = z::DeprecatedDevinfoReq{true, false, true, false};
    flags.hand_info_req = z::GenericReq{false};
    z::UAppToMtr pid_full;
    // 0.5f is 0x3F000000, so the third member ends the record with 1D 00 00 00 3F.
    pid_full.set_pid_param_temp = z::SetPidCmd{1, 3, z::PidParam{1.0f, 0.0f, 0.5f}};
    z::UAppToMtr pid_default;
    // A present command with every member at its default is still written, as the empty body "2A
    // 00".
    pid_default.set_pid_param_temp.emplace();
    z::UAppToMtr pid_empty_param;
    // Likewise, a present all-zero parameter block keeps its key inside the command, as "1A 00".
    pid_empty_param.set_pid_param_temp.emplace().pid_param.emplace();
    z::UAppToMtr battery;
    // Only the third battery member is set, so the profile body is "18 AC 02", nested as field 5
    // of the hand definitions.
    battery.factory_req.emplace().set_hand_defs_vars.emplace().battery_profile = z::BatProfile{0, 0, 300};
    z::UAppToMtr perm;
    // Each element of the repeated message list gets its own field-5 record, and the default
    // second element is written as "2A 00" rather than dropped.
    perm.factory_req.emplace().set_pid_param_perm = {z::SetPidCmd{1, 0, std::nullopt}, z::SetPidCmd{}};

    // Holding the message by reference avoids copies. Temporaries in the table, such as
    // UAppToMtr{} and ota(0), live as long as the array because they are bound during its
    // aggregate initialisation.
    struct Case { const char* what; const z::UAppToMtr& m; const char* want; };
    const Case cases[] = {
        {"nothing present", z::UAppToMtr{}, ""},
        {"enter update mode", enter, "0A 02 08 01"},
        {"firmware information", info, "0A 0C 08 02 1A 08 08 01 10 AC 02 18 82 02"},
        {"firmware data", data, "0A 0C 08 03 12 08 08 F3 03 12 03 AA BB CC"},
        {"firmware data at offset 0", data0, "0A 09 08 03 12 05 12 03 AA BB CC"},
        {"command 0 and an empty chunk", empty_data, "0A 02 12 00"},
        {"fields 126 and 127", factory, "22 06 F0 07 01 F8 07 01"},
        {"negative int32, packed list, bat profile",
         gears, "22 18 22 16 12 10 28 FF FF FF FF FF FF FF FF FF 01 5A 03 01 AC 02 2A 02 08 01"},
        {"pid with ki only", pid, "2A 0B 08 02 10 03 1A 05 15 00 00 80 3F"},
        {"flags", flags, "12 04 08 01 18 01 1A 00"},
        {"command 0 alone", ota(0), "0A 00"},
        {"pid command with every part", pid_full, "2A 10 08 01 10 03 1A 0A 0D 00 00 80 3F 1D 00 00 00 3F"},
        {"pid command all default", pid_default, "2A 00"},
        {"pid command with an all-zero parameter block", pid_empty_param, "2A 02 1A 00"},
        {"battery profile as field 5 of the hand definitions", battery, "22 07 22 05 2A 03 18 AC 02"},
        {"permanent pid list, one field 5 per element", perm, "22 06 2A 02 08 01 2A 00"},
    };
    for (const auto& c : cases) {
        // The first case expects no bytes at all: a message with no part present encodes to an
        // empty buffer.
        EXPECT_EQ(to_hex(wv::pb::encode_to_vec(c.m)), c.want) << c.what;
        auto back = wv::pb::decode<z::UAppToMtr>(wv::pb::encode_to_vec(c.m));
        // The decode result must hold a value before it is dereferenced, hence ASSERT rather than
        // EXPECT.
        ASSERT_TRUE(back.has_value()) << c.what;
        // Equality covers presence too, so an optional that decoded as absent would fail against
        // an emplaced empty one.
        EXPECT_EQ(*back, c.m) << c.what;
    }
}

namespace {

// Each row names a message type, a hex payload and the expected outcome. That outcome is JSON when
// decoding and rendering succeed, "json: ..." when the bytes decode but an enum value has no name,
// or PBT_ERR text with the failing fields listed innermost first. A later oneof member replaces an
// earlier one, and a repeated bytes field keeps its last value. A repeated nested message merges:
// in "feedback merged twice" the finger lists join, seqNum takes the later 2, and sampleRate keeps
// the first record's value.
const pbt::DecodeCase kDecodeCases[] = {
    {"empty reply", "zelto.UMtrToApp", "", "{}"},
    {"ota_resp present with defaults", "zelto.UMtrToApp", "0A 00", R"({"otaResp":{}})"},
    {"later oneof variant wins", "zelto.MtrOtaResp", "08 03 10 05 1A 05 08 80 04 10 02",
     R"({"cmdCode":"OTACMD_SEND_FW_DATA","cmdStatus":"OK_FW_DATA_ACCEPTED","cmdExtraInfo":{"firmwareInfoErrcode":"FORMAT"}})"},
    {"next offset 0 is written", "zelto.ExtraInfo", "08 00", R"({"nextOffsetExpected":0})"},
    {"oneof enum 0 has its name", "zelto.ExtraInfo", "10 00", R"({"firmwareInfoErrcode":"UNUSED"})"},
    {"oneof sent length-delimited", "zelto.ExtraInfo", "0A 00",
     PBT_ERR("invalid wire type: LengthDelimited (expected Varint)", R"(("ExtraInfo", "extra"))")},
    {"unknown status fails only in JSON", "zelto.MtrOtaResp", "10 14", "json: Invalid variant 20"},
    {"finger faults packed", "zelto.FingerFault", "0A 02 01 7F", R"({"fingerFaultStatus":["MOTOR_ERR","NO_FAULT_DETECTED"]})"},
    {"finger faults one by one", "zelto.FingerFault", "08 01 08 7F", R"({"fingerFaultStatus":["MOTOR_ERR","NO_FAULT_DETECTED"]})"},
    {"127 is no member of the legacy list", "zelto.LegacyFingerFault", "08 01 08 7F", "json: Invalid variant 127"},
    {"two-byte keys of FactoryResp", "zelto.FactoryResp", "F2 07 04 28 01 30 01 F8 07 02",
     R"({"buildInfo":{"isDebug":true,"buildDirty":true},"changeDebugLevel":"FACTORY_OP_PRIVILEDGE_DENIED"})"},
    {"u64 timestamp as text", "zelto.BuildInfo", "08 80 E2 CF AA 06", R"({"timestamp":"1700000000"})"},
    {"reply field 1 as varint", "zelto.UMtrToApp", "08 00",
     PBT_ERR("invalid wire type: Varint (expected LengthDelimited)", R"(("UMtrToApp", "ota_resp"))")},
    {"failure in a nested hand block", "zelto.UMtrToApp", "2A 06 2A 04 12 02 08 FF",
     PBT_ERR("invalid varint", R"(("MotorGearsDef", "encoder_line"), ("HandDefsVars", "motor_gears"), ("HandInfoResp", "hand_defs_vars"), ("UMtrToApp", "hand_info_resp"))")},
    {"type field named r#type", "zelto.UAppToMtr", "2A 02 0A 00",
     PBT_ERR("invalid wire type: LengthDelimited (expected Varint)", R"(("SetPidCmd", "r#type"), ("UAppToMtr", "set_pid_param_temp"))")},
    {"finger status bytes", "zelto.FingerStatus", "0A 06 01 02 03 04 05 06", R"({"positions":"AQIDBAUG"})"},
    {"second positions wins", "zelto.FingerStatus", "0A 01 01 0A 01 02", R"({"positions":"Ag=="})"},
    {"finger status speeds as varint", "zelto.FingerStatus", "10 01",
     PBT_ERR("invalid wire type: Varint (expected LengthDelimited)", R"(("FingerStatus", "speeds"))")},
    {"vibration item", "zelto.VibrationItem", "08 E8 07 18 64", R"({"pwmPeriodUsec":1000,"durationMsec":100})"},
    {"battery voltage as varint", "zelto.UMtrToMain", "22 02 08 01",
     PBT_ERR("invalid wire type: Varint (expected ThirtyTwoBit)", R"(("BatVoltResp", "bat_volt"), ("UMtrToMain", "bat_volt_resp"))")},
    {"battery voltage cut short", "zelto.UMtrToMain", "22 03 0D 00 00",
     PBT_ERR("buffer underflow", R"(("BatVoltResp", "bat_volt"), ("UMtrToMain", "bat_volt_resp"))")},
    {"motor states packed then single", "zelto.MtrMovementResp", "32 03 00 01 03 30 02",
     R"({"motorMovement":["IDLE","NORMAL","STALL","PROTECTED_ZONE"]})"},
    {"motor movement tags 1 to 5 skipped", "zelto.MtrMovementResp", "08 01 10 02 18 03 20 04 28 05", "{}"},
    {"feedback merged twice", "zelto.UMtrToMain", "12 06 0A 00 10 01 18 0A 12 07 0A 03 0A 01 09 10 02",
     R"({"motorFeedback":{"currentFingerStatus":[{},{"positions":"CQ=="}],"seqNum":2,"sampleRate":"RATE_10MS"}})"},
    {"imu command rates", "zelto.UMainToMtr", "0A 05 08 10 10 F0 01", R"({"imuCmd":{"setAccSr":"ACC_SR_12_5","setGyroSr":"GYRO_POWER_DOWN"}})"},
    {"acc rate 17 fails", "zelto.ImuCmd", "08 11", "json: Invalid variant 17"},
    {"gyro rate 144 fails", "zelto.ImuCmd", "10 90 01", "json: Invalid variant 144"},
    {"acc rate 144", "zelto.ImuCmd", "08 90 01", R"({"setAccSr":"ACC_SR_3332"})"},
    {"rate 3 fails in JSON", "zelto.MtrCmd", "18 03", "json: Invalid variant 3"},
    {"led colour", "zelto.UMainToMtr", "1A 04 08 03 10 07", R"({"ledCmd":{"setMode":"LED_MODE_BLINK","setColor":"LED_COLOR_RGB"}})"},
};
}  // namespace

TEST(ZeltoProtoDecode, Table) {
    // EXPECT rather than ASSERT lets every row run, and the streamed what names the failing row.
    for (const auto& c : kDecodeCases) EXPECT_EQ(pbt::outcome(c.type, c.payload), c.want) << c.what;
}

TEST(ZeltoProtoDecode, ExtraInfoAccessors) {
    // The payload sets the error code (field 2) first and then offset 4096 (field 1, varint 80 20:
    // 0 + 0x20 × 128). Since both belong to one oneof, the later member wins and the error code
    // reads as absent.
    auto r = wv::pb::decode<z::ExtraInfo>(hex("10 02 08 80 20"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->next_offset_expected(), 4096u);
    EXPECT_FALSE(r->firmware_info_errcode().has_value());
    // Status 20 has no name, yet decoding keeps the raw number; only the JSON rendering refuses
    // it, as the table shows.
    auto s = wv::pb::decode<z::UMtrToApp>(hex("0A 02 10 14"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->ota_resp->cmd_status, 20);
}

TEST(ZeltoProtoJson, Conventions) {
    // Negative zero counts as the default and is left out, so the whole block renders as "{}".
    z::PidParam p{-0.0f, 0.0f, 0.0f};
    EXPECT_EQ(json(p), "{}");
    p.kp = std::numeric_limits<float>::quiet_NaN();
    // NaN has no JSON number form, so it renders as null.
    EXPECT_EQ(json(p), R"({"kp":null})");
    p.kp = 1.0f;
    // Floats print in short form: ".0" is kept on whole numbers, 0.1f prints as 0.1, and small
    // values such as 1e-7 use exponent notation.
    EXPECT_EQ(json(p), R"({"kp":1.0})");
    p.kp = 0.1f;
    EXPECT_EQ(json(p), R"({"kp":0.1})");
    p.kp = 1e-7f;
    EXPECT_EQ(json(p), R"({"kp":1e-7})");
    // Empty strings and false are left out, so only the true isDebug flag remains.
    EXPECT_EQ(json(z::BuildInfo{0, "", "", "", true, false}), R"({"isDebug":true})");
    // The largest uint32 is written as a plain JSON number, unlike the 64-bit timestamps, which
    // come out as quoted text.
    EXPECT_EQ(json(z::Rs485Config{4294967295u, 0}), R"({"id":4294967295})");
    z::MotorGearsDef g;
    g.no_load_m_a_min = -5;
    g.mtr_heat_bal_cur_m_a2 = 1;
    // Key names drop underscores and capitalise the following character, single letters included:
    // no_load_m_a_min becomes noLoadMAMin and mtr_heat_bal_cur_m_a2 becomes mtrHeatBalCurMA2.
    EXPECT_EQ(json(g), R"({"noLoadMAMin":-5,"mtrHeatBalCurMA2":1})");
    // Bytes fields are written in base64, so the single byte 1 gives "AQ==".
    EXPECT_EQ(json(z::FingerAttributesDef{{}, {}, {}, {1}, 0}), R"({"fin2MtrMap":"AQ=="})");
    EXPECT_EQ(json(z::TotalStillCurrentLimit{3}), R"({"limitMA":3})");
    EXPECT_EQ(json(z::GenericReq{true}), R"({"req":true})");
    // An ExtraInfo with no oneof member set renders as an empty object.
    EXPECT_EQ(json(z::ExtraInfo{}), "{}");
    z::UAppToMtr m = ota(4);
    // Command 4 has no name, and a single such value makes json return only the error text instead
    // of a partial object.
    EXPECT_EQ(json(m), "error: Invalid variant 4");
    z::SetPidCmd pid{v(z::PidType::Current), 0, z::PidParam{}};
    // Finger id 0 is the default and is left out, while the present but empty parameter block
    // still shows as {}.
    EXPECT_EQ(json(pid), R"({"type":"CURRENT","pidParam":{}})");
    z::ForceControl fc;
    fc.pwm_limit_force_small = {0, -1};
    // Zeros inside a repeated list are kept, because list elements are never dropped as defaults.
    EXPECT_EQ(json(fc), R"({"pwmLimitForceSmall":[0,-1]})");
}

TEST(ZeltoProtoJson, MotorBoardRequestsAndResponses) {
    auto data = ota(v(z::OtaCmd::OtacmdSendFwData));
    data.ota_operation_request->firmware_data = z::FirmwareData{0, {1, 2, 3, 4}};
    z::MtrFactoryOpReq perm;
    // The default second element shows as {} in the JSON below, which keeps the list's length.
    perm.set_pid_param_perm = {z::SetPidCmd{1, 2, std::nullopt}, z::SetPidCmd{}};
    z::UAppToMtr info;
    info.hand_info_req = z::GenericReq{false};
    info.deprecated_device_info_request = z::DeprecatedDevinfoReq{false, true, false, true};
    // Each pair holds the text rendered while the array is built and the text it must equal. In
    // ExtraInfo{{a, b}}, a picks the oneof member (1 for the next offset, 2 for the error code)
    // and b is its value.
    const std::pair<std::string, const char*> cases[] = {
        {json(ota(v(z::OtaCmd::OtacmdEnterOta))), R"({"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}})"},
        {json(data), R"({"otaOperationRequest":{"cmdCode":"OTACMD_SEND_FW_DATA","firmwareData":{"data":"AQIDBA=="}}})"},
        {json(info), R"({"deprecatedDeviceInfoRequest":{"reqFwDetail":true,"reqFingerFaultStatus":true},"handInfoReq":{}})"},
        {json(perm), R"({"setPidParamPerm":[{"type":"POSITION","fingerId":"FINGERID_THUMB_AUX"},{}]})"},
        {json(z::MtrOtaResp{7, 127, z::ExtraInfo{{1, 4096}}}),
         R"({"cmdCode":"OTACMD_SYS_REBOOT","cmdStatus":"ERR_UNKNOWN","cmdExtraInfo":{"nextOffsetExpected":4096}})"},
        {json(z::MtrOtaResp{0, 15, std::nullopt}), "error: Invalid variant 15"},
        {json(z::MtrOtaResp{0, 0, z::ExtraInfo{{2, 5}}}), "error: Invalid variant 5"},
        {json(z::MtrOtaResp{0, 0, z::ExtraInfo{}}), R"({"cmdExtraInfo":{}})"},
        {json(z::HandDefsVars{std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt}), "error: Invalid variant 5"},
        {json(z::ForceControl{4, {}, {}, {}, {}, {}, {}}), "error: Invalid variant 4"},
        {json(z::SetPidCmd{0, 7, std::nullopt}), "error: Invalid variant 7"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ZeltoProtoDebug, Texts) {
    // Debug texts list the fields in declared order, with enum values by member name, absent
    // optionals as None and present ones as Some(...).
    EXPECT_EQ(fmt::format("{}", z::MtrCmd{}),
              "MtrCmd { ctrl_mode: Unused, expect_status: None, sample_rate: RateUnused, lock_fingers: false }");
    z::MtrCmd cmd{1, z::FingerStatus{{10, 20}, {}, {}, {}}, 10, true};
    EXPECT_EQ(fmt::format("{}", cmd),
              "MtrCmd { ctrl_mode: Position, expect_status: Some(FingerStatus { positions: [10, 20], speeds: [], "
              "currents: [], pwms: [] }), sample_rate: Rate10ms, lock_fingers: true }");
    struct Case { z::MtrCmd m; const char* part; };
    // Values outside an enum's members print as the raw number (sample rate 3, control mode 8),
    // while the named values 16382, 16383 and 127 print by name.
    const Case cases[] = {
        {{0, std::nullopt, 16382, false}, "sample_rate: UponEvent"},
        {{0, std::nullopt, 16383, false}, "sample_rate: RateOff"},
        {{0, std::nullopt, 3, false}, "sample_rate: 3"},
        {{127, std::nullopt, 0, false}, "ctrl_mode: Subscribe"},
        {{8, std::nullopt, 0, false}, "ctrl_mode: 8"},
    };
    // Only the fragment is searched for, so the other fields may print in any form.
    for (const auto& c : cases) EXPECT_NE(fmt::format("{}", c.m).find(c.part), std::string::npos) << c.part;

    // Builds the debug text of a reply with only the status set, to probe which status numbers
    // have names.
    auto status = [](int32_t s) { return fmt::format("{}", z::MtrOtaResp{0, s, std::nullopt}); };
    EXPECT_NE(status(14).find("ErrOtaTransmitTimeout"), std::string::npos);
    EXPECT_NE(status(127).find("ErrUnknown"), std::string::npos);
    // The trailing comma in the fragment makes sure the printed value is exactly 15, not the start
    // of a longer number.
    EXPECT_NE(status(15).find("cmd_status: 15,"), std::string::npos);
    EXPECT_NE(status(126).find("cmd_status: 126,"), std::string::npos);
    // Codes 4 to 6 have no names and print as bare numbers; the doubled braces in the expected
    // format string stand for literal braces.
    for (int32_t c : {4, 5, 6})
        EXPECT_EQ(fmt::format("{}", z::OtaOpReq{c, std::nullopt, std::nullopt}),
                  fmt::format("OtaOpReq {{ cmd_code: {}, firmware_data: None, firmware_info: None }}", c));
    EXPECT_NE(fmt::format("{}", z::OtaOpReq{7, std::nullopt, std::nullopt}).find("OtacmdSysReboot"), std::string::npos);

    // Each field is checked against its own enum: 144 is a member of the accelerometer rates but
    // not of the gyroscope rates.
    EXPECT_EQ(fmt::format("{}", z::ImuCmd{144, 144, 0}), "ImuCmd { set_acc_sr: AccSr3332, set_gyro_sr: 144, subscribe_data: Unused }");
    EXPECT_EQ(fmt::format("{}", z::ImuCmd{17, 240, 6}), "ImuCmd { set_acc_sr: 17, set_gyro_sr: GyroPowerDown, subscribe_data: D6d }");
    EXPECT_EQ(fmt::format("{}", z::HandTypeResp{0}), "HandTypeResp { hand_type: HandtypeUnused }");
    EXPECT_NE(fmt::format("{}", z::DeprecatedDevInfoFeedback{}).find("hand_type: NotDefined"), std::string::npos);
    // 127 is a member of this fault list but, as the next line shows, not of the legacy list.
    EXPECT_EQ(fmt::format("{}", z::FingerFault{{127, 1}}), "FingerFault { finger_fault_status: [NoFaultDetected, MotorErr] }");
    // The legacy type prints under the name FingerFault, so the text alone does not tell the two
    // types apart.
    EXPECT_EQ(fmt::format("{}", z::LegacyFingerFault{{127, 0}}), "FingerFault { finger_fault_status: [127, NoFault] }");
    EXPECT_EQ(fmt::format("{}", z::ExtraInfo{}), "ExtraInfo { extra: None }");
    EXPECT_EQ(fmt::format("{}", z::ExtraInfo{{1, 4096}}), "ExtraInfo { extra: Some(NextOffsetExpected(4096)) }");
    EXPECT_EQ(fmt::format("{}", z::ExtraInfo{{2, 1}}), "ExtraInfo { extra: Some(FirmwareInfoErrcode(FwSize)) }");
    // Error code 9 has no name and prints raw inside the Some(...) wrapper.
    EXPECT_EQ(fmt::format("{}", z::ExtraInfo{{2, 9}}), "ExtraInfo { extra: Some(FirmwareInfoErrcode(9)) }");
    EXPECT_EQ(fmt::format("{}", z::SetPidCmd{1, 1, std::nullopt}),
              "SetPidCmd { r#type: Position, finger_id: FingeridThumb, pid_param: None }");
    EXPECT_EQ(fmt::format("{}", z::LegacyBuildInfo{}),
              "BuildInfo { build_date: \"\", build_time: \"\", build_project: \"\", git_branch: \"\", git_commit_hash: \"\", build_tag: InvalidBuild }");
    EXPECT_EQ(fmt::format("{:#x}", z::ExtraInfo{{1, 300}}),
              "ExtraInfo {\n    extra: Some(\n        NextOffsetExpected(\n            0x12c,\n        ),\n    ),\n}");
    // Plain x gives lower-case hex without the prefix, so 255 prints as ff; only the first 25
    // characters are compared.
    EXPECT_EQ(fmt::format("{:x}", z::BuildInfo{255, "", "", "", false, false}).substr(0, 25), "BuildInfo { timestamp: ff");
}

}  // namespace test_zelto_proto
