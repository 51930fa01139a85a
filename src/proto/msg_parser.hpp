#pragma once
// The frame parser: turns a byte stream of one product kind, delivered in chunks of any size,
// into decoded messages. The frame cutter says what is at the front of the held bytes; the
// parser logs, drops or decodes accordingly. Bytes that belong to no valid frame are dropped with
// a log line and the parser resynchronises on the next header prefix; nothing is reported to the
// caller. Every decoded message is handed to the kit dispatch hook and then published on the
// parser's broadcast channel, synchronously, before receive_data returns.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/enums.hpp"
#include "proto/frame_cutter.hpp"
#include "proto/messages.hpp"
#include "runtime/broadcast.hpp"
#include "serial/serialport.hpp"

namespace wv::proto {

inline constexpr size_t BUFFER_MAX_SIZE = 81920;
inline constexpr size_t MSG_CHANNEL_CAPACITY = 16384;

// One published item: the device id of the data and the decoded message.
using ChannelItem = std::pair<std::string, ParsedMessage>;
using MsgChannel = wv::runtime::Broadcast<ChannelItem>;
using MsgSender = MsgChannel::Sender;
using MsgReceiver = MsgChannel::Receiver;
using MsgNext = wv::runtime::BroadcastNext<ChannelItem>;

// The kit dispatch: called for every decoded message before it is sent on the channel, on the
// thread that called receive_data. The sensor kit installs it at start-up; until then nothing is
// called. It must not throw.
using ParsedMessageHandler = void (*)(std::string device_id, const ParsedMessage& msg);
void set_parsed_message_handler(ParsedMessageHandler handler);
ParsedMessageHandler parsed_message_handler();

class MsgParser : public wv::serial::StreamParser {
public:
    // A parser of one product kind with a new channel of MSG_CHANNEL_CAPACITY items. The channel
    // keeps a message only while a subscriber has yet to read it.
    static MsgParser create(std::string device_id, MsgType parser_type);

    // A copy parses on its own (own buffer, lengths and device id) and publishes on the same
    // channel. It holds the bytes not yet consumed, also when it is taken while the parser is
    // publishing (from the kit dispatch).
    MsgParser(const MsgParser& o);
    MsgParser& operator=(const MsgParser& o);
    MsgParser(MsgParser&&) noexcept = default;
    MsgParser& operator=(MsgParser&&) noexcept = default;
    ~MsgParser() override = default;

    // Cuts out, decodes and publishes every complete frame of the held bytes and the chunk. A
    // chunk larger than the buffer's free room is taken in pieces, so a capture of any size
    // decodes fully and in order. An empty chunk is logged and dropped (the device id is kept).
    void receive_data(std::string device_id, std::span<const uint8_t> data);
    // The serial reader's entry.
    void receive_data(std::span<const uint8_t> data, const std::string& device_id) override {
        receive_data(std::string(device_id), data);
    }

    // Kit dispatch hook, then the channel.
    void publish(ParsedMessage msg);
    // A new subscription that starts with the next message published.
    MsgReceiver subscribe() const { return sender_.subscribe(); }
    // A subscription that keeps nothing alive until it is first read.
    MsgReceiver subscribe_passive() const { return sender_.subscribe_passive(); }
    // Tests: messages the channel holds alive now.
    size_t retained() const { return sender_.retained(); }

    const std::string& device_id() const { return device_id_; }
    const std::vector<uint8_t>& buffer() const { return buffer_; }
    const std::vector<uint8_t>& header_prefix() const { return cutter_.header_prefix(); }
    size_t header_len() const { return cutter_.header_len(); }
    size_t expected_length() const { return cutter_.expected_length(); }
    size_t pad_len() const { return cutter_.pad_len(); }
    MsgType parser_type() const { return parser_type_; }
    uint8_t header_version() const { return cutter_.header_version(); }

private:
    MsgParser(std::string device_id, MsgType t, HeaderEntry e, MsgSender tx);
    void parse();
    // The decoded message of a whole frame whose checksum matched, or why there is none.
    ParseResult<ParsedMessage> decode(std::span<const uint8_t> frame, size_t pad_len) const;

    std::string device_id_;
    FrameCutter cutter_;
    std::vector<uint8_t> buffer_;
    MsgSender sender_;
    size_t consumed_ = 0;  // while parsing: bytes at the front of `buffer_` already consumed
    MsgType parser_type_;
};

}  // namespace wv::proto
