// The checks of a Modbus RTU reply against its request: any frame is data of the right size, an
// exception, or refused. Input: slave id, function selector, address (2 bytes), count, then the
// reply frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/rtu_client.hpp"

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
    auto reply = wv::modbus::check_reply(slave, req, std::span<const uint8_t>(data + 5, size - 5));
    using Kind = wv::modbus::RtuReply::Kind;
    if (reply.kind == Kind::Data && req.is_read() && reply.registers.size() != req.count) __builtin_trap();
    if (reply.kind == Kind::Data && !req.is_read() && !reply.registers.empty()) __builtin_trap();
    return 0;
}
