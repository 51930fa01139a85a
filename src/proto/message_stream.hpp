#pragma once
// Readers of a parser's decoded-message channel: the detached message-stream task, and a
// subscription shared behind an asynchronous lock that yields each message as JSON text.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/msg_parser.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/error.hpp"

namespace wv::proto {

// One subscription, read by one reader at a time.
struct LockedSubscription {
    explicit LockedSubscription(MsgReceiver r) : rx(std::move(r)) {}
    wv::runtime::AsyncMutex lock;
    MsgReceiver rx;
};
using SharedSubscription = std::shared_ptr<LockedSubscription>;

// Reads the subscription until its channel ends. Each message was handed to the kit dispatch
// when it was published, so the task only keeps pace with the channel: it dispatches nothing a
// second time.
asio::awaitable<void> message_stream_task(MsgReceiver rx);

// The next message as the JSON text of its ParsedMessage. Fails with "Lagged(n)" when the
// subscription lost n messages (the next call returns the oldest one still held), with "Stream
// ended unexpectedly" at the end of the channel, and with the JSON writer's text when the
// message cannot be rendered.
asio::awaitable<Result<std::string>> next_message_json(SharedSubscription s);

}  // namespace wv::proto
