/*
 * Converts between byte sequences and 16-bit registers, and renders register bytes as text.
 * bytes_to_registers packs bytes big-endian into at least ten registers. u16_to_chars and
 * registers_to_string split registers back into bytes, high byte first, and pass each byte to
 * push_latin1, which turns it into one character U+0000..U+00FF encoded as UTF-8.
 */
#include "utils/convert.hpp"

namespace wv::utils {
namespace {
void push_latin1(std::string& out, uint8_t b) {
    if (b < 0x80) {
        out.push_back(static_cast<char>(b));
    } else {
        // A byte at or above 0x80 becomes two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 |
        // 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
}
}  // namespace

std::vector<uint16_t> bytes_to_registers(std::span<const uint8_t> bytes) {
    std::vector<uint16_t> regs;
    regs.reserve(std::max<size_t>((bytes.size() + 1) / 2, 10));
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint16_t hi = bytes[i];
        // With an odd count the last register has a zero low half: {0x12, 0x34, 0x56} gives
        // 0x1234, 0x5600.
        uint16_t lo = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        regs.push_back(static_cast<uint16_t>((hi << 8) | lo));
    }
    while (regs.size() < 10) regs.push_back(0);
    return regs;
}

std::string u16_to_chars(uint16_t reg) {
    std::string out;
    push_latin1(out, static_cast<uint8_t>(reg >> 8));
    push_latin1(out, static_cast<uint8_t>(reg & 0xFF));
    return out;
}

std::string registers_to_string(std::span<const uint16_t> regs) {
    std::vector<uint8_t> bytes;
    bytes.reserve(regs.size() * 2);
    for (uint16_t r : regs) {
        bytes.push_back(static_cast<uint8_t>(r >> 8));
        bytes.push_back(static_cast<uint8_t>(r & 0xFF));
    }
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    std::string out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) push_latin1(out, b);
    return out;
}
}  // namespace wv::utils
