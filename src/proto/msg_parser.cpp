#include "proto/msg_parser.hpp"

namespace wv::proto {
namespace {

constexpr const char* kTarget = "wv_zelto_sdk::proto::msg_parser";

class ReceivedLog final : public MessageSink {
public:
    bool deliver(const std::string& device_id, const ParsedMessage& message) override {
        log_received(device_id, message);
        return true;
    }
};

// Hands the vectors of a message about to be dropped to this thread's decoders.
void recycle_storage(ParsedMessage& m) {
    std::visit([](auto& set) { std::visit([](auto& box) { wv::pb::recycle(*box); }, set.value); }, m.value);
}

}  // namespace

MessageSink& received_log() {
    static ReceivedLog sink;
    return sink;
}

MsgParser::MsgParser(std::string device_id, MsgType t, const HeaderEntry& e, MessageSink* sink, MsgSender tx)
    : device_id_(std::move(device_id)),
      cutter_(e, BUFFER_MAX_SIZE),
      sink_(sink),
      sender_(std::move(tx)),
      parser_type_(t) {}

MsgParser MsgParser::create(std::string device_id, MsgType parser_type, MessageSink* sink) {
    HeaderEntry e = header_entry(parser_type);
    WV_DEBUG(kTarget, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", parser_type,
             e.project_id, e.header_version, bytes_hex(e.header_prefix));
    // No receiver is kept: with no subscriber a message is dropped as it is published.
    auto [tx, rx] = MsgChannel::make(MSG_CHANNEL_CAPACITY);
    return MsgParser(std::move(device_id), parser_type, e, sink, std::move(tx));
}

template <class F>
size_t MsgParser::dropping_on_failure(F cut) {
    try {
        return cut();
    } catch (...) {
        // What the failure cut off is dropped whole, a frame partly held included: the next
        // chunk starts on a frame boundary instead of being joined to unrelated bytes. A failure
        // here is mostly a failed allocation: the caller handles it with what this thread kept
        // for its decodes given back.
        cutter_.clear();
        stop_ = stopped_ = false;
        undelivered_ = false;
        wv::pb::release_spares();
        throw;
    }
}

size_t MsgParser::receive_data(std::string device_id, std::span<const uint8_t> data) {
    return dropping_on_failure([&] { return take(std::move(device_id), data); });
}

void MsgParser::receive_data(std::span<const uint8_t> data, const std::string& device_id) {
    size_t left = receive_data(std::string(device_id), data);
    while (undelivered()) {
        WV_ERROR(kTarget, "Error calling callback: {}", "out of memory");
        data = data.last(left);
        if (!data.empty()) {
            left = receive_data(std::string(device_id), data);
            continue;
        }
        // The stop came with the chunk's last frame: what it left held is parsed now, not with
        // the next chunk, which may be long in coming.
        left = dropping_on_failure([&] {
            stop_ = stopped_ = false;
            parse();
            return size_t{0};
        });
    }
}

size_t MsgParser::take(std::string device_id, std::span<const uint8_t> data) {
    stop_ = false;
    if (stopped_) {
        // The frames after the one whose delivery stopped the last call, with that call's id.
        stopped_ = false;
        parse();
        if (stopped_) return data.size();
    }
    if (data.empty()) {
        WV_ERROR(kTarget, "Data should not be empty");
        return 0;
    }
    device_id_ = std::move(device_id);
    // The chunk is cut where it lies; what is left of it when the call ends (a frame still
    // arriving, bytes held since a stop) is copied then, on every way out.
    struct KeepRest {
        FrameCutter& cutter;
        ~KeepRest() { cutter.keep(); }
    } keep_rest{cutter_};
    while (!data.empty()) {
        // After a parse the cutter holds at most one frame still arriving, which leaves room, or
        // bytes without a prefix behind a frame: those go when they fill the buffer.
        size_t taken = cutter_.lend(data);
        if (taken == 0) {
            WV_ERROR(kTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                     BUFFER_MAX_SIZE, cutter_.held().size(), data.size());
            cutter_.clear();
            taken = cutter_.lend(data);
        }
        data = data.subspan(taken);
        parse();
        if (stopped_) return data.size();
    }
    return 0;
}

MsgParser MsgParser::copy_without_bytes() const {
    MsgParser copy(*this);
    copy.cutter_.clear();
    copy.stop_ = copy.stopped_ = false;
    copy.undelivered_ = false;
    return copy;
}

void MsgParser::publish(ParsedMessage message) {
    const bool delivered = sink_ == nullptr || sink_->deliver(device_id_, message);
    if (!delivered) undelivered_ = stop_ = true;
    ChannelItem item(device_id_, std::move(message));
    // A message no subscriber takes is dropped here: its storage goes to the next decodes.
    if (!sender_.offer(item)) recycle_storage(item.second);
    // No memory to deliver it: the call ends with that failure, with what this thread kept for
    // its decodes given back.
    if (!delivered) wv::pb::release_spares();
}

ParseResult<ParsedMessage> MsgParser::decode(std::span<const uint8_t> frame, size_t pad_len) const {
    const size_t H = cutter_.header_len();
    const auto payload = cutter_.payload(frame, pad_len);
    if (cutter_.header_version() == 2) {
        const uint8_t source = frame[H - 3], destination = frame[H - 2];
        WV_TRACE(kTarget, "Source module: {}, Destination module: {}, payload: {}", source, destination,
                 bytes_dec(payload));
        if (parser_type_ != MsgType::Qab)
            return std::unexpected(MsgParseError{MsgParseError::UnknownProtoType{parser_type_}});
        auto q = decode_qab_payload(source, destination, payload);
        if (!q) return std::unexpected(std::move(q.error()));
        return ParsedMessage{std::move(*q), source};
    }
    if (cutter_.header_version() == 1)
        return std::unexpected(MsgParseError{MsgParseError::UnsupportedHeaderVersion{parser_type_, 1}});
    const uint8_t source = frame[H - 3], destination = frame[H - 4];
    WV_TRACE(kTarget, "Source module: {}, Destination module: {}, payload: {}, payload_len={}", source, destination,
             bytes_dec(payload), payload.size());
    if (parser_type_ != MsgType::Zelto)
        return std::unexpected(MsgParseError{MsgParseError::UnknownProtoType{parser_type_}});
    auto z = decode_zelto_payload(source, destination, payload);
    if (!z) return std::unexpected(std::move(z.error()));
    ParsedMessage msg{std::move(*z), source};
    // Rendered also when Debug is off, so a message that cannot be rendered is always reported;
    // it is published all the same (only its JSON text is missing).
    std::string json;
    if (auto r = msg.serialize(json, /*redact=*/true); !r) {
        WV_ERROR(kTarget, "Decoded message cannot be rendered as JSON, error: {}",
                 MsgParseError{MsgParseError::JsonError{r.error().message}}.debug_text());
    } else {
        WV_DEBUG(kTarget, "Decoded message: {}", json);
    }
    return msg;
}

void MsgParser::parse() {
    using K = Cut::Kind;
    for (;;) {
        if (stop_) {
            stop_ = false;
            stopped_ = true;
            return;
        }
        const Cut c = cutter_.next();
        switch (c.kind) {
            case K::NeedMore:
                if (c.length != 0) {
                    WV_TRACE(kTarget, "Expected length: {}, buffer length: {}", c.length, cutter_.held().size());
                } else {
                    WV_TRACE(kTarget, "Buffer length: {}", cutter_.held().size());
                }
                return;
            case K::NoPrefix:
                WV_WARN(kTarget, "Proto header is mismatch, drop the message, buffer: {}", bytes_hex2(c.bytes));
                WV_WARN(kTarget, "header_prefix: {}", bytes_dec(cutter_.header_prefix()));
                break;
            case K::Junk:
                WV_WARN(kTarget, "Found header at index: {}, unexpected_data: {}", c.bytes.size(), bytes_dec(c.bytes));
                break;
            case K::TooLarge:
                WV_ERROR(kTarget, "Frame is too large, expected_length: {}, BUFFER_MAX_SIZE = {}", c.length,
                         BUFFER_MAX_SIZE);
                break;
            case K::BadChecksum:
                if (cutter_.header_version() == 0) {
                    WV_ERROR(kTarget, "CRC32 verification failed, expected: {:08X}, calculated: {:08X}", c.received,
                             c.calculated);
                } else {
                    WV_ERROR(kTarget,
                             "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, "
                             "buffer: {}",
                             c.received, c.calculated, c.length, bytes_hex2(c.bytes));
                }
                WV_ERROR(kTarget, "CRC verification failed");
                break;
            case K::Frame: {
                WV_TRACE(kTarget, "CRC verification passed, buffer: {}", bytes_hex2(c.bytes));
                auto outcome = decode(c.bytes, c.pad_len);
                if (!outcome) {
                    WV_ERROR(kTarget, "Failed to parse message, error: {}", outcome.error().debug_text());
                    cutter_.reject();
                    break;
                }
                // Delivered and sent before the next frame is cut: what the sink does for it
                // (a reply's callable) sees only what came before it.
                publish(std::move(*outcome));
                if (wv::log::enabled(wv::log::Level::Trace, kTarget) && cutter_.find_prefix(cutter_.held()))
                    WV_TRACE(kTarget, "parsing next message");
                break;
            }
        }
    }
}

}  // namespace wv::proto
