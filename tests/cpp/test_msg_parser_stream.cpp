// Readers of the decoded-message channel: the JSON stream behind MessageStream and the detached
// message-stream task.
#include <gtest/gtest.h>

#include "proto/message_stream.hpp"
#include "test_frame_support.hpp"
#include "test_modbus_support.hpp"

namespace test_msg_parser_stream {

namespace {

using namespace wv::proto;
using wvtest::Bytes;

Bytes dongle_frame(uint8_t id) { return wvtest::qab_frame(2, 1, Bytes{0x08, id}); }

TEST(MessageStreamJson, ItemsLagAndEnd) {
    std::optional<MsgParser> parser(MsgParser::create("d", MsgType::Qab, nullptr));
    auto stream = std::make_shared<LockedSubscription>(parser->subscribe());
    parser->receive_data("d", dongle_frame(1));
    auto first = wvtest::run_sync(next_message_json(stream));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "{\"Qab\":{\"Dongle2App\":{\"msgId\":1}}}");

    // 20 more than the channel holds: one lag report of 20, then the oldest message held.
    for (size_t i = 0; i < MSG_CHANNEL_CAPACITY + 20; ++i) parser->receive_data("d", dongle_frame(static_cast<uint8_t>(i % 100 + 1)));
    auto lag = wvtest::run_sync(next_message_json(stream));
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().message, "Lagged(20)");
    auto oldest = wvtest::run_sync(next_message_json(stream));
    ASSERT_TRUE(oldest);
    EXPECT_EQ(*oldest, fmt::format("{{\"Qab\":{{\"Dongle2App\":{{\"msgId\":{}}}}}}}", 20 % 100 + 1));

    // A message that cannot be rendered fails with the writer's text.
    auto fresh = std::make_shared<LockedSubscription>(parser->subscribe());
    parser->receive_data("d", wvtest::qab_frame(3, 1, Bytes{0x18, 0x09}));  // device_event 9
    auto bad = wvtest::run_sync(next_message_json(fresh));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Invalid variant 9");

    parser.reset();  // the last sender: the stream ends once nothing more is due
    auto end = wvtest::run_sync(next_message_json(fresh));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "Stream ended unexpectedly");
}

TEST(MessageStreamTask, EndsWhenTheParserAndItsCopiesAreGone) {
    std::optional<MsgParser> parser(MsgParser::create("d", MsgType::Qab, nullptr));
    std::optional<MsgParser> copy(*parser);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = [](MsgReceiver rx, std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
        co_await message_stream_task(std::move(rx));
        flag->store(true);
    };
    wv::runtime::spawn(task(parser->subscribe(), done));
    for (int i = 0; i < 50; ++i) parser->receive_data("d", dongle_frame(1));
    parser.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done->load());  // the copy still publishes on the channel
    copy->receive_data("d", dongle_frame(2));
    copy.reset();
    for (int i = 0; i < 200 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done->load());
}

}  // namespace

}  // namespace test_msg_parser_stream
