// The checks of a Modbus reply against its request, in both links' dialects: any frame is data of
// the right size, an exception, or refused. Input: slave id, function selector (bit 2: the CAN FD
// dialect), address (2 bytes), count, then the reply frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/canfd_link.hpp"
#include "modbus/reply_check.hpp"
#include "modbus/serial_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using wv::modbus::Request;
    if (size < 5) return 0;
    const uint8_t slave = data[0];
    const uint16_t address = static_cast<uint16_t>(data[2] << 8 | data[3]);
    const uint16_t count = static_cast<uint16_t>(1 + data[4] % 125);
    Request req;
    switch (data[1] % 4) {
        case 0: req = Request::read_holding(address, count); break;
        case 1: req = Request::read_input(address, count); break;
        case 2: req = Request::write_single(address, count); break;
        default: req = Request::write_multiple(address, std::vector<uint16_t>(count % 123 + 1, 7)); break;
    }
    const bool canfd = (data[1] & 4) != 0;
    const auto& dialect = canfd ? wv::modbus::canfd_dialect() : wv::modbus::serial_dialect();
    auto reply = wv::modbus::check_reply(dialect, slave, req, std::span<const uint8_t>(data + 5, size - 5));
    using Kind = wv::modbus::Reply::Kind;
    // The serial link takes exactly the registers asked for; CAN FD as many as the reply carries.
    if (reply.kind == Kind::Data && req.is_read() && !canfd && reply.registers.size() != req.count) __builtin_trap();
    if (reply.kind == Kind::Data && req.is_read() && 2 * reply.registers.size() + 5 > size - 5) __builtin_trap();
    if (reply.kind == Kind::Data && !req.is_read() && !reply.registers.empty()) __builtin_trap();
    if (reply.kind == Kind::Exception && canfd) __builtin_trap();
    return 0;
}
