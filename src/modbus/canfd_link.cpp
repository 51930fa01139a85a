#include "modbus/canfd_link.hpp"

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "utils/crc.hpp"
#include "utils/log.hpp"

namespace wv::modbus {

size_t canfd_frame_length(size_t n) {
    if (n == 0 || n > 64) return 0;
    if (n <= 8) return n;
    for (size_t len : {12u, 16u, 20u, 24u, 32u, 48u, 64u})
        if (n <= len) return len;
    return 0;
}

std::vector<uint8_t> encode_modbus_request_canfd(const Request& req, uint8_t slave_id) {
    return encode_request(slave_id, req);
}

namespace {
struct FrameHeader {
    uint32_t can_id;
    size_t dlc;
};

// The identifier (slave, master 1, length) and padded length of a frame carrying `n` bytes.
Result<FrameHeader> frame_header(uint8_t slave_id, size_t n) {
    if (n > CANFD_MAX_PAYLOAD) return op_error("Data length exceeds 64 bytes");
    const size_t dlc = canfd_frame_length(n);
    if (dlc == 0) return op_error(fmt::format("Invalid can_dlc length, expected 0~64 bytes, got {}", n));
    return FrameHeader{(static_cast<uint32_t>(slave_id) << 16) | 0x100u | static_cast<uint32_t>(n), dlc};
}

// A reply whose checksum does not match. The checksum of a frame that carries a secret value
// gives the value away: neither is shown then.
std::unexpected<Error> crc_failed(uint16_t received, uint16_t calculated, bool secret) {
    if (secret) return op_error(fmt::format("crc check failed, expected: {0}, calculated: {0}", utils::kRedacted));
    return op_error(fmt::format("crc check failed, expected: {}, calculated: {}", received, calculated));
}
}  // namespace

Result<std::vector<uint8_t>> canfd_transact(CanFdHooks* hooks, bool canfd_driver, uint8_t slave_id,
                                            std::span<const uint8_t> payload, const CanFdExchange& how) {
    const size_t n = payload.size();
    auto header = frame_header(slave_id, n);
    if (!header) return std::unexpected(header.error());
    const auto [can_id, dlc] = *header;
    WV_DEBUG(kCanFdTarget, "canfd send, can_id: {}, data: {}, len: {}, dlc: {}", can_id,
             how.redact ? (how.request ? request_byte_list(payload, *how.request) : std::string(utils::kRedacted))
                        : byte_list(payload),
             n, dlc);
    std::vector<uint8_t> frame(payload.begin(), payload.end());
    frame.resize(dlc, 0);
    if (!canfd_driver) return op_error("Driver not initialized");
    const uint8_t function = how.mode == CanFdMode::Raw ? 0 : payload[1];

    if (!hooks) return op_error("CAN FD write callback not set");
    if (auto st = hooks->transmit(slave_id, can_id, frame); !st) return std::unexpected(st.error());
    auto rx = hooks->receive(slave_id);
    if (!rx) return std::unexpected(rx.error());
    auto& [reply_id, reply] = *rx;
    if (reply_id == 0 || reply.empty()) return op_error(kNoResponse, Error::Code::NoResponse);
    if (((reply_id >> 8) & 0xFF) != 1) return op_error("Invalid master ID");
    if (((reply_id >> 16) & 0xFF) != slave_id) return op_error("Invalid slave ID");
    if (how.mode == CanFdMode::Raw) return std::move(reply);

    if (reply.size() < 5)
        return op_error(fmt::format("Invalid data length, expected at least 5 bytes, got {}", reply.size()));
    if (reply[0] != slave_id) return op_error("Invalid device ID");
    if (reply[1] != function) {
        // A write to 900/1009 may be answered by Acknowledge: the device took the command.
        const Request* rq = how.request;
        if (how.mode == CanFdMode::Write && rq && reply[1] == (function | 0x80) && is_no_retry_register(rq->address) &&
            reply[2] == kExceptionAcknowledge)
            return std::vector<uint8_t>{};
        return op_error("Invalid function code");
    }
    if (how.mode == CanFdMode::Write) {
        // Echo: slave, code, address (2), value or count (2), checksum of those six bytes.
        const Request* rq = how.request;
        if (reply.size() < 8)
            return op_error(fmt::format("Invalid data length, expected at least 8 bytes, got {}", reply.size()));
        const uint16_t calculated = utils::crc16_modbus(std::span<const uint8_t>(reply.data(), 6));
        // Read replies carry their checksum high byte first, echoes are seen low byte first:
        // either order is taken.
        const uint16_t low_first = static_cast<uint16_t>(reply[6] | (reply[7] << 8));
        const uint16_t high_first = static_cast<uint16_t>((reply[6] << 8) | reply[7]);
        if (low_first != calculated && high_first != calculated) return crc_failed(low_first, calculated, how.redact);
        const uint16_t addr = static_cast<uint16_t>((reply[2] << 8) | reply[3]);
        const uint16_t word = static_cast<uint16_t>((reply[4] << 8) | reply[5]);
        if (rq && (addr != rq->address || word != rq->echo_word())) {
            if (how.redact) return op_error(fmt::format("Invalid write echo for address {}", rq->address));
            return op_error(fmt::format("Invalid write echo, expected address {} and {}, got address {} and {}",
                                        rq->address, rq->echo_word(), addr, word));
        }
        return std::vector<uint8_t>{};
    }
    const size_t count = reply[2];
    if (count % 2 != 0) return op_error(fmt::format("Invalid byte count, expected even number, got {}", count));
    if (reply.size() < 5 + count)
        return op_error(fmt::format("Invalid data length, byte count {} needs {} bytes, got {}", count, 5 + count,
                                    reply.size()));
    const uint16_t received = static_cast<uint16_t>(reply[3 + count] * 256 + reply[4 + count]);
    const uint16_t calculated = utils::crc16_modbus(std::span<const uint8_t>(reply.data(), 3 + count));
    if (received != calculated) return crc_failed(received, calculated, how.redact);
    return std::vector<uint8_t>(reply.begin() + 3, reply.begin() + 3 + static_cast<std::ptrdiff_t>(count));
}

Status canfd_transmit_raw(CanFdHooks* hooks, bool canfd_driver, uint8_t slave_id, std::span<const uint8_t> payload,
                          size_t secret_from) {
    const size_t n = payload.size();
    auto header = frame_header(slave_id, n);
    if (!header) return std::unexpected(header.error());
    const auto [can_id, dlc] = *header;
    WV_DEBUG(kCanFdTarget, "canfd send, can_id: {}, data: {}, len: {}, dlc: {}", can_id,
             utils::list_text(payload, [secret_from](size_t i) { return i >= secret_from; }), n, dlc);
    std::vector<uint8_t> frame(payload.begin(), payload.end());
    frame.resize(dlc, 0);
    if (!canfd_driver) return op_error("Driver not initialized");
    if (!hooks) return op_error("CAN FD write callback not set");
    return hooks->transmit(slave_id, can_id, frame);
}

Result<std::optional<std::pair<uint32_t, std::vector<uint8_t>>>> canfd_receive_raw(CanFdHooks* hooks, uint8_t slave_id) {
    if (!hooks) return op_error("CAN FD write callback not set");
    auto rx = hooks->receive(slave_id);
    if (!rx) return std::unexpected(rx.error());
    if (rx->first == 0 || rx->second.empty()) return std::nullopt;
    return std::optional(std::move(*rx));
}

static RtuReply canfd_exchange_now(CanFdHooks* hooks, uint8_t slave, const Request& req) {
    auto payload = encode_modbus_request_canfd(req, slave);
    CanFdExchange how{req.is_read() ? CanFdMode::Read : CanFdMode::Write, &req, touches_secret(req)};
    auto data = canfd_transact(hooks, true, slave, payload, how);
    RtuReply out;
    if (!data) {
        out.kind = RtuReply::Kind::Transport;
        out.error = RtuError{RtuError::Kind::Io, data.error().message, data.error().code};
        return out;
    }
    out.kind = RtuReply::Kind::Data;
    if (req.is_read())
        for (size_t i = 0; i + 1 < data->size(); i += 2)
            out.registers.push_back(static_cast<uint16_t>(((*data)[i] << 8) | (*data)[i + 1]));
    return out;
}

asio::awaitable<RtuReply> CanFdLink::exchange(uint8_t slave, Request req, std::chrono::microseconds) {
    if (closed()) {
        RtuReply out;
        out.error = RtuError{RtuError::Kind::NotConnected, closed_text(kCanFdPort, kCanFdOpener), Error::Code::Closed};
        co_return out;
    }
    auto run = [hooks = hooks_, slave, req]() { return canfd_exchange_now(hooks, slave, req); };
    auto op = wv::runtime::run_blocking(std::move(run));
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<void> CanFdLink::discard_until_quiet(std::chrono::steady_clock::time_point,
                                                     std::chrono::microseconds) {
    co_return;
}

}  // namespace wv::modbus
