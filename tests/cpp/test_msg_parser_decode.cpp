// Payload decoding by module pair, and the text forms of decoded messages.
#include <gtest/gtest.h>

#include "proto/messages.hpp"
#include "test_modbus_support.hpp"

namespace test_msg_parser_decode {

namespace {

using namespace wv::proto;
using Bytes = std::vector<uint8_t>;

// Turns a decode result into a single string: the variant name on success, or the error's debug
// text on failure. Each table row can then name either outcome.
std::string outcome(const ParseResult<ZeltoMessage>& r) {
    return r ? std::string(r->variant_name()) : r.error().debug_text();
}
std::string outcome(const ParseResult<QabMessage>& r) {
    return r ? std::string(r->variant_name()) : r.error().debug_text();
}

// Every row decodes an empty payload, so only the module pair picks the outcome. Sources 10 and
// 253 route like module 2 (10→3 gives Mtr2App, 10→1 gives Mtr2Mcu). Sources 0, 9 and 254 are
// rejected. Destination 10, destination 255 and any module sending to itself are rejected too.
TEST(PayloadDecoding, HandRoutesByModulePair) {
    struct Row {
        uint8_t src, dst;
        const char* expect;
    };
    const Row rows[] = {
        {3, 2, "App2Mtr"},
        {3, 1, "App2McuStd"},
        {1, 2, "Mcu2Mtr"},
        {1, 3, "Mcu2AppStd"},
        {2, 1, "Mtr2Mcu"},
        {2, 3, "Mtr2App"},
        {10, 3, "Mtr2App"},
        {253, 3, "Mtr2App"},
        {10, 1, "Mtr2Mcu"},
        {3, 10, "InvalidModule(Zelto, 3, 10)"},
        {1, 10, "InvalidModule(Zelto, 1, 10)"},
        {254, 3, "InvalidModule(Zelto, 254, 3)"},
        {2, 2, "InvalidModule(Zelto, 2, 2)"},
        {1, 1, "InvalidModule(Zelto, 1, 1)"},
        {3, 3, "InvalidModule(Zelto, 3, 3)"},
        {2, 10, "InvalidModule(Zelto, 2, 10)"},
        {0, 3, "InvalidModule(Zelto, 0, 3)"},
        {9, 3, "InvalidModule(Zelto, 9, 3)"},
        {3, 255, "InvalidModule(Zelto, 3, 255)"},
    };
    for (const auto& r : rows) EXPECT_EQ(outcome(decode_zelto_payload(r.src, r.dst, {})), r.expect) << int(r.src) << "->" << int(r.dst);
}

// Tries every source byte against destinations 1, 2, 3 and 10. Whenever a decode succeeds, the
// variant at index 2 or 5 must never be the one produced.
TEST(PayloadDecoding, NoRouteYieldsTheSecondMainBoardForms) {
    for (int s = 0; s < 256; ++s)
        for (int d : {1, 2, 3, 10}) {
            auto r = decode_zelto_payload(static_cast<uint8_t>(s), static_cast<uint8_t>(d), {});
            if (r) {
                EXPECT_NE(r->value.index(), 2u);
                EXPECT_NE(r->value.index(), 5u);
            }
        }
}

// The control-box flag changes only two pairs: 1→3 becomes AppToCtrlBox and 3→1 becomes
// CtrlBoxToApp. The source is checked before the destination, so {9, 9} reports the source. Pairs
// 2→3 and 3→2 have valid modules on both ends but no route, so they report both modules.
TEST(PayloadDecoding, KitRoutesByModulePairAndControlBoxFlag) {
    struct Row {
        uint8_t src, dst;
        const char* plain;
        const char* box;
    };
    const Row rows[] = {
        {1, 2, "App2Dongle", "App2Dongle"},
        {1, 3, "App2Sensor", "AppToCtrlBox"},
        {2, 1, "Dongle2App", "Dongle2App"},
        {3, 1, "Sensor2App", "CtrlBoxToApp"},
        {1, 1, "InvalidDestinationModule(Qab, 1)", "InvalidDestinationModule(Qab, 1)"},
        {2, 3, "InvalidModule(Qab, 2, 3)", "InvalidModule(Qab, 2, 3)"},
        {3, 2, "InvalidModule(Qab, 3, 2)", "InvalidModule(Qab, 3, 2)"},
        {0, 1, "InvalidSourceModule(Qab, 0)", "InvalidSourceModule(Qab, 0)"},
        {4, 1, "InvalidSourceModule(Qab, 4)", "InvalidSourceModule(Qab, 4)"},
        {1, 7, "InvalidDestinationModule(Qab, 7)", "InvalidDestinationModule(Qab, 7)"},
        {9, 9, "InvalidSourceModule(Qab, 9)", "InvalidSourceModule(Qab, 9)"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(outcome(decode_qab_payload(r.src, r.dst, {})), r.plain);
        // The flag is process-wide. It is stored back to false after each row so the next row and
        // later tests see plain routing; a failed EXPECT does not stop the loop, so the reset
        // still runs.
        QAB_USE_CTRL_BOX().store(true);
        EXPECT_EQ(outcome(decode_qab_payload(r.src, r.dst, {})), r.box);
        QAB_USE_CTRL_BOX().store(false);
    }
}

// Pair 1→3 selects variant 4. An empty payload decodes to a default-constructed UMainToAppStd, not
// to an error.
TEST(PayloadDecoding, EmptyPayloadGivesTheDefaultMessage) {
    auto r = decode_zelto_payload(1, 3, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*std::get<4>(r->value), wv::zelto_proto::UMainToAppStd{});
}

TEST(PayloadDecoding, FailureLogsOnceWithTheFullTypePath) {
    struct Row {
        bool kit;
        uint8_t src, dst;
        const char* type;
    };
    // Source 12 paired with destination 1 decodes as UMtrToMain, the same type that module 2 sends
    // to module 1.
    const Row rows[] = {
        {false, 2, 3, "wv_zelto_sdk::generated::zelto_proto::UMtrToApp"},
        {false, 12, 1, "wv_zelto_sdk::generated::zelto_proto::UMtrToMain"},
        {false, 1, 2, "wv_zelto_sdk::generated::zelto_proto::UMainToMtr"},
        {false, 3, 1, "wv_zelto_sdk::generated::zelto_proto::UAppToMainStd"},
        {true, 3, 1, "wv_zelto_sdk::generated::qab_proto::SensorApp"},
        {true, 2, 1, "wv_zelto_sdk::generated::qab_proto::DongleApp"},
    };
    // Protobuf reads tag 0x0A as field 1, length-delimited. The declared length is 5, but only one
    // byte follows. The logged message lists the bytes in decimal.
    const Bytes bad{0x0A, 0x05, 0x08};  // a length-delimited field running past the end
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type);
        // Each row gets a fresh capture sink, so exactly one error record is expected per failed
        // decode.
        wvtest::CaptureSink sink;
        bool is_decoding_error = false;
        if (r.kit) {
            auto res = decode_qab_payload(r.src, r.dst, bad);
            ASSERT_FALSE(res);
            is_decoding_error = std::holds_alternative<MsgParseError::DecodingError>(res.error().value);
        } else {
            auto res = decode_zelto_payload(r.src, r.dst, bad);
            ASSERT_FALSE(res);
            is_decoding_error = std::holds_alternative<MsgParseError::DecodingError>(res.error().value);
        }
        EXPECT_TRUE(is_decoding_error);
        auto errors = sink.at(wv::log::Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].target, "wv_zelto_sdk::proto::enums");
        EXPECT_EQ(errors[0].message, std::string("Decoding error for type ") + r.type + ": [10, 5, 8]");
    }
}

// 0x12 0x04 is field 2 with 4 bytes, holding 0x12 0x02 'a' 'b', field 2 as a two-byte string.
// Zeroing the payload after decoding shows the model string was copied out of it.
TEST(PayloadDecoding, DecodedMessageCopiesOutOfTheBorrowedPayload) {
    // SensorApp.device_info (2) with model "ab" (field 2).
    Bytes payload{0x12, 0x04, 0x12, 0x02, 'a', 'b'};
    auto r = decode_qab_payload(3, 1, payload);
    payload.assign(payload.size(), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<3>(r->value)->device_info->model, "ab");
}

TEST(DecodedMessages, JsonAndDebugTexts) {
    // 0x08 0x05 is field 1 as a varint, 5, which decodes to msg_id 5. The JSON names it in
    // camelCase as msgId.
    auto q = decode_qab_payload(3, 1, Bytes{0x08, 0x05});
    ASSERT_TRUE(q);
    ParsedMessage pm{*q};
    auto json = pm.to_json();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, "{\"Qab\":{\"Sensor2App\":{\"msgId\":5}}}");
    EXPECT_TRUE(pm.debug_text().starts_with("Qab(Sensor2App(SensorApp { msg_id: 5, "));
    EXPECT_TRUE(pm.debug_text().ends_with(" }))"));

    auto z = decode_zelto_payload(3, 2, {});
    ASSERT_TRUE(z);
    ParsedMessage hz{*z};
    EXPECT_EQ(*hz.to_json(), "{\"Zelto\":{\"App2Mtr\":{}}}");

    // An invalid enum value: the JSON fails, the debug text prints the integer.
    auto bad = decode_qab_payload(3, 1, Bytes{0x18, 0x09});
    ASSERT_TRUE(bad);
    auto failed = ParsedMessage{*bad}.to_json();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Invalid variant 9");
}

TEST(DecodedMessages, AlternateDebugTextIndentsEachLevel) {
    auto q = decode_qab_payload(2, 1, Bytes{0x08, 0x05});
    ASSERT_TRUE(q);
    // The inner message sits two levels deep, under Qab( and Dongle2App(. Each of its line breaks
    // is therefore followed by eight spaces in the expected text.
    const std::string inner = wv::pb::debug_text(*std::get<1>(q->value), wv::pb::DebugStyle{true});
    std::string indented;
    for (char c : inner) {
        indented += c;
        if (c == '\n') indented += "        ";
    }
    EXPECT_EQ(ParsedMessage{*q}.debug_text(true), "Qab(\n    Dongle2App(\n        " + indented + ",\n    ),\n)");
    // This guards the test itself: if the inner text had no line breaks, the indentation step
    // would check nothing.
    EXPECT_TRUE(inner.find('\n') != std::string::npos);
}

TEST(DecodedMessages, ErrorDebugTexts) {
    const MsgParseError payload_version{MsgParseError::UnsupportedPayloadVersion{MsgType::Qab, 4}};
    EXPECT_EQ(payload_version.debug_text(), "UnsupportedPayloadVersion(Qab, 4)");
    // A DecodingError's text wraps the debug text of the protobuf error it carries.
    MsgParseError e{MsgParseError::DecodingError{wv::pb::DecodeError{"buffer underflow", {{"SensorApp", "msg_id"}}}}};
    EXPECT_EQ(e.debug_text(), "DecodingError(" + std::get<MsgParseError::DecodingError>(e.value).error.debug_text() + ")");
}

TEST(DecodedMessages, CopiesAreDeep) {
    auto q = decode_qab_payload(3, 1, Bytes{0x08, 0x05});
    ASSERT_TRUE(q);
    QabMessage copy = *q;
    // The field is reached through indirection. The original keeping msg_id 5 after the copy is
    // changed to 9 shows the copy owns its own message, not a shared one.
    std::get<3>(copy.value)->msg_id = 9;
    EXPECT_EQ(std::get<3>(q->value)->msg_id, 5u);
    EXPECT_FALSE(copy == *q);
}

}  // namespace

}  // namespace test_msg_parser_decode
