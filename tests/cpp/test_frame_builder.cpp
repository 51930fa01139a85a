// Message types, header entries and the frame builder.
#include <gtest/gtest.h>

#include "proto/enums.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "test_frame_support.hpp"
#include "test_modbus_support.hpp"

namespace test_frame_builder {

namespace {

using namespace wv::proto;
using wvtest::Bytes;

TEST(FrameFormat, HeaderEntriesByKind) {
    struct Row {
        uint8_t type;
        Bytes prefix;
        size_t header_len;
        uint8_t version;
        uint8_t project_id;
    };
    const Bytes hq{'H', 'Q', 'V', 'T'};
    auto with = [&](Bytes tail) {
        Bytes b = hq;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Row rows[] = {
        {10, {'M', 'x', 'D', 'k'}, 8, 0, 10},
        {11, with({2, 11}), 11, 2, 11},
        {12, with({2, 12}), 11, 2, 12},
        {2, with({2, 2, 1}), 12, 2, 2},
        {16, with({2, 16, 1}), 12, 2, 16},
        {13, with({2, 13, 1}), 12, 2, 13},
        {1, with({1, 1}), 8, 1, 1},
        {6, with({1, 6}), 8, 1, 6},
        {0, with({0, 0}), 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.type));
        auto e = header_entry(static_cast<MsgType>(r.type));
        EXPECT_EQ(e.header_prefix, r.prefix);
        EXPECT_EQ(e.header_len, r.header_len);
        EXPECT_EQ(e.header_version, r.version);
        EXPECT_EQ(e.project_id, r.project_id);
    }
}

// The values 14 and 17 are expected to map to no MsgType member. The error text for an invalid
// value is checked exactly. Formatting a member prints its bare name, and the enum is expected to
// list exactly 16 members.
TEST(FrameFormat, MsgTypeMembersAndNames) {
    EXPECT_FALSE(wv::enum_from<MsgType>(14).has_value());
    EXPECT_FALSE(wv::enum_from<MsgType>(17).has_value());
    EXPECT_EQ(wv::enum_from<MsgType>(14).error().message, "Invalid value for enum MsgType");
    EXPECT_EQ(fmt::format("{}", MsgType::Qab), "Qab");
    EXPECT_EQ(fmt::format("{}", MsgType::DraxelV1_5), "DraxelV1_5");
    EXPECT_EQ(wv::enum_desc<MsgType>().members.size(), 16u);
}

// Each length is an 8-byte header plus the payload, zero-padded to a multiple of 4, plus a 4-byte
// CRC. A 1-byte payload gives 9, padded to 12, plus 4 = 16. A 4-byte payload is already 12, so 16.
// An empty payload gives 8 + 4 = 12.
TEST(FrameFormat, ZeltoFrameLengthIsAWholeNumberOfWords) {
    EXPECT_EQ(wvtest::zelto_frame(1, 3, {0x08}).size(), 16u);
    EXPECT_EQ(wvtest::zelto_frame(1, 3, {1, 2, 3, 4}).size(), 16u);
    EXPECT_EQ(wvtest::zelto_frame(1, 3, {}).size(), 12u);
}

TEST(FrameFormat, WordwiseCrcIsMpeg2OverSwappedWords) {
    // CRC-32/MPEG-2 of 34 33 32 31 38 37 36 35, computed bit by bit here.
    const Bytes swapped{0x34, 0x33, 0x32, 0x31, 0x38, 0x37, 0x36, 0x35};
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : swapped) {
        // Each byte is XORed into the top 8 bits. In each of the eight shifts, the polynomial is
        // XORed in when a set top bit leaves, starting from all ones with no final XOR.
        crc ^= static_cast<uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    const Bytes words{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
    // crc32_words over 31..38 must equal the reference computed over 34 33 32 31 38 37 36 35, so
    // it is expected to reverse the bytes of each 4-byte word before hashing.
    EXPECT_EQ(wv::utils::crc32_words(words), crc);
    // 0x4B37 is the well-known CRC-16/MODBUS check value for "123456789".
    EXPECT_EQ(wv::utils::crc16_modbus(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x4B37);
}

TEST(FrameBuilder, QabEmptyPayloadFrameIsAcceptedByTheParser) {
    const auto& b = QAB_MSG_BUILDER();
    Bytes f = b.build({}, 2);
    // 13 bytes are the 6-byte prefix, two zero length bytes, source 1, destination 2, a reserved
    // zero, and the CRC-16.
    ASSERT_EQ(f.size(), 13u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 11), (Bytes{'H', 'Q', 'V', 'T', 0x02, 0x0C, 0x00, 0x00, 0x01, 0x02, 0x00}));
    // The CRC covers all 11 header bytes and is stored low byte first.
    uint16_t crc = wv::utils::crc16_modbus(std::span(f).first(11));
    EXPECT_EQ(f[11], crc & 0xFF);
    EXPECT_EQ(f[12], crc >> 8);

    auto parser = MsgParser::create("port", MsgType::Qab, nullptr);
    auto sub = parser.subscribe();
    // The parser should yield exactly this frame as an App2Dongle message with a default AppDongle
    // and leave nothing buffered, showing the whole 13 bytes were consumed.
    parser.receive_data("port", f);
    auto got = sub.try_recv();
    ASSERT_TRUE(got.has_value());
    const auto& item = std::get<0>(*got);
    EXPECT_EQ(item.first, "port");
    const auto& q = std::get<QabMessage>(item.second.value);
    EXPECT_STREQ(q.variant_name(), "App2Dongle");
    EXPECT_EQ(*std::get<0>(q.value), wv::qab_proto::AppDongle{});
    EXPECT_TRUE(parser.buffer().empty());
}

TEST(FrameBuilder, BuildMatchesAnIndependentFrameAndKeepsLengthLittleEndian) {
    // 300 exceeds one byte, so both length bytes matter: 300 = 0x012C, so f[6] is 0x2C and f[7] is
    // 0x01. The byte cast of i * 7 wraps modulo 256.
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    Bytes f = QAB_MSG_BUILDER().build(payload, 3);
    EXPECT_EQ(f, wvtest::qab_frame(1, 3, payload));
    EXPECT_EQ(f[6], 300 & 0xFF);
    EXPECT_EQ(f[7], 300 >> 8);
}

TEST(FrameBuilder, PrefixAndVersionByType) {
    auto hornix = MsgBuilder::create(MsgType::Hornix);
    // This is the same prefix the first test expects for raw type 11.
    EXPECT_EQ(hornix.header_prefix, (Bytes{'H', 'Q', 'V', 'T', 0x02, 0x0B}));
    EXPECT_EQ(hornix.header_version, 2);
    for (MsgType t : {MsgType::Vantrel, MsgType::Kumrat, MsgType::Zelto, MsgType::Nufo}) {
        auto b = MsgBuilder::create(t);
        EXPECT_EQ(b.header_prefix, (Bytes{'M', 'x', 'D', 'k'}));
        EXPECT_EQ(b.header_version, 0);
        EXPECT_EQ(b.reserved, 0);
    }
    EXPECT_EQ(ZELTO_MSG_BUILDER().header_prefix, (Bytes{'M', 'x', 'D', 'k'}));
}

TEST(FrameBuilder, DebugLineNamesTypeProjectAndPrefix) {
    // The sink collects log lines only while it exists, so exactly the two create calls should
    // each log one debug line, in call order.
    wvtest::CaptureSink sink;
    (void)MsgBuilder::create(MsgType::Qab);
    (void)MsgBuilder::create(MsgType::Kumrat);
    auto lines = sink.at(wv::log::Level::Debug);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].target, "wv_zelto_sdk::proto::msg_builder");
    // The project ID is printed as 0x-prefixed hex, while the prefix bytes are printed as bare
    // lowercase hex: 'H' shows as 48 and 12 as c.
    EXPECT_EQ(lines[0].message, "BuilderType: Qab, Project ID: 0xc, Header version: 2, header_prefix: [48, 51, 56, 54, 2, c]");
    EXPECT_EQ(lines[1].message, "BuilderType: Kumrat, Project ID: 0xa, Header version: 0, header_prefix: [4d, 78, 44, 6b]");
}

}  // namespace

}  // namespace test_frame_builder
