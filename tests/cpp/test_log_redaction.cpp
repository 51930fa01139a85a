// Keys never reach a log line in the clear, at any level: kit requests, decoded kit messages and
// decoded hand messages show "<redacted>" in their JSON and debug texts, while the message that
// is published and handed to the application keeps the key.
#include <gtest/gtest.h>

#include "proto/msg_parser.hpp"
#include "proto/qab/msg_builder.hpp"
#include "proto/zelto/msg_builder.hpp"
#include "qab/data.hpp"
#include "test_frame_support.hpp"
#include "test_modbus_support.hpp"

namespace test_log_redaction {

namespace {

using namespace wv;
using wv::log::Level;

const std::string kPairKey = "pair-SECRET-4242";
const std::string kOpKey = "op-SECRET-7777";

std::vector<std::string> all_lines(wvtest::CaptureSink& sink) {
    std::vector<std::string> out;
    for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
        for (auto& r : sink.at(l)) out.push_back(r.target + " | " + r.message);
    return out;
}

void expect_no_key(const std::vector<std::string>& lines, const std::string& key) {
    for (const auto& l : lines) EXPECT_EQ(l.find(key), std::string::npos) << l;
}

size_t count_with(const std::vector<std::string>& lines, std::string_view needle) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

struct Replies final : qab::MsgRespHook {
    std::vector<proto::QabMessage> got;
    void deliver(const std::string&, const proto::QabMessage& m) override { got.push_back(m); }
};

TEST(LogRedaction, KitPairingKeyInARequestAndInADecodedMessage) {
    wvtest::CaptureSink sink;
    qab_proto::AppSensor req;
    req.msg_id = 7;
    req.ble_conf.emplace();
    req.ble_conf->device_name = "kit";
    req.ble_conf->pair_key = kPairKey;
    const auto frame = proto::qab::encode_app_to_sensor(req).second;

    Replies replies;
    qab::KitDispatch dispatch(&replies);
    auto parser = proto::MsgParser::create("kit", proto::MsgType::Qab, &dispatch);
    auto sub = parser.subscribe();
    parser.receive_data("kit", frame);  // the request read back: App to Sensor

    const auto lines = all_lines(sink);
    expect_no_key(lines, kPairKey);
    EXPECT_EQ(count_with(lines, "\"pairKey\":\"<redacted>\""), 2u);  // the request, "Received message, ..."
    EXPECT_EQ(count_with(lines, "pair_key: \"<redacted>\""), 1u);   // "Received message: {:?}"
    EXPECT_EQ(count_with(lines, "\"deviceName\":\"kit\""), 2u);      // other fields stay

    // The application's callback and the channel get the key.
    ASSERT_EQ(replies.got.size(), 1u);
    auto json = replies.got[0].to_json();
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"pairKey\":\"" + kPairKey + "\""), std::string::npos) << *json;
    auto item = sub.try_recv();
    ASSERT_TRUE(item && item->index() == 0);
    EXPECT_NE(std::get<0>(*item).second.to_json()->find(kPairKey), std::string::npos);
}

TEST(LogRedaction, FactoryOperationKeysOfHandMessages) {
    wvtest::CaptureSink sink;
    // The main board's factory request, decoded (App to main board) ...
    zelto_proto::UAppToMainStd main;
    main.factory_req.emplace();
    main.factory_req->operation_key = kOpKey;
    main.factory_req->board_sn = "SN-1";
    auto parser = proto::MsgParser::create("hand", proto::MsgType::Zelto, nullptr);
    auto sub = parser.subscribe();
    parser.receive_data("hand", wvtest::zelto_frame(3, 1, pb::encode_to_vec(main)));
    // ... and the motor board's, built.
    zelto_proto::UAppToMtr mtr;
    mtr.factory_req.emplace();
    mtr.factory_req->operation_key = kOpKey;
    (void)proto::zelto::encode_app_to_mtr(mtr, 2);

    const auto lines = all_lines(sink);
    expect_no_key(lines, kOpKey);
    EXPECT_EQ(count_with(lines, "\"operationKey\":\"<redacted>\""), 2u);
    EXPECT_EQ(count_with(lines, "\"boardSn\":\"SN-1\""), 1u);

    auto item = sub.try_recv();
    ASSERT_TRUE(item && item->index() == 0);
    const auto& msg = std::get<0>(*item).second;
    EXPECT_NE(msg.to_json()->find("\"operationKey\":\"" + kOpKey + "\""), std::string::npos);
    EXPECT_NE(msg.debug_text().find(kOpKey), std::string::npos);
    const std::string redacted = msg.debug_text(true, /*redact=*/true);
    EXPECT_EQ(redacted.find(kOpKey), std::string::npos);
    EXPECT_NE(redacted.find("operation_key: \"<redacted>\""), std::string::npos) << redacted;
}

}  // namespace

}  // namespace test_log_redaction
