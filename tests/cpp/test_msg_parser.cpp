// The frame parser: cutting frames out of chunks, resynchronising, checksums, and its log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "proto/msg_parser.hpp"
#include "test_frame_support.hpp"
#include "test_modbus_support.hpp"

namespace test_msg_parser {

namespace {

using namespace wv::proto;
using wv::log::Level;
using wvtest::Bytes;
using wvtest::cat;
using wvtest::qab_frame;
using wvtest::sensor_frame;
using wvtest::zelto_frame;

constexpr const char* kParserTarget = "wv_zelto_sdk::proto::msg_parser";


struct Harness {
    explicit Harness(MessageSink* sink = nullptr) : parser(MsgParser::create("dev", MsgType::Qab, sink)) {}
    MsgParser parser;
    MsgReceiver sub = parser.subscribe();

    void feed(const Bytes& b, const std::string& id = "dev") { parser.receive_data(id, b); }

    // Everything published so far, as (device id, msg_id of the SensorApp).
    std::vector<std::pair<std::string, uint32_t>> drain() {
        std::vector<std::pair<std::string, uint32_t>> out;
        while (auto n = sub.try_recv()) {
            auto& item = std::get<0>(*n);
            const auto& q = std::get<QabMessage>(item.second.value);
            out.emplace_back(item.first, std::get<3>(q.value)->msg_id);
        }
        return out;
    }
};

std::vector<std::string> lines(wvtest::CaptureSink& sink, Level level) {
    std::vector<std::string> out;
    for (auto& r : sink.at(level))
        if (r.target == kParserTarget) out.push_back(r.message);
    return out;
}

using Published = std::vector<std::pair<std::string, uint32_t>>;

// Records what the parser hands it: one entry per message ("<device id> <debug text>"), and
// whether `probe`, when set, had received a message already when one was delivered. The
// messages whose numbers (from 0) are in `refused` it cannot deliver, as when memory runs out.
struct RecordingSink final : MessageSink {
    std::vector<std::string> seen;
    MsgReceiver* probe = nullptr;
    bool sent_before_delivery = false;
    std::function<void(const ParsedMessage&)> on_message;
    std::vector<size_t> refused;

    bool deliver(const std::string& device_id, const ParsedMessage& m) override {
        seen.push_back(device_id + " " + m.debug_text());
        if (on_message) on_message(m);
        if (probe && probe->try_recv()) sent_before_delivery = true;
        return std::find(refused.begin(), refused.end(), seen.size() - 1) == refused.end();
    }
};

TEST(MsgParser, FrameDeliveredOneBytePerCallIsDecodedAtItsLastByte) {
    Harness h;
    Bytes f = sensor_frame(7);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        h.feed({f[i]});
        EXPECT_TRUE(h.drain().empty()) << "after byte " << i;
    }
    h.feed({f.back()});
    EXPECT_EQ(h.drain(), (Published{{"dev", 7}}));
    EXPECT_TRUE(h.parser.buffer().empty());
    EXPECT_EQ(h.parser.expected_length(), 0u);
}

TEST(MsgParser, SeveralFramesInOneChunkAreDecodedInOrderAndAPartialOneWaits) {
    Harness h;
    Bytes third = sensor_frame(3);
    Bytes chunk = cat({sensor_frame(1), sensor_frame(2), Bytes(third.begin(), third.begin() + 12)});
    h.feed(chunk);
    EXPECT_EQ(h.drain(), (Published{{"dev", 1}, {"dev", 2}}));
    EXPECT_EQ(h.parser.buffer(), Bytes(third.begin(), third.begin() + 12));
    h.feed(Bytes(third.begin() + 12, third.end()));
    EXPECT_EQ(h.drain(), (Published{{"dev", 3}}));
}

TEST(MsgParser, PartialPrefixAfterAFrameWaitsForTheRest) {
    Harness h;
    Bytes next = sensor_frame(9);
    h.feed(cat({sensor_frame(8), Bytes(next.begin(), next.begin() + 2)}));
    EXPECT_EQ(h.drain(), (Published{{"dev", 8}}));
    EXPECT_EQ(h.parser.buffer(), Bytes(next.begin(), next.begin() + 2));
    h.feed(Bytes(next.begin() + 2, next.end()));
    EXPECT_EQ(h.drain(), (Published{{"dev", 9}}));
}

TEST(MsgParser, JunkBeforeAFrameIsDroppedWithOneWarning) {
    wvtest::CaptureSink sink;
    Harness h;
    Bytes junk{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    h.feed(cat({junk, sensor_frame(4)}));
    EXPECT_EQ(h.drain(), (Published{{"dev", 4}}));
    EXPECT_EQ(lines(sink, Level::Warn),
              (std::vector<std::string>{"Found header at index: 10, unexpected_data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"}));
    EXPECT_TRUE(lines(sink, Level::Error).empty());
}

TEST(MsgParser, JunkWithoutAPrefixIsDroppedButAPrefixStillArrivingIsKept) {
    wvtest::CaptureSink sink;
    Harness h;
    Bytes junk(20, 0xEE);
    Bytes f = sensor_frame(5);
    h.feed(cat({junk, Bytes(f.begin(), f.begin() + 2)}));
    auto warns = lines(sink, Level::Warn);
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0], "Proto header is mismatch, drop the message, buffer: [ee, ee, ee, ee, ee, ee, ee, ee, ee, ee, "
                        "ee, ee, ee, ee, ee, ee, ee, ee, ee, ee, 48, 51]");
    EXPECT_EQ(warns[1], "header_prefix: [72, 81, 86, 84, 2, 12]");
    // The two prefix bytes are the start of a frame: the rest of it completes the frame.
    EXPECT_EQ(h.parser.buffer(), (Bytes{'H', 'Q'}));
    h.feed(Bytes(f.begin() + 2, f.end()));
    EXPECT_EQ(h.drain(), (Published{{"dev", 5}}));
}

TEST(MsgParser, JunkThenAnIncompleteHeaderWaitsForTheHeader) {
    wvtest::CaptureSink sink;
    Harness h;
    Bytes f = sensor_frame(6);
    h.feed(cat({Bytes(8, 0x55), Bytes(f.begin(), f.begin() + 8)}));  // 16 bytes > H, header incomplete
    EXPECT_EQ(h.parser.buffer(), Bytes(f.begin(), f.begin() + 8));
    EXPECT_TRUE(lines(sink, Level::Error).empty());
    h.feed(Bytes(f.begin() + 8, f.end()));
    EXPECT_EQ(h.drain(), (Published{{"dev", 6}}));
}

TEST(MsgParser, BadChecksumIsLoggedAndTheNextFrameIsDecoded) {
    wvtest::CaptureSink sink;
    Harness h;
    Bytes bad = sensor_frame(1);
    bad.back() ^= 0xFF;
    h.feed(cat({bad, sensor_frame(2)}));
    EXPECT_EQ(h.drain(), (Published{{"dev", 2}}));
    auto errors = lines(sink, Level::Error);
    ASSERT_EQ(errors.size(), 2u);
    uint16_t good = wv::utils::crc16_modbus(std::span(bad).first(bad.size() - 2));
    uint16_t received = static_cast<uint16_t>(bad[bad.size() - 2] | (bad.back() << 8));
    EXPECT_EQ(errors[0], fmt::format("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, "
                                     "expected_length: 15, buffer: {}",
                                     received, good, bytes_hex2(bad)));
    EXPECT_EQ(errors[1], "CRC verification failed");
    EXPECT_TRUE(h.parser.buffer().empty());
}

TEST(MsgParser, DecodeFailuresAreLoggedWithTheirDebugText) {
    struct Case {
        MsgType type;
        Bytes data;
        std::string error;
    };
    const Case cases[] = {
        {MsgType::Qab, qab_frame(1, 1, {}), "InvalidDestinationModule(Qab, 1)"},
        {MsgType::Qab, qab_frame(2, 3, {}), "InvalidModule(Qab, 2, 3)"},
        {MsgType::Kumrat, wvtest::v1_frame(1, {0x08, 0x01}), "UnsupportedHeaderVersion(Kumrat, 1)"},
        {MsgType::Hornix, wvtest::v2_frame({'H', 'Q', 'V', 'T', 2, 11}, 3, 1, {}), "UnknownProtoType(Hornix)"},
        {MsgType::Quintaro, wvtest::v2_frame({'H', 'Q', 'V', 'T', 2, 2, 1}, 3, 1, {}), "UnknownProtoType(Quintaro)"},
        {MsgType::Zelto, zelto_frame(3, 10, {}), "InvalidModule(Zelto, 3, 10)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        wvtest::CaptureSink sink;
        auto parser = MsgParser::create("dev", c.type, nullptr);
        auto sub = parser.subscribe();
        parser.receive_data("dev", c.data);
        EXPECT_FALSE(sub.try_recv().has_value());
        auto errors = lines(sink, Level::Error);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), "Failed to parse message, error: " + c.error);
        EXPECT_TRUE(parser.buffer().empty());
    }
}

TEST(MsgParser, ProtobufFailureGivesOneDecodingLineAndTheParserLine) {
    wvtest::CaptureSink sink;
    auto parser = MsgParser::create("dev", MsgType::Zelto, nullptr);
    auto sub = parser.subscribe();
    parser.receive_data("dev", zelto_frame(10, 3, {0x0A, 0x05, 0x08}));  // length past the end
    EXPECT_FALSE(sub.try_recv().has_value());
    EXPECT_TRUE(parser.buffer().empty());
    std::vector<std::string> all;
    for (auto& r : sink.at(Level::Error)) all.push_back(r.target + " | " + r.message);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "wv_zelto_sdk::proto::enums | Decoding error for type "
                      "wv_zelto_sdk::generated::zelto_proto::UMtrToApp: [10, 5, 8]");
    EXPECT_TRUE(all[1].starts_with(std::string(kParserTarget) + " | Failed to parse message, error: DecodingError(DecodeError {"))
        << all[1];
}

TEST(MsgParser, ZeltoFramesDecodeAndLogTheirJson) {
    wvtest::CaptureSink sink;
    auto parser = MsgParser::create("hand", MsgType::Zelto, nullptr);
    auto sub = parser.subscribe();
    // UMainToAppStd with message_id 5 (field 7), 2 bytes: padded by 2.
    parser.receive_data("hand", cat({zelto_frame(1, 3, {0x38, 0x05}), zelto_frame(1, 3, {})}));
    auto a = sub.try_recv();
    auto b = sub.try_recv();
    ASSERT_TRUE(a && b);
    const auto& za = std::get<ZeltoMessage>(std::get<0>(*a).second.value);
    EXPECT_STREQ(za.variant_name(), "Mcu2AppStd");
    EXPECT_EQ(std::get<4>(za.value)->message_id, 5u);
    EXPECT_EQ(*std::get<4>(std::get<ZeltoMessage>(std::get<0>(*b).second.value).value),
              wv::zelto_proto::UMainToAppStd{});
    auto debug = lines(sink, Level::Debug);
    ASSERT_GE(debug.size(), 2u);
    EXPECT_EQ(debug[debug.size() - 2], "Decoded message: {\"Zelto\":{\"Mcu2AppStd\":{\"messageId\":5}}}");
}

TEST(MsgParser, ZeltoChecksumFailureNamesBothValues) {
    wvtest::CaptureSink sink;
    auto parser = MsgParser::create("hand", MsgType::Zelto, nullptr);
    auto sub = parser.subscribe();
    Bytes f = zelto_frame(1, 3, {0x38, 0x05});
    f[9] ^= 0x01;  // payload byte: the stored CRC no longer matches
    parser.receive_data("hand", cat({f, zelto_frame(1, 3, {0x38, 0x06})}));
    auto next = sub.try_recv();  // only the good frame behind it
    ASSERT_TRUE(next && next->index() == 0);
    EXPECT_EQ(std::get<4>(std::get<ZeltoMessage>(std::get<0>(*next).second.value).value)->message_id, 6u);
    EXPECT_FALSE(sub.try_recv().has_value());
    auto errors = lines(sink, Level::Error);
    ASSERT_EQ(errors.size(), 2u);
    Bytes covered(f.begin(), f.end() - 4);
    EXPECT_EQ(errors[0], fmt::format("CRC32 verification failed, expected: {:08X}, calculated: {:08X}",
                                     (uint32_t(f[12]) << 24) | (uint32_t(f[13]) << 16) | (uint32_t(f[14]) << 8) | f[15],
                                     wv::utils::crc32_words(covered)));
    EXPECT_EQ(errors[1], "CRC verification failed");
}

TEST(MsgParser, EmptyChunkIsDroppedAndKeepsTheDeviceId) {
    wvtest::CaptureSink sink;
    Harness h;
    Bytes f = sensor_frame(1);
    h.feed(Bytes(f.begin(), f.begin() + 5), "first");
    h.feed({}, "second");
    EXPECT_EQ(h.parser.device_id(), "first");
    EXPECT_EQ(h.parser.buffer().size(), 5u);
    EXPECT_EQ(lines(sink, Level::Error), (std::vector<std::string>{"Data should not be empty"}));
}

// A capture far larger than the buffer, in one call, behind a partial frame already held: every
// frame is decoded and handed to the sink, in order (the channel holds only its capacity of them).
TEST(MsgParser, CaptureLargerThanTheBufferDecodesFullyInOneCall) {
    std::vector<uint32_t> got;
    RecordingSink sink;
    sink.on_message = [&](const ParsedMessage& m) {
        got.push_back(std::get<4>(std::get<ZeltoMessage>(m.value).value)->message_id);
    };
    auto parser = MsgParser::create("hand", MsgType::Zelto, &sink);
    auto hand = [](uint32_t id) {  // UMainToAppStd.message_id (field 7): 16 bytes
        return zelto_frame(1, 3, {0x38, static_cast<uint8_t>(0x80 | (id & 0x7F)), static_cast<uint8_t>(id >> 7)});
    };
    constexpr uint32_t kFrames = 100000;
    Bytes capture;
    for (uint32_t id = 128; id < 128 + kFrames; ++id) {
        Bytes f = hand(id % 16000 + 128);
        capture.insert(capture.end(), f.begin(), f.end());
    }
    ASSERT_GT(capture.size(), 1'500'000u);  // some twenty times the buffer
    Bytes first = hand(5000);
    parser.receive_data("hand", std::span<const uint8_t>(first.data(), 7));
    Bytes rest(first.begin() + 7, first.end());
    rest.insert(rest.end(), capture.begin(), capture.end());
    parser.receive_data("hand", rest);

    ASSERT_EQ(got.size(), kFrames + 1);
    EXPECT_EQ(got[0], 5000u);
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(got[i + 1], (128 + i) % 16000 + 128) << i;
    EXPECT_TRUE(parser.buffer().empty());
}

// An OTA reply whose command code names no member cannot be rendered as JSON: it is published
// and dispatched all the same, and the rendering failure is logged.
TEST(MsgParser, HandMessageThatCannotBeRenderedIsStillPublishedAndDispatched) {
    RecordingSink dispatch;
    const auto& seen = dispatch.seen;
    wvtest::CaptureSink sink;
    auto parser = MsgParser::create("hand", MsgType::Zelto, &dispatch);
    auto sub = parser.subscribe();
    parser.receive_data("hand", cat({zelto_frame(2, 3, {0x0A, 0x02, 0x08, 0x63}), zelto_frame(1, 3, {0x38, 0x05})}));

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].starts_with("hand Zelto(")) << seen[0];
    auto a = sub.try_recv();
    auto b = sub.try_recv();
    ASSERT_TRUE(a && b && a->index() == 0 && b->index() == 0);
    const auto& msg = std::get<0>(*a).second;
    EXPECT_EQ(msg.debug_text(), seen[0].substr(5));
    EXPECT_FALSE(msg.to_json().has_value());
    EXPECT_EQ(lines(sink, Level::Error),
              (std::vector<std::string>{"Decoded message cannot be rendered as JSON, error: "
                                        "JsonError(Error(\"Invalid variant 99\", line: 0, column: 0))"}));
    EXPECT_TRUE(parser.buffer().empty());
}

// A published hand message says which module sent its frame: the motor board (2) or a board
// addressed by its slave id, so that a reader can pass over another device's replies.
TEST(MsgParser, PublishedMessageCarriesItsFrameSource) {
    auto parser = MsgParser::create("hand", MsgType::Zelto, nullptr);
    auto sub = parser.subscribe();
    const Bytes ota{0x0A, 0x04, 0x08, 0x03, 0x10, 0x05};  // UMtrToApp { ota_resp { cmd 3, status 5 } }
    parser.receive_data("hand", cat({zelto_frame(2, 3, ota), zelto_frame(11, 3, ota), zelto_frame(1, 3, {0x38, 0x05})}));
    std::vector<int> sources;
    while (auto next = sub.try_recv()) sources.push_back(std::get<0>(*next).second.source);
    EXPECT_EQ(sources, (std::vector<int>{2, 11, 1}));
}

// Nothing reads the channel: it keeps nothing alive, also with the parser's passive subscription
// (the one a MessageParser holds). A real subscriber holds what it has not read, up to the
// channel's capacity, and releases each message as it reads it.
TEST(MsgParser, ChannelRetainsMessagesOnlyForSubscribersThatHaveNotReadThem) {
    Bytes big(3000, 0x5A);
    Bytes payload{0x62, 0xBB, 0x17};  // SensorApp.mag_data (field 12): mag_raw_data (field 4) of 3000 bytes
    payload.insert(payload.end(), {0x22, 0xB8, 0x17});
    payload.insert(payload.end(), big.begin(), big.end());
    Bytes one = qab_frame(3, 1, payload);
    Bytes chunk;
    while (chunk.size() + one.size() <= 65536) chunk.insert(chunk.end(), one.begin(), one.end());
    const size_t per_chunk = chunk.size() / one.size();

    auto parser = MsgParser::create("kit", MsgType::Qab, nullptr);
    auto passive = parser.subscribe_passive();
    size_t fed = 0;
    while (fed < 100000) {
        parser.receive_data("kit", chunk);
        fed += per_chunk;
        ASSERT_EQ(parser.retained(), 0u) << fed;
    }

    auto sub = parser.subscribe();
    for (int i = 0; i < 3; ++i) parser.receive_data("kit", chunk);
    EXPECT_EQ(parser.retained(), 3 * per_chunk);
    for (size_t i = 0; i < per_chunk; ++i) ASSERT_EQ(sub.try_recv()->index(), 0u);
    EXPECT_EQ(parser.retained(), 2 * per_chunk);
    while (sub.try_recv()) {
    }
    EXPECT_EQ(parser.retained(), 0u);
    // A passive subscription read at last reports what it missed, then reads on like any other.
    auto lag = passive.try_recv();
    ASSERT_TRUE(lag && lag->index() == 1);
    EXPECT_EQ(std::get<1>(*lag).count, fed + 3 * per_chunk);
    parser.receive_data("kit", one);
    EXPECT_EQ(parser.retained(), 1u);
    EXPECT_EQ(passive.try_recv()->index(), 0u);
    EXPECT_EQ(sub.try_recv()->index(), 0u);
    EXPECT_EQ(parser.retained(), 0u);
}

TEST(MsgParser, PublishedMessageCarriesTheDeviceIdOfItsLastByte) {
    Harness h;
    Bytes f = sensor_frame(2);
    h.feed(Bytes(f.begin(), f.begin() + 6), "a");
    h.feed(Bytes(f.begin() + 6, f.end()), "b");
    EXPECT_EQ(h.drain(), (Published{{"b", 2}}));
}

TEST(MsgParser, ManySmallFramesInOneChunkAreAllPublishedInOrder) {
    Harness h;
    Bytes chunk;
    for (int i = 0; i < 5000; ++i) {
        Bytes f = sensor_frame(static_cast<uint8_t>(i % 100 + 1));
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    h.feed(chunk);
    auto got = h.drain();
    ASSERT_EQ(got.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i].second, static_cast<uint32_t>(i % 100 + 1));
}

TEST(MsgParser, VantrelParserDecodesNothingAndHoldsNothing) {
    auto parser = MsgParser::create("x", MsgType::Vantrel, nullptr);
    auto sub = parser.subscribe();
    parser.receive_data("x", Bytes{'H', 'Q', 'V', 'T', 0, 0, 0xFF, 0xFF, 1, 2, 3});
    parser.receive_data("x", Bytes{'H', 'Q', 'V', 'T', 0, 0});
    EXPECT_TRUE(parser.buffer().empty());
    EXPECT_FALSE(sub.try_recv().has_value());
}

TEST(MsgParser, CopyParsesOnItsOwnAndPublishesOnTheSameChannel) {
    Harness h;
    Bytes f = sensor_frame(4);
    h.feed(Bytes(f.begin(), f.begin() + 7));
    MsgParser copy = h.parser;
    copy.receive_data("copy", Bytes(f.begin() + 7, f.end()));
    EXPECT_EQ(h.drain(), (Published{{"copy", 4}}));
    EXPECT_EQ(h.parser.buffer().size(), 7u);  // the original still holds its partial frame
}

TEST(MsgParser, ConstructorDebugLine) {
    wvtest::CaptureSink sink;
    (void)MsgParser::create("d", MsgType::Nufo, nullptr);
    EXPECT_EQ(lines(sink, Level::Debug),
              (std::vector<std::string>{
                  "ParserType: Nufo, Project ID: 0x10, Header version: 2, header_prefix: [48, 51, 56, 54, 2, 10, 1]"}));
}

TEST(MsgParser, SinkSeesEachMessageOnceBeforeItIsSent) {
    RecordingSink dispatch;
    Harness h(&dispatch);
    MsgReceiver probe = h.parser.subscribe();
    dispatch.probe = &probe;
    h.feed(sensor_frame(3), "port");
    EXPECT_FALSE(dispatch.sent_before_delivery);
    ASSERT_EQ(dispatch.seen.size(), 1u);
    EXPECT_EQ(dispatch.seen[0],
              "port Qab(Sensor2App(SensorApp { msg_id: 3, device_info: None, device_event: None, "
              "ota_resp: None, ota_data: None, imu_data: None, imu_resp: None, mag_data: None, "
              "mag_resp: None, acc_data: None, acc_resp: None, imu_data2: None, afe_data: None, "
              "afe_resp: None, flex_data: None, flex_resp: None, ppg_data: None, ppg_info: None }))");
    EXPECT_EQ(h.drain(), (Published{{"port", 3}}));
}

// A message the sink cannot deliver is still sent; a call fed directly stops after it, says so once
// and keeps the rest for the next call, while the serial reader's entry logs it and parses on.
TEST(MsgParser, AnUndeliveredMessageStopsADirectCallButNotTheSerialReader) {
    const Bytes chunk = cat({sensor_frame(1), sensor_frame(2), sensor_frame(3)});
    {
        RecordingSink dispatch;
        dispatch.refused = {0};
        Harness h(&dispatch);
        const size_t left = h.parser.receive_data("dev", chunk);
        // A copy without bytes fed no call: the refusal is not its to report.
        EXPECT_FALSE(h.parser.copy_without_bytes().undelivered());
        EXPECT_TRUE(h.parser.undelivered());
        EXPECT_FALSE(h.parser.undelivered());  // said once
        EXPECT_TRUE(h.parser.stopped());
        EXPECT_EQ(h.drain(), (Published{{"dev", 1}}));
        // The bytes after the stop are the caller's, as after stop(): fed again, nothing is lost.
        h.parser.receive_data("dev", Bytes(chunk.end() - static_cast<std::ptrdiff_t>(left), chunk.end()));
        EXPECT_FALSE(h.parser.undelivered());
        EXPECT_EQ(h.drain(), (Published{{"dev", 2}, {"dev", 3}}));
    }
    // The serial reader's entry: refusals at the start, in the middle and at the chunk's end.
    for (const std::vector<size_t>& refused : {std::vector<size_t>{0}, {1}, {2}, {0, 1, 2}}) {
        wvtest::CaptureSink log;
        RecordingSink dispatch;
        dispatch.refused = refused;
        Harness h(&dispatch);
        wv::serial::StreamParser& reader_side = h.parser;
        reader_side.receive_data(chunk, "port");
        EXPECT_EQ(h.drain(), (Published{{"port", 1}, {"port", 2}, {"port", 3}}));
        EXPECT_EQ(lines(log, Level::Error),
                  std::vector<std::string>(refused.size(), "Error calling callback: out of memory"));
        EXPECT_FALSE(h.parser.undelivered());
        EXPECT_FALSE(h.parser.stopped());
    }
}

// Each message is delivered and sent before the next frame is cut: when the sink has the n-th
// message of a chunk, the channel holds exactly the n-1 before it, and the log holds the lines of
// the frames before it only (here: the junk between the second and third frame is not reported
// yet). A copy delivers to the same sink and channel.
TEST(MsgParser, EachMessageIsDeliveredAndSentBeforeTheNextFrameIsCut) {
    wvtest::CaptureSink log;
    RecordingSink dispatch;
    Harness h(&dispatch);
    std::vector<std::pair<size_t, size_t>> at_delivery;  // (messages sent, warnings logged)
    size_t sent = 0;
    dispatch.on_message = [&](const ParsedMessage&) {
        sent += h.drain().size();
        at_delivery.emplace_back(sent, lines(log, Level::Warn).size());
    };
    Bytes six = sensor_frame(6);
    h.feed(cat({sensor_frame(1), sensor_frame(2), Bytes{9, 9}, sensor_frame(4), Bytes(six.begin(), six.begin() + 4)}),
           "a");
    EXPECT_EQ(at_delivery, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 0}, {2, 1}}));
    MsgParser copy = h.parser;
    copy.receive_data("b", cat({Bytes(six.begin() + 4, six.end()), sensor_frame(7)}));
    EXPECT_EQ(h.parser.buffer(), Bytes(six.begin(), six.begin() + 4));  // the original still waits
    ASSERT_EQ(dispatch.seen.size(), 5u);
    EXPECT_TRUE(dispatch.seen[3].starts_with("b Qab(Sensor2App(SensorApp { msg_id: 6,")) << dispatch.seen[3];
    EXPECT_EQ(sent + h.drain().size(), 5u);
}

// A plain copy taken while the parser delivers holds the bytes not consumed yet (the message
// being delivered is not among them); one without bytes starts after everything the parser has
// taken, so the frames still to come in the parser's chunk are decoded by the parser alone.
TEST(MsgParser, CopiesTakenWhileDelivering) {
    for (bool without_bytes : {false, true}) {
        SCOPED_TRACE(without_bytes);
        RecordingSink dispatch;
        Harness h(&dispatch);
        std::optional<MsgParser> copy;
        dispatch.on_message = [&](const ParsedMessage&) {
            if (!copy) copy.emplace(without_bytes ? h.parser.copy_without_bytes() : h.parser);
        };
        Bytes third = sensor_frame(3);
        h.feed(cat({sensor_frame(1), sensor_frame(2), Bytes(third.begin(), third.begin() + 5)}));
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(h.drain(), (Published{{"dev", 1}, {"dev", 2}}));
        EXPECT_EQ(h.parser.buffer(), Bytes(third.begin(), third.begin() + 5));
        if (without_bytes) {
            EXPECT_TRUE(copy->buffer().empty());
            EXPECT_EQ(copy->expected_length(), 0u);
            copy->receive_data("copy", sensor_frame(4));
            EXPECT_EQ(h.drain(), (Published{{"copy", 4}}));
        } else {
            // Taken while frame 1 was delivered: frame 2 and the start of frame 3 are its own.
            copy->receive_data("copy", Bytes(third.begin() + 5, third.end()));
            EXPECT_EQ(h.drain(), (Published{{"copy", 2}, {"copy", 3}}));
        }
    }
}

// A delivery that fails ends the call with its error, and what the call had cut off is dropped
// whole, a frame partly held included: the next chunk starts on a frame boundary.
TEST(MsgParser, AFailedDeliveryDropsWhatTheCallHeld) {
    RecordingSink dispatch;
    Harness h(&dispatch);
    dispatch.on_message = [](const ParsedMessage& m) {
        if (std::get<3>(std::get<QabMessage>(m.value).value)->msg_id == 1) throw std::runtime_error("sink failed");
    };
    const Bytes two = sensor_frame(2);
    EXPECT_THROW(h.feed(cat({sensor_frame(1), Bytes(two.begin(), two.begin() + 4)})), std::runtime_error);
    EXPECT_TRUE(h.parser.buffer().empty());
    h.feed(cat({Bytes(two.begin() + 4, two.end()), sensor_frame(3)}));
    EXPECT_EQ(h.drain(), (Published{{"dev", 3}}));
}

// A stop asked from inside a delivery ends the parse after that message: the bytes the parser has
// taken stay held, the rest of a chunk larger than the buffer is handed back, and the next call
// decodes the held frames (with the device id of the call they came in) before its own chunk,
// each once. A stop asked while those held frames are parsed ends that call too, taking nothing.
TEST(MsgParser, StopEndsTheParseAfterTheMessageAndTheNextCallResumes) {
    RecordingSink dispatch;
    Harness h(&dispatch);
    std::vector<uint32_t> stop_at{2, 5, 6};
    dispatch.on_message = [&](const ParsedMessage& m) {
        const auto n = std::get<3>(std::get<QabMessage>(m.value).value)->msg_id;
        if (std::find(stop_at.begin(), stop_at.end(), n) != stop_at.end()) h.parser.stop();
    };
    const auto numbered = [&h] {  // frames 0 are filler
        Published out;
        for (auto& p : h.drain())
            if (p.second != 0) out.push_back(p);
        return out;
    };
    Bytes filler;
    while (filler.size() < BUFFER_MAX_SIZE) filler = cat({filler, sensor_frame(0)});
    Bytes chunk = cat({sensor_frame(1), sensor_frame(2), sensor_frame(3), filler, sensor_frame(4), sensor_frame(5),
                       sensor_frame(6)});
    const size_t rest = h.parser.receive_data("a", chunk);
    EXPECT_EQ(numbered(), (Published{{"a", 1}, {"a", 2}}));
    EXPECT_TRUE(h.parser.stopped());
    EXPECT_EQ(h.parser.buffer().size() + rest, chunk.size() - 2 * sensor_frame(1).size());
    EXPECT_GT(rest, 0u);
    MsgParser copy = h.parser.copy_without_bytes();
    EXPECT_TRUE(copy.buffer().empty());
    EXPECT_FALSE(copy.stopped());

    Bytes tail(chunk.end() - static_cast<std::ptrdiff_t>(rest), chunk.end());
    EXPECT_EQ(h.parser.receive_data("a", tail), 0u);
    EXPECT_EQ(numbered(), (Published{{"a", 3}, {"a", 4}, {"a", 5}}));
    EXPECT_EQ(h.parser.receive_data("b", sensor_frame(7)), sensor_frame(7).size());
    EXPECT_EQ(numbered(), (Published{{"a", 6}}));
    EXPECT_EQ(h.parser.receive_data("b", sensor_frame(7)), 0u);
    EXPECT_EQ(numbered(), (Published{{"b", 7}}));
    EXPECT_FALSE(h.parser.stopped());
}

}  // namespace

}  // namespace test_msg_parser
