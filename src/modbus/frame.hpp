#pragma once
// Modbus request building and reply layout, shared by the serial road (RTU) and the CAN FD road:
// both carry the same request bytes; only how they move differs.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/redact.hpp"

namespace wv::modbus {

enum class Function : uint8_t { ReadHolding = 3, ReadInput = 4, WriteSingle = 6, WriteMultiple = 16 };

struct Request {
    Function function = Function::ReadHolding;
    uint16_t address = 0;
    uint16_t count = 0;            // reads: registers asked for; code 16: values.size()
    uint16_t value = 0;            // code 6
    std::vector<uint16_t> values;  // code 16

    static Request read_holding(uint16_t address, uint16_t count) {
        return {Function::ReadHolding, address, count, 0, {}};
    }
    static Request read_input(uint16_t address, uint16_t count) {
        return {Function::ReadInput, address, count, 0, {}};
    }
    static Request write_single(uint16_t address, uint16_t value) {
        return {Function::WriteSingle, address, 1, value, {}};
    }
    static Request write_multiple(uint16_t address, std::vector<uint16_t> values) {
        auto n = static_cast<uint16_t>(values.size());
        return {Function::WriteMultiple, address, n, 0, std::move(values)};
    }

    uint8_t code() const { return static_cast<uint8_t>(function); }
    bool is_read() const { return function == Function::ReadHolding || function == Function::ReadInput; }
    // The word a write reply echoes after the address: the value (code 6) or the count (code 16).
    uint16_t echo_word() const { return function == Function::WriteSingle ? value : count; }
    // Length of a normal RTU reply (slave, code, payload, CRC).
    size_t reply_length() const { return is_read() ? 5u + 2u * count : 8u; }
};

// slave id, code, fields big-endian, CRC-16/MODBUS low byte first.
std::vector<uint8_t> encode_request(uint8_t slave, const Request& req);

// Registers 900 and 1009: entering update mode and restarting. The device may restart without
// replying, so their writes go out once.
bool is_no_retry_register(uint16_t address);
// Registers whose written values the device checks never show them in any text: 902 and 903
// take the reset confirmation value, 910..919 the factory key.
bool is_secret_register(uint16_t address);
// Whether a write carries a value that must not appear in any text.
bool touches_secret(const Request& req);

// Operation texts of requests ("slave[1] read_holding_registers(address: 901, count: 1)").
std::string operation_text(uint8_t slave, const Request& req);

// Exception names ("IllegalDataValue", "Custom(12)") and descriptions ("Illegal data value").
std::string exception_name(uint8_t code);
std::string exception_description(uint8_t code);
inline constexpr uint8_t kExceptionAcknowledge = 5;

// "[1, 3, 3, 233]"
std::string byte_list(std::span<const uint8_t> bytes);
// The byte list of `req`'s encoded request, with the bytes of secret values and the checksum
// (which would give them away) shown as "<redacted>".
std::string request_byte_list(std::span<const uint8_t> frame, const Request& req);

}  // namespace wv::modbus
