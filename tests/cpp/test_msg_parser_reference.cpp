// The frame parser against a plain reference: a buffer that drops consumed bytes at once, a naive
// prefix search and bit-serial checksums, written out step by step. Seeded captures of kit and
// hand frames (every module route, faulty frames, junk, false prefixes, a buffer filled up) go
// through both in many chunkings; every log line of the parser and every delivered message must
// come out the same, in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crc_reference.hpp"
#include "proto/msg_parser.hpp"
#include "utils/log.hpp"

namespace test_msg_parser_reference {

namespace {

using namespace wv::proto;
using Bytes = std::vector<uint8_t>;
using wv::log::Level;

using wv::test::bitwise_crc16;
using wv::test::bitwise_crc32_words;

// One ordered record of what a parser did: its log lines and the messages it delivered.
struct Events final : wv::log::Sink, MessageSink {
    // Events in the order they happened: log lines as "<level number> <message>", deliveries as
    // "message <device id> <debug text>".
    std::vector<std::string> seen;
    // Every level and target is accepted here, so the only filter is the target check in write and
    // the max level that run sets.
    bool enabled(Level, std::string_view) const override { return true; }
    void write(const wv::log::Record& r) override {
        // Only records whose target starts with the proto namespace are kept, so log lines from
        // other modules cannot make the two sides differ.
        if (r.target.starts_with("wv_zelto_sdk::proto::"))
            seen.push_back(std::to_string(static_cast<int>(r.level)) + " " + std::string(r.message));
    }
    // Delivery always succeeds, so neither side ever enters an undelivered state.
    bool deliver(const std::string& device_id, const ParsedMessage& m) override {
        seen.push_back("message " + device_id + " " + m.debug_text());
        return true;
    }
};

// The reference parser.
class Reference {
public:
    // The header entry for the type supplies the prefix, the header length and the header version
    // that parse and decode branch on.
    Reference(MsgType type, Events& ev) : type_(type), e_(header_entry(type)), ev_(ev) {}

    // The input goes into the buffer in pieces no larger than the room left, and parse runs after
    // each piece, so the buffer never grows past BUFFER_MAX_SIZE.
    void receive_data(const std::string& device_id, std::span<const uint8_t> data) {
        // An empty chunk only logs an error and leaves the buffer and the pending length as they
        // were; run ends with such a chunk on both sides.
        if (data.empty()) return log(Level::Error, "Data should not be empty");
        device_id_ = device_id;
        while (!data.empty()) {
            size_t take = std::min(BUFFER_MAX_SIZE - buf_.size(), data.size());
            // No room means parse could consume nothing from a full buffer: everything is dropped,
            // including a pending frame length and the after-frame state, and up to a full buffer
            // of new data is taken.
            if (take == 0) {
                log(Level::Error, fmt::format("Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, "
                                              "data len: {}",
                                              BUFFER_MAX_SIZE, buf_.size(), data.size()));
                buf_.clear();
                expected_ = pad_ = 0;
                after_frame_ = false;
                take = std::min(BUFFER_MAX_SIZE, data.size());
            }
            buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
            data = data.subspan(take);
            parse();
        }
    }

private:
    // Prefix length.
    size_t p() const { return e_.header_prefix.size(); }
    // Writes straight into the shared record in the same format as Events::write, so these lines
    // compare one to one with the parser's logged lines.
    void log(Level level, std::string text) { ev_.seen.push_back(std::to_string(static_cast<int>(level)) + " " + text); }
    // n is clamped to the buffer size, so dropping more than is held just empties it.
    void drop(size_t n) { buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(std::min(n, buf_.size()))); }

    // Scans every start position and returns the first index where the whole prefix matches, or
    // nothing when no full prefix fits; a buffer shorter than the prefix always gives nothing.
    std::optional<size_t> find() const {
        for (size_t i = 0; i + p() <= buf_.size(); ++i)
            if (std::equal(e_.header_prefix.begin(), e_.header_prefix.end(), buf_.begin() + static_cast<ptrdiff_t>(i)))
                return i;
        return std::nullopt;
    }
    // Keeps only the longest tail of the buffer that starts the prefix.
    void keep_partial_prefix() {
        // Tries the longest tail first, from p()-1 bytes down to 1. For prefix "HQVT\x02\x0C" and
        // a buffer ending in "...xHQ", n=2 matches and only "HQ" is kept.
        for (size_t n = std::min(buf_.size(), p() - 1); n > 0; --n)
            if (std::equal(buf_.end() - static_cast<ptrdiff_t>(n), buf_.end(), e_.header_prefix.begin())) {
                drop(buf_.size() - n);
                return;
            }
        // No tail begins the prefix, so nothing can be part of a later frame.
        buf_.clear();
    }
    // Forgets any pending frame length, then moves to the next full prefix or keeps only a partial
    // prefix tail.
    void resynchronise() {
        expected_ = pad_ = 0;
        if (auto i = find()) drop(*i);
        else keep_partial_prefix();
    }

    // Each pass of the loop either consumes bytes and goes on, or returns after one Trace line
    // saying how much it has and, once a header is read, how much it expects.
    void parse() {
        const size_t H = e_.header_len;
        for (;;) {
            // A header too short to hold the prefix and two length bytes means this type has no
            // frames: the buffer is emptied on every call.
            if (H < p() + 2) {  // no frames of this kind
                buf_.clear();
                return log(Level::Trace, fmt::format("Buffer length: {}", buf_.size()));
            }
            std::optional<size_t> found;
            // After a delivered frame the next pass first searches for a prefix; with none, the
            // remaining bytes wait instead of being dropped, until more data or a full buffer
            // clears them.
            if (after_frame_) {
                after_frame_ = false;
                found = find();
                if (!found) return log(Level::Trace, fmt::format("Buffer length: {}", buf_.size()));
            }
            // A header is only read once more than H bytes are held; exactly H bytes still waits.
            if (buf_.size() <= H) return log(Level::Trace, fmt::format("Buffer length: {}", buf_.size()));
            if (expected_ == 0) {
                auto i = found ? found : find();
                if (!i) {
                    // No prefix anywhere: two warnings, then only a partial prefix tail survives;
                    // that tail is shorter than H, so the next pass returns.
                    log(Level::Warn, "Proto header is mismatch, drop the message, buffer: " + bytes_hex2(buf_));
                    log(Level::Warn, "header_prefix: " + bytes_dec(e_.header_prefix));
                    keep_partial_prefix();
                    continue;
                }
                // Bytes before the prefix are logged in decimal and dropped, so the frame header
                // always starts at index 0 below.
                if (*i > 0) {
                    log(Level::Warn, fmt::format("Found header at index: {}, unexpected_data: {}", *i,
                                                 bytes_dec(std::span<const uint8_t>(buf_.data(), *i))));
                    drop(*i);
                    continue;
                }
                size_t E = 0, P = 0;
                // Version 0: big-endian length in bytes 6 and 7, payload padded to a multiple of
                // four, then a CRC32. With an 8-byte header as hand_frame builds and L=2:
                // P=(4-10%4)%4=2, E=8+2+2+4=16.
                if (e_.header_version == 0) {
                    const size_t L = (static_cast<size_t>(buf_[6]) << 8) | buf_[7];
                    P = (4 - (H + L) % 4) % 4;
                    E = H + L + P + 4;
                } else {
                    // Other versions: little-endian length right after the prefix, then header,
                    // payload and a two-byte CRC16. With an 11-byte header as kit_frame builds and
                    // L=10: E=11+10+2=23.
                    const size_t L = buf_[p()] | (static_cast<size_t>(buf_[p() + 1]) << 8);
                    E = H + L + 2;
                }
                // A frame longer than the buffer can never complete; dropping the prefix first
                // stops the same header from being found again.
                if (E > BUFFER_MAX_SIZE) {
                    log(Level::Error, fmt::format("Frame is too large, expected_length: {}, BUFFER_MAX_SIZE = {}", E,
                                                  BUFFER_MAX_SIZE));
                    drop(p());
                    resynchronise();
                    continue;
                }
                // The length is kept across calls, so a header read once is not read again while
                // the rest of the frame arrives.
                expected_ = E;
                pad_ = P;
            }
            const size_t E = expected_;
            if (E > buf_.size())
                return log(Level::Trace, fmt::format("Expected length: {}, buffer length: {}", E, buf_.size()));
            const std::span<const uint8_t> frame(buf_.data(), E);
            if (e_.header_version == 0) {
                // The received CRC32 is stored big-endian after the padding, and the calculated
                // one covers everything before it, padding included.
                const uint32_t received = (static_cast<uint32_t>(frame[E - 4]) << 24) |
                                          (static_cast<uint32_t>(frame[E - 3]) << 16) |
                                          (static_cast<uint32_t>(frame[E - 2]) << 8) | frame[E - 1];
                const uint32_t calculated = bitwise_crc32_words(frame.first(E - 4));
                if (received != calculated) {
                    log(Level::Error, fmt::format("CRC32 verification failed, expected: {:08X}, calculated: {:08X}",
                                                  received, calculated));
                    bad_frame();
                    continue;
                }
            } else {
                // The received CRC16 is stored little-endian and covers the header and the
                // payload.
                const uint16_t received = static_cast<uint16_t>(frame[E - 2] | (frame[E - 1] << 8));
                const uint16_t calculated = bitwise_crc16(frame.first(E - 2));
                if (received != calculated) {
                    log(Level::Error, fmt::format("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, "
                                                  "expected_length: {}, buffer: {}",
                                                  received, calculated, E, bytes_hex2(frame)));
                    bad_frame();
                    continue;
                }
            }
            // The pending length is cleared before decoding, so a decoding failure resynchronises
            // from scratch.
            log(Level::Trace, "CRC verification passed, buffer: " + bytes_hex2(frame));
            const size_t P = pad_;
            expected_ = pad_ = 0;
            auto m = decode(frame, P);
            // On a decoding failure only the prefix is dropped, not the whole frame, so a prefix
            // inside the frame's bytes can still be found.
            if (!m) {
                log(Level::Error, "Failed to parse message, error: " + m.error().debug_text());
                drop(p());
                resynchronise();
                continue;
            }
            // A good frame is consumed whole before delivery; after_frame_ sends the next pass
            // through the prefix search first.
            drop(E);
            after_frame_ = true;
            ev_.deliver(device_id_, *m);
            // The extra Trace line appears only when another full prefix is already held.
            if (find()) log(Level::Trace, "parsing next message");
        }
    }

    // Every checksum failure logs a second Error line, drops the prefix and resynchronises.
    void bad_frame() {
        log(Level::Error, "CRC verification failed");
        drop(p());
        resynchronise();
    }

    // The payload lies between the header and the trailer: padding plus four CRC bytes for version
    // 0, two CRC bytes otherwise.
    ParseResult<ParsedMessage> decode(std::span<const uint8_t> frame, size_t P) {
        const size_t H = e_.header_len;
        const auto payload = frame.subspan(H, frame.size() - H - (e_.header_version == 0 ? 4 + P : 2));
        // Version 2 frames take the source from H-3 and the destination from H-2, which is bytes 8
        // and 9 of kit_frame's 11-byte header; only a Qab parser decodes them.
        if (e_.header_version == 2) {
            log(Level::Trace, fmt::format("Source module: {}, Destination module: {}, payload: {}", frame[H - 3],
                                          frame[H - 2], bytes_dec(payload)));
            if (type_ != MsgType::Qab) return std::unexpected(MsgParseError{MsgParseError::UnknownProtoType{type_}});
            auto q = decode_qab_payload(frame[H - 3], frame[H - 2], payload);
            if (!q) return std::unexpected(std::move(q.error()));
            return ParsedMessage{std::move(*q), frame[H - 3]};
        }
        // Version 1 headers are always refused.
        if (e_.header_version == 1)
            return std::unexpected(MsgParseError{MsgParseError::UnsupportedHeaderVersion{type_, 1}});
        // All other versions decode as hand frames with the source at H-3 and the destination at
        // H-4, which is bytes 5 and 4 of hand_frame's header; only a Zelto parser decodes them.
        log(Level::Trace, fmt::format("Source module: {}, Destination module: {}, payload: {}, payload_len={}",
                                      frame[H - 3], frame[H - 4], bytes_dec(payload), payload.size()));
        if (type_ != MsgType::Zelto) return std::unexpected(MsgParseError{MsgParseError::UnknownProtoType{type_}});
        auto z = decode_zelto_payload(frame[H - 3], frame[H - 4], payload);
        if (!z) return std::unexpected(std::move(z.error()));
        ParsedMessage msg{std::move(*z), frame[H - 3]};
        std::string json;
        // A JSON rendering with redaction is only logged; if it fails an error is logged and the
        // message is still returned.
        if (auto r = msg.serialize(json, /*redact=*/true); !r) {
            log(Level::Error, "Decoded message cannot be rendered as JSON, error: " +
                                  MsgParseError{MsgParseError::JsonError{r.error().message}}.debug_text());
        } else {
            log(Level::Debug, "Decoded message: " + json);
        }
        return msg;
    }

    MsgType type_;
    HeaderEntry e_;
    Events& ev_;
    // The id from the latest receive_data call; a frame finished in a later call is delivered
    // under that call's id.
    std::string device_id_;
    // Consumed bytes are erased at once, so a frame always starts at index 0.
    Bytes buf_;
    // Total length and padding read from the front header; 0 means no header is pending.
    size_t expected_ = 0, pad_ = 0;
    bool after_frame_ = false;
};

// ---- seeded captures ---------------------------------------------------------------------------

void varint(Bytes& out, uint64_t v) {
    // Base-128 varint with the low seven bits first and a continuation bit. Example: 300 gives
    // 0xAC 0x02.
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
}
void field_bytes(Bytes& out, uint32_t number, const Bytes& b) {
    // The key is the field number shifted left by three with wire type 2, length-delimited; field
    // 10 gives 0x52.
    varint(out, (number << 3) | 2);
    varint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

// All randomness comes from one seeded generator, so each seed gives the same capture and the same
// chunk sizes on every run.
struct Gen {
    std::mt19937 rng;
    explicit Gen(uint32_t seed) : rng(seed) {}
    // Uniform in [0, n-1]; n must be at least 1.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    Bytes random(size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(below(256));
        return b;
    }
    // A kit payload: sensor samples of the four kinds, a reply, or bytes that do not decode.
    Bytes kit_payload(uint32_t id) {
        Bytes m;
        // Field 1, varint: the message id.
        varint(m, 1 << 3);
        varint(m, id);
        Bytes inner;
        // Six cases with equal chance; only the last one fails to decode.
        switch (below(6)) {
            case 0:  // imu_data: seq_num, acc and gyro raw data, euler angles
                varint(inner, 1 << 3), varint(inner, id);
                field_bytes(inner, 4, random(60));
                field_bytes(inner, 6, random(60));
                field_bytes(inner, 7, random(12));
                field_bytes(m, 10, inner);
                break;
            case 1:  // mag_data
                varint(inner, 1 << 3), varint(inner, id);
                field_bytes(inner, 4, random(18));
                field_bytes(m, 12, inner);
                break;
            case 2:  // afe_data: eight channels
                varint(inner, 1 << 3), varint(inner, id);
                for (int c = 0; c < 8; ++c) field_bytes(inner, 4, random(30));
                field_bytes(m, 20, inner);
                break;
            case 3:  // flex_data: five channels
                varint(inner, 2 << 3), varint(inner, id);
                for (int c = 0; c < 5; ++c) field_bytes(inner, 4, random(8));
                field_bytes(m, 22, inner);
                break;
            case 4:  // device_event: a reply for the application
                varint(m, 3 << 3), varint(m, 1 + below(8));
                break;
            default:  // a length running past the end: a decoding error
                // Key 0x12 is field 2, length-delimited, and announces 127 bytes that never
                // follow.
                m.push_back(0x12);
                m.push_back(0x7F);
                break;
        }
        return m;
    }
    Bytes kit_frame(uint8_t source, uint8_t destination, const Bytes& payload) {
        // Six-byte prefix, little-endian length, source, destination and a zero byte, then the
        // payload and a little-endian CRC16, which matches the version 2 layout parse reads.
        Bytes f{'H', 'Q', 'V', 'T', 0x02, 0x0C};
        f.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
        f.push_back(static_cast<uint8_t>(payload.size() >> 8));
        f.insert(f.end(), {source, destination, 0x00});
        f.insert(f.end(), payload.begin(), payload.end());
        const uint16_t crc = bitwise_crc16(f);
        f.push_back(static_cast<uint8_t>(crc & 0xFF));
        f.push_back(static_cast<uint8_t>(crc >> 8));
        return f;
    }
    Bytes hand_frame(uint8_t source, uint8_t destination, const Bytes& payload) {
        // Four-byte prefix, destination, source and a big-endian length; zero padding to a
        // multiple of four comes before the big-endian CRC32.
        Bytes f{'M', 'x', 'D', 'k', destination, source, static_cast<uint8_t>(payload.size() >> 8),
                static_cast<uint8_t>(payload.size() & 0xFF)};
        f.insert(f.end(), payload.begin(), payload.end());
        while (f.size() % 4) f.push_back(0);
        const uint32_t crc = bitwise_crc32_words(f);
        for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(crc >> s));
        return f;
    }

    // Mostly valid frames from the sensor and the dongle, with every other route (source and
    // destination 0 to 4), flipped bytes, junk, cut-off prefixes, a false length, and with
    // `flood` a frame followed by more junk than the buffer holds now and then.
    Bytes capture(MsgType type, size_t size, bool flood = false) {
        const bool kit = type == MsgType::Qab;
        Bytes out;
        const Bytes prefix = header_entry(type).header_prefix;
        for (uint32_t id = 1; out.size() < size; ++id) {
            // A hand payload is field 7 as a varint holding the low seven bits of the id, so it is
            // always two bytes.
            Bytes payload = kit ? kit_payload(id) : Bytes{0x38, static_cast<uint8_t>(id & 0x7F)};
            uint8_t src = kit ? 3 : 1, dst = kit ? 1 : 3;
            // Picks 0 to 5 alter the frame or what comes around it; the other 34 of 40 give a
            // plain valid frame.
            const size_t pick = below(40);
            if (pick == 0) src = static_cast<uint8_t>(below(5)), dst = static_cast<uint8_t>(below(5));
            if (pick == 1 && kit) src = 2;
            Bytes f = kit ? kit_frame(src, dst, payload) : hand_frame(src, dst, payload);
            if (pick == 2) {  // a flipped byte: of the payload or checksum, or the low length byte
                const size_t H = header_entry(type).header_len;
                // A quarter of the flips hit the low length byte (right after the kit prefix, or
                // byte 7 of a hand header); the rest hit the payload, padding or checksum.
                const size_t at = below(4) == 0 ? (kit ? prefix.size() : 7) : H + below(f.size() - H);
                f[at] ^= static_cast<uint8_t>(1 + below(255));
            }
            if (pick == 3) {  // junk before the frame, a cut-off prefix among it
                Bytes j = random(1 + below(40));
                j.insert(j.end(), prefix.begin(), prefix.begin() + 1 + static_cast<ptrdiff_t>(below(prefix.size() - 1)));
                out.insert(out.end(), j.begin(), j.end());
            }
            if (pick == 4 && below(5) == 0) {  // a header announcing a long frame that never comes
                Bytes fake = prefix;
                Bytes rest = random(8);
                // This byte is the high length byte in both layouts; below 12 keeps the announced
                // length under 12*256 = 3072 bytes, so the 4000-byte tail outlasts it.
                rest[kit ? 1 : 2] = static_cast<uint8_t>(below(12));  // under 3 KB: the stream goes on
                fake.insert(fake.end(), rest.begin(), rest.end());
                out.insert(out.end(), fake.begin(), fake.end());
            }
            out.insert(out.end(), f.begin(), f.end());
            if (flood && pick == 5) {  // more junk after a frame than the buffer holds
                // The junk is longer than the buffer and holds no byte equal to the prefix's first
                // byte, so it fills the buffer and forces the out-of-space clear.
                Bytes j = random(BUFFER_MAX_SIZE + 5000);
                for (auto& b : j)
                    if (b == prefix[0]) b = static_cast<uint8_t>(b + 1);
                out.insert(out.end(), j.begin(), j.end());
            }
        }
        // Valid frames past the longest length a false header or a flipped length byte can
        // announce, so that none is left waiting.
        for (uint32_t id = 1; out.size() < size + 4000; ++id) {
            // Unchanged frames with the default route only.
            Bytes f = kit ? kit_frame(3, 1, kit_payload(id)) : hand_frame(1, 3, Bytes{0x38, static_cast<uint8_t>(id & 0x7F)});
            out.insert(out.end(), f.begin(), f.end());
        }
        return out;
    }
};

struct Runs {
    std::vector<std::string> parser, reference;
};

// Feeds `capture` to a parser and to the reference in the same chunks (the device id changes now
// and then), recording both.
Runs run(MsgType type, const Bytes& capture, const std::vector<size_t>& sizes) {
    // The parser writes log lines and deliveries into ours; the reference writes its log lines and
    // deliveries into theirs.
    Events ours, theirs;
    Runs out;
    {
        auto parser = MsgParser::create("dev", type, &ours);
        auto* prev = wv::log::replace_sink_for_testing(&ours);
        const Level prev_level = wv::log::max_level();
        // Trace level, so every Trace line the parser writes reaches the sink.
        wv::log::set_max_level(Level::Trace);
        Reference ref(type, theirs);
        size_t at = 0, k = 0;
        while (at < capture.size()) {
            // Chunk sizes are reused in turn; the last chunk is cut to what is left.
            const size_t n = std::min(sizes[k % sizes.size()], capture.size() - at);
            // The device id moves among dev0, dev1 and dev2 every seven chunks, so a frame split
            // across chunks may be delivered under the later id.
            const std::string id = "dev" + std::to_string((k / 7) % 3);
            const std::span<const uint8_t> chunk(capture.data() + at, n);
            // The log sink is switched before each call, so log records written during a call go
            // to that side's record.
            wv::log::replace_sink_for_testing(&ours);
            parser.receive_data(id, chunk);
            wv::log::replace_sink_for_testing(&theirs);
            ref.receive_data(id, chunk);
            at += n;
            ++k;
        }
        wv::log::replace_sink_for_testing(&ours);
        parser.receive_data("dev", {});  // an empty chunk is logged alike
        wv::log::replace_sink_for_testing(&theirs);
        ref.receive_data("dev", {});
        // The previous sink and level are restored before the records are taken out.
        wv::log::replace_sink_for_testing(prev);
        wv::log::set_max_level(prev_level);
    }
    out.parser = std::move(ours.seen);
    out.reference = std::move(theirs.seen);
    return out;
}

void expect_same(const Runs& r, const std::string& what) {
    // At least 100 reference events, so a run that records almost nothing cannot pass.
    ASSERT_GT(r.reference.size(), 100u) << what;
    const size_t n = std::min(r.parser.size(), r.reference.size());
    // Compares in order before the size check, so the first differing event is reported with its
    // index.
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(r.parser[i], r.reference[i]) << what << ": event " << i << " of " << r.reference.size();
    ASSERT_EQ(r.parser.size(), r.reference.size()) << what;
}

TEST(MsgParserReference, SameEventsAsThePlainParserInEveryChunking) {
    for (MsgType type : {MsgType::Qab, MsgType::Zelto}) {
        for (uint32_t seed : {1u, 2u}) {
            // The type's value is mixed into the seed, so each type gets its own capture for the
            // same seed.
            Gen g(seed * 7 + static_cast<uint32_t>(type));
            const Bytes capture = g.capture(type, type == MsgType::Qab ? 30000 : 10000);
            std::vector<size_t> small, mid;
            // 64 sizes each, reused in turn by run.
            for (int i = 0; i < 64; ++i) small.push_back(1 + g.below(16)), mid.push_back(1 + g.below(700));
            const std::pair<const char*, std::vector<size_t>> chunkings[] = {
                {"1 to 16 bytes", small}, {"1 to 700 bytes", mid}, {"1 KB", {1024}},
                {"4 KB", {4096}},         {"64 KB", {65536}},      {"one call", {capture.size()}},
            };
            for (const auto& [name, sizes] : chunkings)
                expect_same(run(type, capture, sizes), fmt::format("{} seed {} in chunks of {}", type, seed, name));
        }
    }
}

TEST(MsgParserReference, SameEventsWhenJunkAfterAFrameFillsTheBuffer) {
    // Bytes without a prefix after a frame wait for more; once they fill the buffer it is emptied.
    Gen g(5);
    // Flooding makes junk after a frame fill the buffer now and then.
    const Bytes capture = g.capture(MsgType::Qab, 200000, /*flood=*/true);
    std::vector<size_t> mid;
    for (int i = 0; i < 64; ++i) mid.push_back(1 + g.below(3000));
    const std::pair<const char*, std::vector<size_t>> chunkings[] = {
        {"1 to 3000 bytes", mid}, {"4 KB", {4096}}, {"64 KB", {65536}}, {"one call", {capture.size()}}};
    for (const auto& [name, sizes] : chunkings) expect_same(run(MsgType::Qab, capture, sizes), name);
}

TEST(MsgParserReference, SameEventsWhenTheControlBoxAnswers) {
    // The sensor's and the application's frames decode as control-box messages then.
    Gen g(99);
    const Bytes capture = g.capture(MsgType::Qab, 60000);
    // A process-wide flag set only around this run and cleared afterwards.
    QAB_USE_CTRL_BOX().store(true);
    const Runs r = run(MsgType::Qab, capture, {4096});
    QAB_USE_CTRL_BOX().store(false);
    expect_same(r, "control box, 4 KB chunks");
}

}  // namespace

}  // namespace test_msg_parser_reference
