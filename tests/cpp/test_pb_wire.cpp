// Wire decoding and encoding rules of the engine, on the kit's messages and a test message
// that has every field kind.
#include <gtest/gtest.h>

#include "protobuf/qab_proto.hpp"
#include "pb_test_util.hpp"

namespace test_pb_wire {

namespace q = wv::qab_proto;
using pbt::hex;
using pbt::to_hex;

namespace {

// Each row gives a label, the message type to decode into, the payload as hex bytes and the
// expected outcome. A success is the record's JSON. A failure is PBT_ERR text: the description
// plus the stack of (message, field) pairs, innermost first. As a worked row, 08 85 80 80 80 10 is
// field 1 as a varint whose groups add up to 5 + (0x10 << 28) = 2^32 + 5. Only the low 32 bits are
// kept, giving msgId 5. A tenth varint byte other than 01, or an eleventh byte, is rejected as an
// invalid varint.
const pbt::DecodeCase kCases[] = {
    {"empty payload", "SensorApp", "", "{}"},
    {"msg_id", "SensorApp", "08 2A", R"({"msgId":42})"},
    {"varint of 2^32+5 keeps the low 32 bits", "SensorApp", "08 85 80 80 80 10", R"({"msgId":5})"},
    {"ten-byte varint ending in 01", "SensorApp", "08 FF FF FF FF FF FF FF FF FF 01", R"({"msgId":4294967295})"},
    {"later scalar wins", "SensorApp", "08 01 08 02", R"({"msgId":2})"},
    {"known field with wrong wire type", "SensorApp", "0A 00",
     PBT_ERR("invalid wire type: LengthDelimited (expected Varint)", R"(("SensorApp", "msg_id"))")},
    {"over-long varint", "SensorApp", "08 FF FF FF FF FF FF FF FF FF 7F",
     PBT_ERR("invalid varint", R"(("SensorApp", "msg_id"))")},
    {"eleven-byte varint", "SensorApp", "08 FF FF FF FF FF FF FF FF FF 81 01",
     PBT_ERR("invalid varint", R"(("SensorApp", "msg_id"))")},
    {"cut-off varint value", "SensorApp", "08 80", PBT_ERR("invalid varint", R"(("SensorApp", "msg_id"))")},
    {"cut-off key", "SensorApp", "08 01 80", PBT_ERR("invalid varint", "")},
    {"key above 32 bits", "SensorApp", "80 80 80 80 10", PBT_ERR("invalid key value: 4294967296", "")},
    {"wire type 6", "SensorApp", "0E", PBT_ERR("invalid wire type value: 6", "")},
    {"wire type 7", "SensorApp", "27 00", PBT_ERR("invalid wire type value: 7", "")},
    {"field number 0", "SensorApp", "00", PBT_ERR("invalid tag value: 0", "")},
    {"field number 0, length-delimited", "SensorApp", "02 00", PBT_ERR("invalid tag value: 0", "")},
    {"unknown varint field skipped", "SensorApp", "20 05 08 01", R"({"msgId":1})"},
    {"unknown 64-bit field skipped", "SensorApp", "C1 02 01 02 03 04 05 06 07 08 08 01", R"({"msgId":1})"},
    {"unknown 32-bit field skipped", "SensorApp", "C5 02 01 02 03 04 08 01", R"({"msgId":1})"},
    {"unknown length-delimited field skipped", "SensorApp", "C2 02 02 AA BB 08 01", R"({"msgId":1})"},
    {"unknown group skipped", "SensorApp", "23 08 01 2B 10 02 2C 24 08 03", R"({"msgId":3})"},
    {"unknown 64-bit field cut off", "SensorApp", "21 01 02", PBT_ERR("buffer underflow", "")},
    {"unknown length past the end", "SensorApp", "22 05 01", PBT_ERR("buffer underflow", "")},
    {"lone end group", "SensorApp", "24", PBT_ERR("unexpected end group tag", "")},
    {"end group of another field", "SensorApp", "23 2C", PBT_ERR("unexpected end group tag", "")},
    {"group never closed", "SensorApp", "23 08 01", PBT_ERR("invalid varint", "")},
    {"truncated length of a nested message", "SensorApp", "12 05 08 01",
     PBT_ERR("buffer underflow", R"(("SensorApp", "device_info"))")},
    {"nested body overrun by its last field", "SensorApp", "12 02 12 05 41 42 43 44 45",
     PBT_ERR("delimited length exceeded", R"(("SensorApp", "device_info"))")},
    {"empty nested message is present", "SensorApp", "12 00", R"({"deviceInfo":{}})"},
    {"nested message sent as varint", "SensorApp", "10 00",
     PBT_ERR("invalid wire type: Varint (expected LengthDelimited)", R"(("SensorApp", "device_info"))")},
    {"bad UTF-8 two levels down", "SensorApp", "FA 01 03 1A 01 FF",
     PBT_ERR("invalid string value: data is not UTF-8 encoded", R"(("PpgInfo", "version"), ("SensorApp", "ppg_info"))")},
    {"overlong UTF-8", "DeviceInfo", "12 02 C0 80",
     PBT_ERR("invalid string value: data is not UTF-8 encoded", R"(("DeviceInfo", "model"))")},
    {"UTF-8 surrogate", "DeviceInfo", "12 03 ED A0 80",
     PBT_ERR("invalid string value: data is not UTF-8 encoded", R"(("DeviceInfo", "model"))")},
    {"UTF-8 multibyte text", "DeviceInfo", "12 07 C3 A9 F0 9F 98 80 41", "{\"model\":\"\xC3\xA9\xF0\x9F\x98\x80" "A\"}"},
    {"wrong wire type inside a nested message", "SensorApp", "62 02 0A 00",
     PBT_ERR("invalid wire type: LengthDelimited (expected Varint)", R"(("MagData", "seq_num"), ("SensorApp", "mag_data"))")},
    {"four levels deep", "SensorApp", "F2 01 09 22 07 0A 05 0D 01 00 00 00",
     PBT_ERR("invalid wire type: ThirtyTwoBit (expected Varint)",
         R"(("RawData", "green1"), ("PpgReport", "raw"), ("PpgData", "report"), ("SensorApp", "ppg_data"))")},
    {"packed floats: 6 bytes at the end", "SensorApp", "62 08 2A 06 00 00 80 3F 00 00",
     PBT_ERR("buffer underflow", R"(("MagData", "mag_correction_data"), ("SensorApp", "mag_data"))")},
    {"packed floats: 6 bytes then a field", "SensorApp", "62 0A 2A 06 00 00 80 3F 00 00 08 01",
     PBT_ERR("delimited length exceeded", R"(("MagData", "mag_correction_data"), ("SensorApp", "mag_data"))")},
    {"packed floats: 8 bytes", "SensorApp", "62 0A 2A 08 00 00 80 3F 00 00 00 40",
     R"({"magData":{"magCorrectionData":[1.0,2.0]}})"},
    {"repeated float sent as varint", "MagCalibration", "22 02 08 01",
     PBT_ERR("invalid wire type: Varint (expected ThirtyTwoBit)", R"(("Xyz", "x"), ("MagCalibration", "mag_soft_iron_correction"))")},
    {"packed and unpacked floats merged in order", "ImuData", "3D 00 00 40 40 3A 08 00 00 80 3F 00 00 00 00 3D 00 00 00 40",
     R"({"eulerRawData":[3.0,1.0,0.0,2.0]})"},
    {"repeated float with wrong wire type", "ImuData", "38 01",
     PBT_ERR("invalid wire type: Varint (expected ThirtyTwoBit)", R"(("ImuData", "euler_raw_data"))")},
    {"packed and unpacked enum list merged", "ControlBoxToApp", "22 06 12 02 01 02 10 04",
     R"({"portStat":{"boxSensorList":["SENS_IMU","SENS_ACC","SENS_FLEX"]}})"},
    {"packed varint run overrunning its length", "ControlBoxToApp", "22 05 12 01 81 01 08",
     PBT_ERR("delimited length exceeded", R"(("PortStat", "box_sensor_list"), ("ControlBoxToApp", "port_stat"))")},
    {"repeated enum with wrong wire type", "ControlBoxToApp", "22 05 15 01 02 03 04",
     PBT_ERR("invalid wire type: ThirtyTwoBit (expected Varint)", R"(("PortStat", "box_sensor_list"), ("ControlBoxToApp", "port_stat"))")},
    {"second nested occurrence merges", "SensorApp", "62 0C 08 01 2A 08 00 00 80 3F 00 00 00 40 62 07 08 02 2D 00 00 40 40",
     R"({"magData":{"seqNum":2,"magCorrectionData":[1.0,2.0,3.0]}})"},
    {"three repeated messages", "SensorApp", "F2 01 0C 22 0A 0A 02 08 01 0A 00 0A 02 20 7F",
     R"({"ppgData":{"report":{"raw":[{"green1":1},{},{"red":127}]}}})"},
    {"negative int32 as ten bytes", "PpgData", "22 0D 0A 0B 10 FE FF FF FF FF FF FF FF FF 01",
     R"({"report":{"raw":[{"green2":-2}]}})"},
    {"field 3 of FlexData is skipped", "FlexData", "18 05 10 07", R"({"seqNum":7})"},
    {"repeated bytes keep order and empties", "FlexData", "22 01 01 22 00 22 02 02 03",
     R"({"channelAdcValue":["AQ==","","AgM="]})"},
    // ImuConfResp: field 4 is a float, so 22 00 is a float sent length-delimited.
    {"float field sent length-delimited", "ImuConfResp", "08 02 22 00",
     PBT_ERR("invalid wire type: LengthDelimited (expected ThirtyTwoBit)", R"(("ImuConfResp", "acc_coefficient"))")},
    {"config present and default", "ImuConfResp", "08 02 1A 00", R"({"error":"CONFIG_ERR_PARAMETER","config":{}})"},
    {"failure inside config", "ImuConfResp", "1A 02 10 80",
     PBT_ERR("invalid varint", R"(("ImuConfig", "imu_sr"), ("ImuConfResp", "config"))")},
    {"float with 3 bytes left", "AccConfResp", "25 00 00 80",
     PBT_ERR("buffer underflow", R"(("AccConfResp", "acc_coefficient"))")},
    {"Xyz y", "Xyz", "15 00 00 80 3F", R"({"y":1.0})"},
    {"Xyz float sent as varint", "ImuCalibration", "12 02 08 01",
     PBT_ERR("invalid wire type: Varint (expected ThirtyTwoBit)", R"(("Xyz", "x"), ("ImuCalibration", "acc_correction"))")},
    {"undeclared field 1 of ImuCalibration", "ImuCalibration", "0A 00", "{}"},
    {"two soft-iron rows", "MagCalibration", "22 05 15 00 00 80 3F 22 00",
     R"({"magSoftIronCorrection":[{"y":1.0},{}]})"},
    {"bool from varint 2", "OtaData", "18 02", R"({"finished":true})"},
    {"bad UTF-8 in file_md5", "OtaConfig", "22 02 C3 28",
     PBT_ERR("invalid string value: data is not UTF-8 encoded", R"(("OtaConfig", "file_md5"))")},
    {"setup info: field 1 skipped, bytes with zeros", "DeviceSetupInfo", "0A 01 41 22 03 00 01 00",
     R"({"macAddress":"AAEA"})"},
    {"bad UTF-8 in BLE name", "AppSensor", "22 03 0A 01 FF",
     PBT_ERR("invalid string value: data is not UTF-8 encoded", R"(("BleConfig", "device_name"), ("AppSensor", "ble_conf"))")},
    {"unknown tag 6 of ControlBoxToApp", "ControlBoxToApp", "30 01 08 09", R"({"msgId":9})"},
};

}  // namespace

// pbt::outcome decodes c.payload as c.type and renders either outcome as text, so one equality
// covers both kinds of row. c.what names the failing row, because EXPECT goes on through the rest
// of the table.
TEST(PbWire, DecodeTable) {
    for (const auto& c : kCases) EXPECT_EQ(pbt::outcome(c.type, c.payload), c.want) << c.what;
}

// Enum fields keep any int32, not just declared values. E8 07 is 0x68 + 7 * 128 = 1000 for field
// 3. 12 02 08 09 is device_info holding field 1 = 9.
TEST(PbWire, UnknownEnumValuesAreKept) {
    auto m = wv::pb::decode<q::SensorApp>(hex("18 E8 07 12 02 08 09"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->device_event, 1000);
    EXPECT_EQ(m->device_info->sensor_type, 9);
    auto s = wv::pb::decode<q::AppSensor>(hex("10 05"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->msg_cmd, 5);
    // The ten-byte varint has all 64 bits set, and its low 32 bits read as int32 give -1.
    auto neg = wv::pb::decode<q::AppSensor>(hex("10 FF FF FF FF FF FF FF FF FF 01"));
    ASSERT_TRUE(neg.has_value());
    EXPECT_EQ(neg->msg_cmd, -1);
}

// An empty buffer decodes to a record equal to the default one, with optional sub-messages left
// absent rather than emplaced.
TEST(PbWire, EmptyPayloadGivesDefaults) {
    auto m = wv::pb::decode<q::SensorApp>({});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, q::SensorApp{});
    EXPECT_FALSE(m->imu_data.has_value());
}

// merge adds to an existing record instead of clearing it. 2D is field 5 as a 32-bit value, and 00
// 00 80 3F is 1.0f in little-endian, which is appended after the 0.5. seq_num is absent from the
// bytes, so it keeps its 1.
TEST(PbWire, DecodeMergesIntoExistingRecord) {
    q::MagData m;
    m.seq_num = 1;
    m.mag_correction_data = {0.5f};
    ASSERT_TRUE(wv::pb::merge(m, hex("2D 00 00 80 3F")).has_value());
    EXPECT_EQ(m.seq_num, 1u);
    EXPECT_EQ(m.mag_correction_data, (std::vector<float>{0.5f, 1.0f}));
}

// Groups nest one budget level each: the innermost skip at budget 0 fails.
TEST(PbWire, NestingBudget) {
    // Builds depth copies of the start-group key start, optionally the field 08 01, then depth
    // copies of start + 1. With the default 0x23 that is field 4 with wire type 3, closed by 0x24
    // with wire type 4, so every group nests inside the one before it.
    auto nested = [](int depth, bool with_content, uint8_t start = 0x23) {
        std::vector<uint8_t> b(static_cast<size_t>(depth), start);
        if (with_content) b.insert(b.end(), {0x08, 0x01});
        b.insert(b.end(), static_cast<size_t>(depth), static_cast<uint8_t>(start + 1));
        return b;
    };
    // The limits: 99 groups with a field inside decode, and 100 with a field fail. 100 empty
    // groups decode, and 101 fail.
    EXPECT_TRUE(wv::pb::decode<q::SensorApp>(nested(99, true)).has_value());
    auto deep = wv::pb::decode<q::SensorApp>(nested(100, true));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().description, "recursion limit reached");
    // The stack is empty because the groups belong to no declared field of SensorApp, so no
    // (message, field) pair is recorded.
    EXPECT_TRUE(deep.error().stack.empty());
    EXPECT_TRUE(wv::pb::decode<q::SensorApp>(nested(100, false)).has_value());
    EXPECT_FALSE(wv::pb::decode<q::SensorApp>(nested(101, false)).has_value());
    // Inside a nested message the budget is one lower, and the pair of the holder is added.
    std::vector<uint8_t> in_msg = {0x12};
    // 0x4B is field 9 with wire type 3, and nested closes each group with 0x4C.
    auto inner = nested(99, true, 0x4B);  // field 9: undeclared in DeviceInfo
    // The body is 99 * 2 + 2 = 200 bytes, written as a two-byte varint: 200 | 0x80 = 0xC8, then
    // 200 >> 7 = 1. These two lines only hold for lengths from 128 up to 16383.
    in_msg.push_back(static_cast<uint8_t>(inner.size() | 0x80));
    in_msg.push_back(static_cast<uint8_t>(inner.size() >> 7));
    in_msg.insert(in_msg.end(), inner.begin(), inner.end());
    // The same 99 groups with content that pass at the top level fail here, one budget level
    // lower, and the holder's pair is added to the stack.
    auto r = wv::pb::decode<q::SensorApp>(in_msg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().debug_text(), PBT_ERR("recursion limit reached", R"(("SensorApp", "device_info"))"));
}

// debug_text escapes quotes inside the description with a backslash and lists the stack pairs in
// order. Formatting through fmt gives the same text, with stack [] when the stack is empty.
TEST(PbWire, DecodeErrorDebugText) {
    wv::pb::DecodeError e{"say \"hi\"", {{"A", "b"}, {"C", "d"}}};
    EXPECT_EQ(e.debug_text(), R"(DecodeError { description: "say \"hi\"", stack: [("A", "b"), ("C", "d")] })");
    EXPECT_EQ(fmt::format("{}", wv::pb::DecodeError{"x", {}}), R"(DecodeError { description: "x", stack: [] })");
}

TEST(PbWire, EncodeRequests) {
    struct Case { const char* what; std::vector<uint8_t> got; const char* want; };
    q::AppSensor get_info;
    get_info.msg_id = 5;
    // Enum fields are stored as int32, so the enum value is cast.
    get_info.msg_cmd = static_cast<int32_t>(q::MsgCmd::GetDeviceInfo);
    q::AppSensor flex;
    flex.msg_id = 7;
    // CA 01 is the two-byte key of field 25 sent length-delimited: (25 << 3) | 2 = 202. It is
    // followed by length 02 and the config's own field 1.
    flex.flex_config = q::FlexConfig{static_cast<int32_t>(q::SamplingRate::SamplingRate100)};
    q::AppSensor empty_imu;
    // A present but empty sub-message is still written, as its key and a zero length: 52 00 is
    // field 10.
    empty_imu.imu_config.emplace();
    q::AppSensor neg;
    neg.msg_cmd = -1;
    q::ImuCalibration cal;
    cal.acc_correction = q::Xyz{1.0f, 0.0f, 0.0f};
    // The expected bytes leave out x = -0.0 like a zero default. They write the NaN y as 00 00 C0
    // 7F (key 15) and z = -1.0 as 00 00 80 BF (key 1D).
    q::Xyz signs{-0.0f, std::numeric_limits<float>::quiet_NaN(), -1.0f};
    q::AppSensor keys;
    // Each emplaced empty message gives its key and 00. Fields past 15 need two-byte keys, as with
    // A2 01 for field 20: (20 << 3) | 2 = 162.
    keys.device_info_cfg.emplace();
    keys.ble_conf.emplace();
    keys.ota_cfg.emplace();
    keys.mag_config.emplace();
    keys.afe_config.emplace();
    keys.acc_config.emplace();
    keys.ppg_config.emplace();
    q::AppToControlBox box;
    box.hall_config.emplace();
    box.flex_config.emplace();
    q::MagCalibration soft;
    // The first row holds only z, so its body is 1D (field 3, 32-bit) plus 1.0f. The empty second
    // row is still written, as 22 00.
    soft.mag_soft_iron_correction = {q::Xyz{0, 0, 1.0f}, q::Xyz{}};
    q::PortStat ports;
    // The packed body is 0D = 13 bytes: 01 for 1, ten bytes for -1 sign-extended to 64 bits, and
    // AC 02 for 300 (0x2C | 0x80, then 300 >> 7 = 2).
    ports.box_sensor_list = {1, -1, 300};
    q::ImuData floats;
    // Inside a packed run a zero element is kept, so the length is 08 for two floats under key 3A
    // (field 7).
    floats.euler_raw_data = {0.0f, 1.0f};
    const Case cases[] = {
        {"request with id and command", wv::pb::encode_to_vec(get_info), "08 05 10 01"},
        {"flex config", wv::pb::encode_to_vec(flex), "08 07 CA 01 02 08 04"},
        {"all defaults", wv::pb::encode_to_vec(q::AppDongle{}), ""},
        {"present empty nested message", wv::pb::encode_to_vec(empty_imu), "52 00"},
        {"negative enum is ten bytes", wv::pb::encode_to_vec(neg), "10 FF FF FF FF FF FF FF FF FF 01"},
        {"Xyz with x only", wv::pb::encode_to_vec(cal), "12 05 0D 00 00 80 3F"},
        {"-0.0 left out, NaN written", wv::pb::encode_to_vec(signs), "15 00 00 C0 7F 1D 00 00 80 BF"},
        {"request keys", wv::pb::encode_to_vec(keys), "1A 00 22 00 2A 00 5A 00 A2 01 00 AA 01 00 F2 01 00"},
        {"control-box keys", wv::pb::encode_to_vec(box), "BA 01 00 CA 01 00"},
        {"repeated messages one field each", wv::pb::encode_to_vec(soft), "22 05 1D 00 00 80 3F 22 00"},
        {"packed enums, negative sign-extended", wv::pb::encode_to_vec(ports),
         "12 0D 01 FF FF FF FF FF FF FF FF FF 01 AC 02"},
        {"packed floats keep zero elements", wv::pb::encode_to_vec(floats), "3A 08 00 00 00 00 00 00 80 3F"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.got), c.want) << c.what;
    // encoded_len is worked out apart from the encoder, so its agreement is checked on the record
    // with the most two-byte keys.
    EXPECT_EQ(wv::pb::encoded_len(keys), wv::pb::encode_to_vec(keys).size());
}

// Random records across SensorApp's fields check that the length computed beforehand equals the
// bytes produced.
TEST(PbWire, EncodedLengthMatchesAndEncodesOnce) {
    wv::pb::testing::RandomFiller fill(7);
    for (int i = 0; i < 200; ++i) {
        q::SensorApp m;
        fill.fill(q::SensorApp::descriptor(), &m);
        const auto v = wv::pb::encode_to_vec(m);
        EXPECT_EQ(v.size(), wv::pb::encoded_len(m));
        // Capacity equal to size shows the vector ends with no spare room, as when it is reserved
        // once to exactly the computed length and never grown.
        EXPECT_EQ(v.capacity(), v.size());
    }
}

}  // namespace test_pb_wire
