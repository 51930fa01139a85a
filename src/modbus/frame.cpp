/*
 * Builds the RTU request bytes for a Request, picks out the no-retry and secret registers, and
 * renders requests, exception codes and frames as text. encode_request lays out slave, code,
 * address, then the function's fields and the CRC. The text functions ask is_secret_register for
 * each register a write covers, so values written to 902, 903 or 910..919 are shown redacted.
 * request_byte_list also hides the checksum.
 */
#include "modbus/frame.hpp"

#include <fmt/format.h>

#include "utils/crc.hpp"

namespace wv::modbus {

std::vector<uint8_t> encode_request(uint8_t slave, const Request& req) {
    std::vector<uint8_t> out;
    // The largest frame is code 16: slave, code, address, count, byte count and CRC make 9 bytes,
    // plus two per value. Reads and code 6 are 8 bytes.
    out.reserve(9 + 2 * req.values.size());
    auto put16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v & 0xFF));
    };
    out.push_back(slave);
    out.push_back(req.code());
    put16(req.address);
    switch (req.function) {
        case Function::ReadHolding:
        case Function::ReadInput: put16(req.count); break;
        case Function::WriteSingle: put16(req.value); break;
        case Function::WriteMultiple:
            put16(static_cast<uint16_t>(req.values.size()));
            // Byte count is two per value: 3 values give count 3, byte count 6.
            out.push_back(static_cast<uint8_t>(2 * req.values.size()));
            for (uint16_t v : req.values) put16(v);
            break;
    }
    // CRC covers every byte before it and goes out low byte first: 0x1234 is sent as 0x34, 0x12.
    uint16_t crc = utils::crc16_modbus(out);
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    return out;
}

bool is_no_retry_register(uint16_t address) { return address == 900 || address == 1009; }
// Both bounds of 910..919 are included.
bool is_secret_register(uint16_t address) {
    return address == 902 || address == 903 || (address >= 910 && address <= 919);
}

bool touches_secret(const Request& req) {
    if (req.function == Function::WriteSingle) return is_secret_register(req.address);
    // Code 16 checks each register its values cover: address 909 with 3 values covers 909..911,
    // and 910 makes it secret. Registers past 0xFFFF are skipped, not wrapped.
    if (req.function == Function::WriteMultiple)
        for (size_t i = 0; i < req.values.size(); ++i)
            if (req.address + i <= 0xFFFF && is_secret_register(static_cast<uint16_t>(req.address + i))) return true;
    return false;
}

std::string operation_text(uint8_t slave, const Request& req) {
    switch (req.function) {
        case Function::ReadHolding:
            return fmt::format("slave[{}] read_holding_registers(address: {}, count: {})", slave, req.address,
                               req.count);
        case Function::ReadInput:
            return fmt::format("slave[{}] read_input_registers(address: {}, count: {})", slave, req.address,
                               req.count);
        case Function::WriteSingle:
            return fmt::format("slave[{}] write_single_register(address: {}, value: {})", slave, req.address,
                               utils::shown(req.value, is_secret_register(req.address)));
        case Function::WriteMultiple: {
            // Computed in 32 bits, so address 65535 with 2 values does not wrap to register 0.
            auto secret = [&](size_t i) {
                auto reg = static_cast<uint32_t>(req.address) + i;
                return reg <= 0xFFFF && is_secret_register(static_cast<uint16_t>(reg));
            };
            return fmt::format("slave[{}] write_multiple_registers(address: {}, data: {})", slave, req.address,
                               utils::list_text(std::span<const uint16_t>(req.values), secret));
        }
    }
    // Reached only for a function value outside the four cases; the text is then empty.
    return {};
}

std::string exception_name(uint8_t code) {
    switch (code) {
        case 1: return "IllegalFunction";
        case 2: return "IllegalDataAddress";
        case 3: return "IllegalDataValue";
        case 4: return "ServerDeviceFailure";
        case 5: return "Acknowledge";
        case 6: return "ServerDeviceBusy";
        case 8: return "MemoryParityError";
        case 10: return "GatewayPathUnavailable";
        case 11: return "GatewayTargetDevice";
        // Codes without a name, 7 and 9 among them, show as Custom(n).
        default: return fmt::format("Custom({})", code);
    }
}

std::string exception_description(uint8_t code) {
    switch (code) {
        case 1: return "Illegal function";
        case 2: return "Illegal data address";
        case 3: return "Illegal data value";
        case 4: return "Server device failure";
        case 5: return "Acknowledge";
        case 6: return "Server device busy";
        case 8: return "Memory parity error";
        case 10: return "Gateway path unavailable";
        case 11: return "Gateway target device failed to respond";
        default: return "Custom";
    }
}

std::string byte_list(std::span<const uint8_t> bytes) {
    return utils::list_text(bytes, [](size_t) { return false; });
}

std::string request_byte_list(std::span<const uint8_t> frame, const Request& req) {
    if (!touches_secret(req)) return byte_list(frame);
    // Value bytes: 4..5 of code 6; from 7 on, two a register, of code 16.
    auto secret = [&](size_t i) {
        // The last two bytes: in an 8-byte code 6 frame, indexes 6 and 7.
        if (i + 2 >= frame.size()) return true;  // the checksum
        if (req.function == Function::WriteSingle) return i == 4 || i == 5;
        if (req.function != Function::WriteMultiple || i < 7) return false;
        // Bytes 7 and 8 hold the first register's value, 9 and 10 the next: with address 909,
        // bytes 9 and 10 belong to 910 and are hidden.
        const uint32_t reg = req.address + static_cast<uint32_t>((i - 7) / 2);
        return reg <= 0xFFFF && is_secret_register(static_cast<uint16_t>(reg));
    };
    return utils::list_text(frame, secret);
}

}  // namespace wv::modbus
