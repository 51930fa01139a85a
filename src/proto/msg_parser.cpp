#include "proto/msg_parser.hpp"

#include <algorithm>
#include <optional>

#include "utils/crc.hpp"
#include "utils/log.hpp"

namespace wv::proto {
namespace {

constexpr const char* kTarget = "wv_zelto_sdk::proto::msg_parser";

std::atomic<ParsedMessageHandler> g_handler{nullptr};

bool enabled(wv::log::Level l) { return wv::log::would_log(l); }

std::optional<size_t> find(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
    if (needle.empty() || hay.size() < needle.size()) return std::nullopt;
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    if (it == hay.end()) return std::nullopt;
    return static_cast<size_t>(it - hay.begin());
}

// Length of the longest tail of `hay` (shorter than the prefix) that starts the prefix: the
// first bytes of a frame whose prefix is still arriving.
size_t partial_prefix_tail(std::span<const uint8_t> hay, std::span<const uint8_t> prefix) {
    const size_t max = std::min(hay.size(), prefix.empty() ? size_t{0} : prefix.size() - 1);
    for (size_t n = max; n > 0; --n)
        if (std::equal(hay.end() - static_cast<ptrdiff_t>(n), hay.end(), prefix.begin())) return n;
    return 0;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

void set_parsed_message_handler(ParsedMessageHandler handler) { g_handler.store(handler, std::memory_order_release); }
ParsedMessageHandler parsed_message_handler() { return g_handler.load(std::memory_order_acquire); }

MsgParser::MsgParser(std::string device_id, MsgType t, HeaderEntry e, MsgSender tx,
                     std::shared_ptr<MsgReceiver> idle)
    : device_id_(std::move(device_id)),
      header_prefix_(std::move(e.header_prefix)),
      sender_(std::move(tx)),
      idle_receiver_(std::move(idle)),
      header_len_(e.header_len),
      parser_type_(t),
      header_version_(e.header_version) {
    buffer_.reserve(BUFFER_MAX_SIZE);
}

MsgParser::MsgParser(const MsgParser& o)
    : device_id_(o.device_id_),
      header_prefix_(o.header_prefix_),
      sender_(o.sender_),
      idle_receiver_(o.idle_receiver_),
      header_len_(o.header_len_),
      expected_length_(o.expected_length_),
      pad_len_(o.pad_len_),
      parser_type_(o.parser_type_),
      header_version_(o.header_version_) {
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
    if (enabled(wv::log::Level::Debug))
        WV_DEBUG(kTarget, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", parser_type,
                 e.project_id, e.header_version, bytes_hex(e.header_prefix));
    auto [tx, rx] = MsgChannel::make(MSG_CHANNEL_CAPACITY);
    auto idle = std::make_shared<MsgReceiver>(std::move(rx));
    return MsgParser(std::move(device_id), parser_type, std::move(e), std::move(tx), std::move(idle));
}

void MsgParser::receive_data(std::string device_id, std::span<const uint8_t> data) {
    if (data.empty()) {
        WV_ERROR(kTarget, "Data should not be empty");
        return;
    }
    if (buffer_.size() + data.size() > BUFFER_MAX_SIZE) {
        const size_t held = buffer_.size();
        buffer_.clear();
        expected_length_ = 0;
        pad_len_ = 0;
        WV_ERROR(kTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                 BUFFER_MAX_SIZE, held, data.size());
        return;
    }
    device_id_ = std::move(device_id);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    parse();
}

void MsgParser::publish(ParsedMessage msg) {
    if (auto h = parsed_message_handler()) h(device_id_, msg);
    sender_.send(ChannelItem(device_id_, std::move(msg)));
}

void MsgParser::parse() {
    const size_t p = header_prefix_.size();
    const size_t H = header_len_;
    if (H < p + 2) {
        // A kind whose header cannot hold a length behind its prefix (Vantrel) has no frames:
        // nothing it receives can be decoded.
        buffer_.clear();
        expected_length_ = 0;
        pad_len_ = 0;
        return;
    }
    // Consumed bytes are counted in `pos` and removed from the front once, on the way out, so a
    // chunk of many small frames costs one move of the buffer rather than one per frame.
    consumed_ = 0;
    size_t& pos = consumed_;
    auto rest = [&] { return std::span<const uint8_t>(buffer_.data() + pos, buffer_.size() - pos); };

    // Keeps only the first bytes of a prefix still arriving at the end of the buffer.
    auto keep_partial_prefix = [&] {
        pos = buffer_.size() - partial_prefix_tail(rest(), header_prefix_);
        expected_length_ = 0;
        pad_len_ = 0;
    };
    // Drops everything before the next prefix; false when there is none (stop).
    auto resynchronise = [&] {
        auto i = find(rest(), header_prefix_);
        if (!i) {
            keep_partial_prefix();
            return false;
        }
        pos += *i;
        expected_length_ = 0;
        pad_len_ = 0;
        return true;
    };

    for (;;) {
        if (rest().size() <= H) {
            WV_TRACE(kTarget, "Buffer length: {}", rest().size());
            break;
        }
        if (expected_length_ == 0) {
            auto i = find(rest(), header_prefix_);
            if (!i) {
                if (enabled(wv::log::Level::Warn)) {
                    WV_WARN(kTarget, "Proto header is mismatch, drop the message, buffer: {}", bytes_hex2(rest()));
                    WV_WARN(kTarget, "header_prefix: {}", bytes_dec(header_prefix_));
                }
                keep_partial_prefix();
                break;
            }
            if (*i > 0) {
                if (enabled(wv::log::Level::Warn))
                    WV_WARN(kTarget, "Found header at index: {}, unexpected_data: {}", *i,
                            bytes_dec(rest().first(*i)));
                pos += *i;
            }
            // The header of the frame now at the front is still arriving: wait for it.
            if (rest().size() < H) break;
            const uint8_t* f = rest().data();
            size_t E = 0, P = 0;
            if (header_version_ == 0) {
                const size_t L = be16(f + 6);
                P = (4 - (H + L) % 4) % 4;
                E = H + L + P + 4;
            } else {
                const size_t L = le16(f + p);
                E = H + L + 2;
            }
            expected_length_ = E;
            pad_len_ = P;
        }
        if (expected_length_ > rest().size()) {
            WV_TRACE(kTarget, "Expected length: {}, buffer length: {}", expected_length_, rest().size());
            break;
        }

        const size_t E = expected_length_;
        const auto frame = rest().first(E);
        bool crc_ok = false;
        if (header_version_ == 0) {
            const uint32_t received = be32(frame.data() + E - 4);
            const uint32_t calculated = wv::utils::crc32_words(frame.first(E - 4));
            crc_ok = received == calculated;
            if (!crc_ok)
                WV_ERROR(kTarget, "CRC32 verification failed, expected: {:08X}, calculated: {:08X}", received,
                         calculated);
        } else {
            const uint16_t received = le16(frame.data() + E - 2);
            const uint16_t calculated = wv::utils::crc16_modbus(frame.first(E - 2));
            crc_ok = received == calculated;
            if (!crc_ok && enabled(wv::log::Level::Error))
                WV_ERROR(kTarget,
                         "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, "
                         "buffer: {}",
                         received, calculated, E, bytes_hex2(frame));
        }
        if (!crc_ok) {
            WV_ERROR(kTarget, "CRC verification failed");
            pos += p;
            if (!resynchronise()) break;
            continue;
        }
        if (enabled(wv::log::Level::Trace)) WV_TRACE(kTarget, "CRC verification passed, buffer: {}", bytes_hex2(frame));

        ParseResult<ParsedMessage> outcome = std::unexpected(MsgParseError{MsgParseError::UnknownProtoType{parser_type_}});
        if (header_version_ == 2) {
            const uint8_t source = frame[H - 3], destination = frame[H - 2];
            const auto payload = frame.subspan(H, E - 2 - H);
            if (enabled(wv::log::Level::Trace))
                WV_TRACE(kTarget, "Source module: {}, Destination module: {}, payload: {}", source, destination,
                         bytes_dec(payload));
            if (parser_type_ == MsgType::Qab) {
                auto q = decode_qab_payload(source, destination, payload);
                if (q) outcome = ParsedMessage{std::move(*q)};
                else outcome = std::unexpected(std::move(q.error()));
            }
        } else if (header_version_ == 1) {
            outcome = std::unexpected(MsgParseError{MsgParseError::UnsupportedHeaderVersion{parser_type_, 1}});
        } else {
            const uint8_t source = frame[H - 3], destination = frame[H - 4];
            const auto payload = frame.subspan(H, E - 4 - pad_len_ - H);
            if (enabled(wv::log::Level::Trace))
                WV_TRACE(kTarget, "Source module: {}, Destination module: {}, payload: {}, payload_len={}", source,
                         destination, bytes_dec(payload), payload.size());
            if (parser_type_ == MsgType::Zelto) {
                auto z = decode_zelto_payload(source, destination, payload);
                if (!z) {
                    outcome = std::unexpected(std::move(z.error()));
                } else {
                    ParsedMessage msg{std::move(*z)};
                    // Rendered also when Debug is off: a hand message that cannot be rendered
                    // is rejected.
                    std::string json;
                    auto r = msg.serialize(json);
                    if (!r) {
                        outcome = std::unexpected(MsgParseError{MsgParseError::JsonError{r.error().message}});
                    } else {
                        WV_DEBUG(kTarget, "Decoded message: {}", json);
                        outcome = std::move(msg);
                    }
                }
            }
        }

        if (!outcome) {
            if (enabled(wv::log::Level::Error))
                WV_ERROR(kTarget, "Failed to parse message, error: {}", outcome.error().debug_text());
            pos += p;
            if (!resynchronise()) break;
            continue;
        }
        // Consumed before it is published: a copy taken by the kit dispatch starts after it.
        pos += E;
        expected_length_ = 0;
        pad_len_ = 0;
        publish(std::move(*outcome));
        if (rest().size() >= p && find(rest(), header_prefix_)) {
            WV_TRACE(kTarget, "parsing next message");
            continue;
        }
        break;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(pos));
    consumed_ = 0;
}

}  // namespace wv::proto
