#include "proto/msg_parser.hpp"

#include <algorithm>
#include <optional>

#include "utils/log.hpp"

namespace wv::proto {
namespace {

constexpr const char* kTarget = "wv_zelto_sdk::proto::msg_parser";

std::atomic<ParsedMessageHandler> g_handler{nullptr};

}  // namespace

void set_parsed_message_handler(ParsedMessageHandler handler) { g_handler.store(handler, std::memory_order_release); }
ParsedMessageHandler parsed_message_handler() { return g_handler.load(std::memory_order_acquire); }

MsgParser::MsgParser(std::string device_id, MsgType t, HeaderEntry e, MsgSender tx)
    : device_id_(std::move(device_id)),
      cutter_(std::move(e.header_prefix), e.header_len, e.header_version, BUFFER_MAX_SIZE),
      sender_(std::move(tx)),
      parser_type_(t) {
    buffer_.reserve(BUFFER_MAX_SIZE);
}

MsgParser::MsgParser(const MsgParser& o)
    : device_id_(o.device_id_), cutter_(o.cutter_), sender_(o.sender_), parser_type_(o.parser_type_) {
    buffer_.reserve(BUFFER_MAX_SIZE);
    buffer_.assign(o.buffer_.begin() + static_cast<ptrdiff_t>(o.consumed_), o.buffer_.end());
}

MsgParser& MsgParser::operator=(const MsgParser& o) {
    if (this != &o) {
        MsgParser copy(o);
        *this = std::move(copy);
    }
    return *this;
}

MsgParser MsgParser::create(std::string device_id, MsgType parser_type) {
    HeaderEntry e = header_entry(parser_type);
    WV_DEBUG(kTarget, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", parser_type,
             e.project_id, e.header_version, bytes_hex(e.header_prefix));
    // No receiver is kept: with no subscriber a message is dropped as it is published.
    auto [tx, rx] = MsgChannel::make(MSG_CHANNEL_CAPACITY);
    return MsgParser(std::move(device_id), parser_type, std::move(e), std::move(tx));
}

void MsgParser::receive_data(std::string device_id, std::span<const uint8_t> data) {
    if (data.empty()) {
        WV_ERROR(kTarget, "Data should not be empty");
        return;
    }
    device_id_ = std::move(device_id);
    // Taken in pieces of the free room: after a parse at most one frame still arriving is held,
    // and no frame is longer than the buffer, so there is always room for the next piece.
    while (!data.empty()) {
        const size_t take = std::min(BUFFER_MAX_SIZE - buffer_.size(), data.size());
        if (take == 0) {  // cannot happen (see above); never loop on a full buffer
            WV_ERROR(kTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                     BUFFER_MAX_SIZE, buffer_.size(), data.size());
            buffer_.clear();
            cutter_.forget();
            continue;
        }
        buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
        data = data.subspan(take);
        parse();
    }
}

void MsgParser::publish(ParsedMessage msg) {
    if (auto h = parsed_message_handler()) h(device_id_, msg);
    sender_.send(ChannelItem(device_id_, std::move(msg)));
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
    if (cutter_.frameless()) {
        // A kind whose header cannot hold a length behind its prefix (Vantrel) has no frames:
        // nothing it receives can be decoded.
        buffer_.clear();
        cutter_.forget();
        return;
    }
    const size_t p = cutter_.header_prefix().size();
    const size_t H = cutter_.header_len();
    // Consumed bytes are counted in `pos` and removed from the front once, on the way out, so a
    // chunk of many small frames costs one move of the buffer rather than one per frame.
    consumed_ = 0;
    size_t& pos = consumed_;
    auto rest = [&] { return std::span<const uint8_t>(buffer_.data() + pos, buffer_.size() - pos); };
    // After a failed frame: its prefix is dropped and the bytes up to the next prefix go quietly;
    // false when there is no next prefix (only one still arriving is kept).
    auto resynchronise = [&] {
        pos += p;
        cutter_.forget();
        const auto r = rest();
        if (auto i = cutter_.find_prefix(r)) {
            pos += *i;
            return true;
        }
        pos = buffer_.size() - cutter_.partial_prefix_tail(r);
        return false;
    };

    for (bool more = true; more;) {
        const auto r = rest();
        if (r.size() <= H) {
            WV_TRACE(kTarget, "Buffer length: {}", r.size());
            break;
        }
        const Cut c = cutter_.cut(r);
        switch (c.kind) {
            case K::NeedMore:
                if (c.length != 0) WV_TRACE(kTarget, "Expected length: {}, buffer length: {}", c.length, r.size());
                more = false;
                break;
            case K::NoPrefix:
                WV_WARN(kTarget, "Proto header is mismatch, drop the message, buffer: {}", bytes_hex2(r));
                WV_WARN(kTarget, "header_prefix: {}", bytes_dec(cutter_.header_prefix()));
                pos = buffer_.size() - c.length;  // keeps only a prefix still arriving
                more = false;
                break;
            case K::Junk:
                WV_WARN(kTarget, "Found header at index: {}, unexpected_data: {}", c.length,
                        bytes_dec(r.first(c.length)));
                pos += c.length;
                break;
            case K::TooLarge:
                WV_ERROR(kTarget, "Frame is too large, expected_length: {}, BUFFER_MAX_SIZE = {}", c.length,
                         BUFFER_MAX_SIZE);
                more = resynchronise();
                break;
            case K::BadChecksum:
                if (cutter_.header_version() == 0) {
                    WV_ERROR(kTarget, "CRC32 verification failed, expected: {:08X}, calculated: {:08X}", c.received,
                             c.calculated);
                } else {
                    WV_ERROR(kTarget,
                             "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, "
                             "buffer: {}",
                             c.received, c.calculated, c.length, bytes_hex2(r.first(c.length)));
                }
                WV_ERROR(kTarget, "CRC verification failed");
                more = resynchronise();
                break;
            case K::Frame: {
                const auto frame = r.first(c.length);
                WV_TRACE(kTarget, "CRC verification passed, buffer: {}", bytes_hex2(frame));
                auto outcome = decode(frame, c.pad_len);
                if (!outcome) {
                    WV_ERROR(kTarget, "Failed to parse message, error: {}", outcome.error().debug_text());
                    more = resynchronise();
                    break;
                }
                // Consumed before it is published: a copy taken by the kit dispatch starts after it.
                pos += c.length;
                publish(std::move(*outcome));
                const auto next = rest();
                if (next.size() >= p && cutter_.find_prefix(next)) {
                    WV_TRACE(kTarget, "parsing next message");
                } else {
                    more = false;
                }
                break;
            }
        }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(pos));
    consumed_ = 0;
}

}  // namespace wv::proto
