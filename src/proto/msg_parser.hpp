#pragma once
// The frame parser: turns a byte stream of one product kind, delivered in chunks of any size,
// into decoded messages. Bytes that belong to no valid frame are dropped with a log line and the
// parser resynchronises on the next header prefix; nothing is reported to the caller. Every
// decoded message is handed to the kit dispatch hook and then published on the parser's
// broadcast channel, synchronously, before receive_data returns.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/enums.hpp"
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
    // A parser of one product kind with a new channel of MSG_CHANNEL_CAPACITY items.
    static MsgParser create(std::string device_id, MsgType parser_type);

    // A copy parses on its own (own buffer, lengths and device id) and publishes on the same
    // channel. It holds the bytes not yet consumed, also when it is taken while the parser is
    // publishing (from the kit dispatch).
    MsgParser(const MsgParser& o);
    MsgParser& operator=(const MsgParser& o);
    MsgParser(MsgParser&&) noexcept = default;
    MsgParser& operator=(MsgParser&&) noexcept = default;
    ~MsgParser() override = default;

    // Appends the chunk and cuts out, decodes and publishes every complete frame. An empty chunk
    // or one that would overflow the buffer is logged and dropped (the device id is then kept).
    void receive_data(std::string device_id, std::span<const uint8_t> data);
    // The serial reader's entry.
    void receive_data(std::span<const uint8_t> data, const std::string& device_id) override {
        receive_data(std::string(device_id), data);
    }

    // Kit dispatch hook, then the channel.
    void publish(ParsedMessage msg);
    // A new subscription that starts with the next message published.
    MsgReceiver subscribe() const { return sender_.subscribe(); }

    const std::string& device_id() const { return device_id_; }
    const std::vector<uint8_t>& buffer() const { return buffer_; }
    const std::vector<uint8_t>& header_prefix() const { return header_prefix_; }
    size_t header_len() const { return header_len_; }
    size_t expected_length() const { return expected_length_; }
    size_t pad_len() const { return pad_len_; }
    MsgType parser_type() const { return parser_type_; }
    uint8_t header_version() const { return header_version_; }

private:
    MsgParser(std::string device_id, MsgType t, HeaderEntry e, MsgSender tx, std::shared_ptr<MsgReceiver> idle);
    void parse();

    std::string device_id_;
    std::vector<uint8_t> header_prefix_;
    std::vector<uint8_t> buffer_;
    MsgSender sender_;
    std::shared_ptr<MsgReceiver> idle_receiver_;  // never read: the channel always has a subscriber
    size_t header_len_ = 0;
    size_t expected_length_ = 0;
    size_t pad_len_ = 0;
    size_t consumed_ = 0;  // while parsing: bytes at the front of `buffer_` already consumed
    MsgType parser_type_;
    uint8_t header_version_ = 0;
};

}  // namespace wv::proto
