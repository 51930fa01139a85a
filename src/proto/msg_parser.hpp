#pragma once
// The frame parser: turns a byte stream of one product kind, delivered in chunks of any size,
// into decoded messages. Its frame cutter holds the bytes and says what is at their front; the
// parser logs, drops or decodes accordingly. Bytes that belong to no valid frame are dropped with
// a log line; nothing is reported to the caller. Decoded messages go to the sink the parser was
// made with and then onto the parser's broadcast channel, on the thread that fed the parser.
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
#include "serial/stream.hpp"
#include "utils/log.hpp"

namespace wv::proto {

inline constexpr size_t BUFFER_MAX_SIZE = 81920;
inline constexpr size_t MSG_CHANNEL_CAPACITY = 16384;

// One published item: the device id of the data and the decoded message.
using ChannelItem = std::pair<std::string, ParsedMessage>;
using MsgChannel = wv::runtime::Broadcast<ChannelItem>;
using MsgSender = MsgChannel::Sender;
using MsgReceiver = MsgChannel::Receiver;
using MsgNext = wv::runtime::BroadcastNext<ChannelItem>;

// What a parser does with each message it decodes before it sends it on its channel (the kit
// dispatch, for the module's parsers), on the thread that feeds the parser: each message is
// delivered and sent before the next frame is cut. A sink must not throw, and it outlives every
// parser made with it and their copies. False: the message could not be delivered for want of
// memory; the parser sends it on and then stops, as after stop(), with undelivered() set.
class MessageSink {
public:
    virtual bool deliver(const std::string& device_id, const ParsedMessage& message) = 0;

protected:
    ~MessageSink() = default;
};

// The JSON text of a message for a log line: keys redacted, the empty text when it cannot be
// rendered.
template <class M>
std::string log_json(const M& message) {
    auto j = message.to_json(/*redact=*/true);
    return j ? std::move(*j) : std::string();
}

// Debug "Received message, device_id: {}, message: {}" with the message's JSON text, built only
// when that line is written.
template <class M>
void log_received(const std::string& device_id, const M& message) {
    WV_DEBUG("wv_zelto_sdk::proto::enums", "Received message, device_id: {}, message: {}", device_id,
             log_json(message));
}

// A sink that only logs each message so: what the kit dispatch does with hand messages.
MessageSink& received_log();

class MsgParser : public wv::serial::StreamParser {
public:
    // A parser of one product kind with a new channel of MSG_CHANNEL_CAPACITY items (kept only
    // while a subscriber has yet to read them). `sink` may be null: then the channel alone.
    static MsgParser create(std::string device_id, MsgType parser_type, MessageSink* sink);

    // A copy parses on its own (own bytes, lengths and device id) and publishes to the same sink
    // and channel. It holds the bytes not consumed yet: a frame already decoded is not among them.
    MsgParser(const MsgParser& o) = default;
    MsgParser& operator=(const MsgParser& o) = default;
    MsgParser(MsgParser&&) noexcept = default;
    MsgParser& operator=(MsgParser&&) noexcept = default;
    ~MsgParser() override = default;

    // Cuts out, decodes and publishes every complete frame of the held bytes and the chunk, each
    // delivered and sent before the next frame is cut. A chunk larger than the buffer's free room
    // is taken in pieces, so a capture of any size decodes fully and in order. An empty chunk is
    // logged and dropped (the device id is kept). Bytes held since a stop() are parsed first.
    // Returns how many bytes at the end of the chunk were not taken: 0, unless a stop() made
    // during the call ended it early (they are the caller's to feed again). When an exception
    // (an allocation that failed) leaves it, the parser holds nothing: the rest of the chunk and
    // any frame partly held are dropped, and the next chunk is parsed from its start.
    size_t receive_data(std::string device_id, std::span<const uint8_t> data);
    // The serial reader's entry. No call awaits a message there: one that the sink could not
    // deliver is dropped with an error line, and the parse goes on with the next frame.
    void receive_data(std::span<const uint8_t> data, const std::string& device_id) override;

    // From inside a delivery of this parser (its sink, on the feeding thread): the parse stops
    // before it cuts the next frame. What it has taken and not cut stays held, and the next
    // receive_data parses it before its own chunk, so no frame is lost or decoded twice.
    void stop() { stop_ = true; }
    // Bytes are held since a stop and wait for the next receive_data.
    bool stopped() const { return stopped_; }
    // True once after a receive_data that the sink stopped for want of memory: the call that fed
    // it ends with that failure, and the next one parses the rest.
    bool undelivered() { return std::exchange(undelivered_, false); }

    // A copy that holds none of this parser's bytes: it starts after everything this parser has
    // taken, so no frame is decoded by both (a copy taken while this parser delivers, or while
    // it holds bytes since a stop).
    MsgParser copy_without_bytes() const;

    // A new subscription that starts with the next message published.
    MsgReceiver subscribe() const { return sender_.subscribe(); }
    // A subscription that keeps nothing alive until it is first read.
    MsgReceiver subscribe_passive() const { return sender_.subscribe_passive(); }
    // Tests: messages the channel holds alive now.
    size_t retained() const { return sender_.retained(); }

    const std::string& device_id() const { return device_id_; }
    // The bytes held and not consumed yet (a copy).
    std::vector<uint8_t> buffer() const {
        const auto h = cutter_.held();
        return {h.begin(), h.end()};
    }
    const std::vector<uint8_t>& header_prefix() const { return cutter_.header_prefix(); }
    size_t header_len() const { return cutter_.header_len(); }
    size_t expected_length() const { return cutter_.expected_length(); }
    size_t pad_len() const { return cutter_.pad_len(); }
    MsgType parser_type() const { return parser_type_; }
    uint8_t header_version() const { return cutter_.header_version(); }

private:
    MsgParser(std::string device_id, MsgType t, const HeaderEntry& e, MessageSink* sink, MsgSender tx);
    size_t take(std::string device_id, std::span<const uint8_t> data);
    // Runs `cut`; when it throws, drops what the parser holds and passes the exception on.
    template <class F>
    size_t dropping_on_failure(F cut);
    void parse();
    // The sink, then the channel.
    void publish(ParsedMessage message);
    // The decoded message of a whole frame whose checksum matched, or why there is none.
    ParseResult<ParsedMessage> decode(std::span<const uint8_t> frame, size_t pad_len) const;

    std::string device_id_;
    FrameCutter cutter_;
    MessageSink* sink_;
    bool undelivered_ = false;
    MsgSender sender_;
    MsgType parser_type_;
    bool stop_ = false;     // asked to stop before the next cut
    bool stopped_ = false;  // held bytes not parsed yet since a stop
};

}  // namespace wv::proto
