// The OTA request frames of the message-protocol update: version-0 layout, padding, CRC,
// destination module, and the hand's own parser reading them back.
#include <gtest/gtest.h>

#include "proto/msg_parser.hpp"
#include "proto/zelto/msg_builder.hpp"
#include "test_modbus_support.hpp"
#include "utils/crc.hpp"

namespace test_dfu_ota_frames {

namespace pz = wv::proto::zelto;
namespace zp = wv::zelto_proto;
using Bytes = std::vector<uint8_t>;

namespace {
// Builds a message whose only set part is an OTA operation request carrying the given command
// code, so each test adds just the fields it checks.
zp::UAppToMtr ota(int32_t cmd) {
    zp::UAppToMtr m;
    m.ota_operation_request.emplace().cmd_code = cmd;
    return m;
}
// Reads the frame's last four bytes as a big-endian CRC, so bytes 12 34 56 78 give 0x12345678; the
// frame must have at least four bytes.
uint32_t crc_field(const Bytes& f) {
    const size_t n = f.size();
    return uint32_t{f[n - 4]} << 24 | uint32_t{f[n - 3]} << 16 | uint32_t{f[n - 2]} << 8 | f[n - 1];
}
}  // namespace

TEST(DfuOtaFrames, EnterRequestBytes) {
    const Bytes f = pz::encode_enter_ota_request();
    // Twelve bytes of header and payload, then the four CRC bytes.
    ASSERT_EQ(f.size(), 16u);
    // Byte 4 is the destination module and byte 5 the source (see DestinationModule); byte 7 is
    // the payload length, 4 here, so no padding is needed.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), (Bytes{'M', 'x', 'D', 'k', 2, 3, 0, 4, 0x0A, 0x02, 0x08, 0x01}));
    // The CRC covers every byte before it.
    EXPECT_EQ(crc_field(f), wv::utils::crc32_words(std::span(f.data(), 12)));
}

TEST(DfuOtaFrames, PaddingToWholeWords) {
    // A 5-byte payload gets 3 zero bytes, an 8-byte one none: 20 bytes either way.
    const Bytes five = pz::encode_app_to_mtr(ota(300), 3);
    // 8 header bytes, 5 payload bytes, 3 padding bytes and 4 CRC bytes make 20.
    ASSERT_EQ(five.size(), 20u);
    EXPECT_EQ(five[7], 5);
    EXPECT_EQ(Bytes(five.begin() + 13, five.begin() + 16), (Bytes{0, 0, 0}));
    // The CRC covers the padding as well, 16 bytes in all.
    EXPECT_EQ(crc_field(five), wv::utils::crc32_words(std::span(five.data(), 16)));

    auto m = ota(2);
    m.ota_operation_request->firmware_info.emplace().ota_version = 1;
    const Bytes eight = pz::encode_app_to_mtr(m, 3);
    // 8 header bytes, 8 payload bytes, no padding and 4 CRC bytes make 20.
    ASSERT_EQ(eight.size(), 20u);
    EXPECT_EQ(eight[7], 8);
    EXPECT_EQ(crc_field(eight), wv::utils::crc32_words(std::span(eight.data(), 16)));
}

TEST(DfuOtaFrames, DestinationModule) {
    // Each pair is a requested destination and the module byte expected: 3, 9 and 0 all become 2,
    // while 10 and 200 pass through unchanged.
    for (auto [dest, module] : {std::pair<int, int>{3, 2}, {9, 2}, {0, 2}, {10, 10}, {200, 200}}) {
        const Bytes f = pz::encode_fw_data_request(static_cast<uint8_t>(dest), 0, Bytes{1});
        EXPECT_EQ(f[4], module) << dest;
        EXPECT_EQ(f[5], 3) << "source is the host application";
    }
    // The info request's module byte is expected to be 2.
    EXPECT_EQ(pz::encode_fw_info_request(1, 2, 3)[4], 2);
}

TEST(DfuOtaFrames, ParserReadsThemBack) {
    wvtest::CaptureSink sink;
    auto parser = wv::proto::MsgParser::create("t", wv::proto::MsgType::Zelto, nullptr);
    auto rx = parser.subscribe();
    Bytes chunk(600);
    // The fill wraps at 256, so for example i = 37 gives 259, stored as 3, and the chunk holds no
    // long run of one value.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    Bytes stream = pz::encode_fw_data_request(3, 499, Bytes(chunk.begin(), chunk.begin() + 201));
    const Bytes info = pz::encode_fw_info_request(0x0102, 700, 0xDEADBEEF);
    // Both frames go in one buffer, so the parser must find the boundary itself, using the length
    // field and the padding.
    stream.insert(stream.end(), info.begin(), info.end());
    parser.receive_data("3", stream);
    auto first = rx.try_recv();
    // Any Error-level log line, such as from the parser rejecting a frame, fails the test with its
    // text.
    for (auto& r : sink.at(wv::log::Level::Error)) ADD_FAILURE() << r.message;
    ASSERT_TRUE(first && std::holds_alternative<wv::proto::ChannelItem>(*first));
    const auto& z1 = std::get<wv::proto::ZeltoMessage>(std::get<wv::proto::ChannelItem>(*first).second.value);
    const auto& m1 = *std::get<wv::proto::Box<zp::UAppToMtr>>(z1.value);
    ASSERT_TRUE(m1.ota_operation_request && m1.ota_operation_request->firmware_data);
    EXPECT_EQ(m1.ota_operation_request->cmd_code, 3);
    EXPECT_EQ(m1.ota_operation_request->firmware_data->offset, 499u);
    EXPECT_EQ(m1.ota_operation_request->firmware_data->data, Bytes(chunk.begin(), chunk.begin() + 201));
    auto second = rx.try_recv();
    ASSERT_TRUE(second && std::holds_alternative<wv::proto::ChannelItem>(*second));
    const auto& z2 = std::get<wv::proto::ZeltoMessage>(std::get<wv::proto::ChannelItem>(*second).second.value);
    const auto& fi = *std::get<wv::proto::Box<zp::UAppToMtr>>(z2.value)->ota_operation_request->firmware_info;
    EXPECT_EQ(fi.ota_version, 0x0102u);
    EXPECT_EQ(fi.image_size, 700u);
    EXPECT_EQ(fi.crc32, 0xDEADBEEFu);
}

TEST(DfuOtaFrames, JsonOnlyWhenDebugIsOn) {
    wvtest::CaptureSink sink;
    // Keeps only Debug lines from the builder's target, so lines from other targets cannot affect
    // the comparison.
    auto builder_lines = [&] {
        std::vector<std::string> out;
        for (auto& r : sink.at(wv::log::Level::Debug))
            if (r.target == pz::kZeltoBuilderTarget) out.push_back(r.message);
        return out;
    };
    (void)pz::encode_enter_ota_request();
    // The enter request is logged as JSON, with the command shown by its enum name.
    EXPECT_EQ(builder_lines(),
              std::vector<std::string>{R"(encode_app_to_mtr: {"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}})"});
    sink.clear();
    // With Info as the highest level, Debug lines are dropped, so the JSON line is never produced.
    wv::log::set_max_level(wv::log::Level::Info);
    (void)pz::encode_enter_ota_request();
    EXPECT_TRUE(sink.at(wv::log::Level::Debug).empty());
}

}  // namespace test_dfu_ota_frames
