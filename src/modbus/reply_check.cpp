/*
 * Checks a reply frame against the request it answers, under a Dialect that decides where the
 * checksum sits, whether exception replies count as answers, how strictly lengths must match, and
 * the texts of each refusal. check_reply runs the checks in a fixed order: minimum size, a
 * frame-end checksum, slave, function or exception, then either the register payload of a read or
 * the echo of a write. Each failure goes through refused(), which builds a Failed Reply whose
 * ReplyError carries Error::Code::Decode. kind_name only feeds ReplyError::debug().
 */
#include "modbus/reply_check.hpp"

#include <fmt/format.h>

#include "utils/crc.hpp"
#include "utils/redact.hpp"

namespace wv::modbus {
namespace {
const char* kind_name(ReplyError::Kind k) {
    switch (k) {
        case ReplyError::Kind::NotConnected: return "NotConnected";
        case ReplyError::Kind::Io: return "Io";
        case ReplyError::Kind::InvalidCrc: return "InvalidCrc";
        case ReplyError::Kind::InvalidSlave: return "InvalidSlave";
        case ReplyError::Kind::InvalidFunction: return "InvalidFunction";
        case ReplyError::Kind::InvalidLength: return "InvalidLength";
        case ReplyError::Kind::InvalidEcho: return "InvalidEcho";
    }
    // Reached only for a value outside the listed kinds, which is then shown as Io.
    return "Io";
}

// The refusals are the rare path: kept apart from the checks that pass.
template <class... Args>
[[gnu::cold, gnu::noinline]] Reply refused(ReplyError::Kind k, const char* text, const Args&... args) {
    Reply r;
    r.kind = Reply::Kind::Failed;
    // The dialect's texts are runtime strings, so they are formatted through fmt::runtime, and the
    // arguments must match each text's placeholders.
    r.error = ReplyError{k, fmt::format(fmt::runtime(text), args...), Error::Code::Decode};
    return r;
}

// Reads two bytes high byte first: 0x12 at `at` and 0x34 after it give 0x1234.
uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
}  // namespace

std::string ReplyError::debug() const { return fmt::format("{}(\"{}\")", kind_name(kind), message); }

Reply check_reply(const Dialect& d, uint8_t slave, const Request& req, std::span<const uint8_t> f) {
    using K = ReplyError::Kind;
    // The checksum of a frame that carries a secret value gives the value away: neither is shown.
    const bool secret = touches_secret(req);
    auto crc_failed = [&](uint16_t received, uint16_t calculated) {
        auto shown = [&](uint16_t v) {
            return secret ? std::string(utils::kRedacted) : fmt::format(fmt::runtime(d.crc_value), v);
        };
        return refused(K::InvalidCrc, d.crc_mismatch, shown(received), shown(calculated));
    };
    // Five bytes is the shortest frame: slave, code, one byte, and two checksum bytes. This check
    // also makes f[2] safe to read below.
    if (f.size() < 5) return refused(K::InvalidLength, d.short_frame, f.size());
    if (d.checksum == Dialect::Checksum::FrameEnd) {
        // A frame-end checksum is read low byte first: trailing bytes 0x34, 0x12 give 0x1234.
        const uint16_t received = static_cast<uint16_t>(f[f.size() - 2] | (f[f.size() - 1] << 8));
        const uint16_t calculated = utils::crc16_modbus(f.first(f.size() - 2));
        if (received != calculated) return crc_failed(received, calculated);
    }
    if (f[0] != slave) return refused(K::InvalidSlave, d.wrong_slave, f[0], slave);
    // An exception reply sets the high bit of the request's code, so a request with code 0x03 is
    // answered by 0x83.
    if (f[1] == (req.code() | 0x80)) {
        Reply r = d.exceptions_answer ? Reply{Reply::Kind::Exception, {}, 0, {}}
                                      : refused(K::InvalidFunction, d.wrong_function, f[1], req.code());
        // The exception byte is kept even when the dialect turns the exception into a refusal.
        r.exception_code = f[2];
        return r;
    }
    if (f[1] != req.code()) return refused(K::InvalidFunction, d.wrong_function, f[1], req.code());
    const bool after_data = d.checksum == Dialect::Checksum::AfterData;

    Reply r;
    r.kind = Reply::Kind::Data;
    if (req.is_read()) {
        const size_t n = f[2];
        if (d.odd_count != nullptr && n % 2 != 0) return refused(K::InvalidLength, d.odd_count, n);
        // For example, a read of 2 registers expects n = 4 data bytes and a frame of 9 bytes: 3
        // header bytes, 4 data bytes and 2 checksum bytes.
        const size_t expected = 2u * req.count, needed = 5 + n;
        if (d.exact_length ? (n != expected || f.size() != needed) : f.size() < needed)
            return refused(K::InvalidLength, d.count_mismatch, n, expected, needed, f.size());
        if (after_data) {
            const uint16_t received = be16(f, 3 + n);
            const uint16_t calculated = utils::crc16_modbus(f.first(3 + n));
            if (received != calculated) return crc_failed(received, calculated);
        }
        r.registers.reserve(n / 2);
        // With an odd n that the dialect lets through, the last lone byte is dropped.
        for (size_t i = 0; i + 1 < n; i += 2) r.registers.push_back(be16(f, 3 + i));
        return r;
    }
    // A write's echo: slave, code, address, value or count, checksum.
    if (d.exact_length ? f.size() != 8 : f.size() < 8) return refused(K::InvalidLength, d.echo_length, f.size());
    if (after_data) {
        // Read replies carry their checksum high byte first, echoes are seen low byte first:
        // either order is taken.
        const uint16_t calculated = utils::crc16_modbus(f.first(6));
        const uint16_t low_first = static_cast<uint16_t>(f[6] | (f[7] << 8));
        if (low_first != calculated && be16(f, 6) != calculated) return crc_failed(low_first, calculated);
    }
    const uint16_t addr = be16(f, 2), word = be16(f, 4);
    // The echo must repeat the request's address and its echo word; with a secret, neither value
    // is shown.
    if (addr != req.address || word != req.echo_word()) {
        if (secret) return refused(K::InvalidEcho, d.echo_mismatch_secret, req.address);
        return refused(K::InvalidEcho, d.echo_mismatch, req.address, req.echo_word(), addr, word);
    }
    return r;
}

}  // namespace wv::modbus
