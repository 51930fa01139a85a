#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "modbus/canfd_link.hpp"
#include "modbus/reply_check.hpp"
#include "modbus/serial_link.hpp"
#include "utils/crc.hpp"

namespace test_reply_check {

using wv::modbus::Reply;
using wv::modbus::Request;
using Bytes = std::vector<uint8_t>;

namespace {

// A reply body with its checksum where each link carries it: serial low byte first at the end;
// CAN FD high byte first after a read's data, low byte first after a write's echo, then the zero
// padding of a CAN FD frame. `swap` exchanges the two checksum bytes, `corrupt` spoils one.
Bytes sealed(bool canfd, const Request& req, Bytes body, bool swap, bool corrupt) {
    const uint16_t c = wv::utils::crc16_modbus(body);
    uint8_t first = static_cast<uint8_t>(c & 0xFF), second = static_cast<uint8_t>(c >> 8);
    if (canfd && req.is_read()) std::swap(first, second);
    if (swap) std::swap(first, second);
    if (corrupt) second ^= 0x40;
    body.push_back(first);
    body.push_back(second);
    if (canfd) body.resize(wv::modbus::canfd_frame_length(body.size()), 0);
    return body;
}

// The outcome as one line: its kind and registers, exception code, or error in detailed form.
std::string outcome(const Reply& r) {
    switch (r.kind) {
        case Reply::Kind::Data: return fmt::format("data {}", r.registers);
        case Reply::Kind::Exception: return fmt::format("exception {}", r.exception_code);
        case Reply::Kind::Silent: return "silent";
        case Reply::Kind::Failed: return r.error.debug();
    }
    return {};
}

}  // namespace

// One check over both links: the same faults, each link's own layout and texts.
TEST(ReplyCheck, OneCheckOverBothDialects) {
    const Request read = Request::read_holding(1001, 1);
    const Request write = Request::write_single(1010, 5);
    const Request reset = Request::write_single(902, 42405);  // carries the reset confirmation value
    struct Case {
        const char* name;
        const Request& req;
        Bytes body;
        bool swap, corrupt;
        const char* serial;
        const char* canfd;
    };
    const Case cases[] = {
        {"good read", read, {1, 3, 2, 0, 10}, false, false, "data [10]", "data [10]"},
        {"checksum bytes swapped", read, {1, 3, 2, 0, 10}, true, false,
         R"(InvalidCrc("crc mismatch: received 0x3843, calculated 0x4338"))",
         R"(InvalidCrc("crc check failed, expected: 14403, calculated: 17208"))"},
        {"wrong slave", read, {2, 3, 2, 0, 10}, false, false, R"(InvalidSlave("reply from slave 2, expected 1"))",
         R"(InvalidSlave("Invalid device ID"))"},
        {"exception", read, {1, 0x83, 2}, false, false, "exception 2",
         R"(InvalidFunction("Invalid function code"))"},
        {"wrong function", read, {1, 4, 2, 0, 10}, false, false,
         R"(InvalidFunction("reply function code 4, expected 3"))", R"(InvalidFunction("Invalid function code"))"},
        {"odd byte count", read, {1, 3, 3, 0, 10, 0}, false, false, R"(InvalidLength("byte count 3, expected 2"))",
         R"(InvalidLength("Invalid byte count, expected even number, got 3"))"},
        {"more registers than asked", read, {1, 3, 4, 0, 10, 0, 11}, false, false,
         R"(InvalidLength("byte count 4, expected 2"))", "data [10, 11]"},
        {"byte count beyond the frame", read, {1, 3, 8, 0, 10}, false, false,
         R"(InvalidLength("byte count 8, expected 2"))",
         R"(InvalidLength("Invalid data length, byte count 8 needs 13 bytes, got 7"))"},
        // The serial checksum covers the slave byte: a spoiled frame is a checksum failure first.
        {"wrong slave and a spoiled checksum", read, {2, 3, 2, 0, 10}, false, true,
         R"(InvalidCrc("crc mismatch: received 0x037c, calculated 0x437c"))", R"(InvalidSlave("Invalid device ID"))"},
        {"a byte beyond the data", read, {1, 3, 2, 0, 10, 0}, false, false,
         R"(InvalidLength("byte count 2, expected 2"))",
         R"(InvalidCrc("crc check failed, expected: 210, calculated: 17208"))"},
        {"no data", read, {1, 3, 0}, false, false, R"(InvalidLength("byte count 0, expected 2"))", "data []"},
        {"a data byte short", read, {1, 3, 2, 0}, false, false, R"(InvalidLength("byte count 2, expected 2"))",
         R"(InvalidLength("Invalid data length, byte count 2 needs 7 bytes, got 6"))"},
        {"good echo", write, {1, 6, 0x03, 0xF2, 0, 5}, false, false, "data []", "data []"},
        {"echo checksum high byte first", write, {1, 6, 0x03, 0xF2, 0, 5}, true, false,
         R"(InvalidCrc("crc mismatch: received 0xe87e, calculated 0x7ee8"))", "data []"},
        {"echo of another address", write, {1, 6, 0x03, 0xF3, 0, 5}, false, false,
         R"(InvalidEcho("echo address 1011 word 5, expected address 1010 word 5"))",
         R"(InvalidEcho("Invalid write echo, expected address 1010 and 5, got address 1011 and 5"))"},
        {"short echo", write, {1, 6, 0x03, 0xF2, 0}, false, false, R"(InvalidLength("reply of 7 bytes"))",
         R"(InvalidLength("Invalid data length, expected at least 8 bytes, got 7"))"},
        {"corrupted echo of a secret", reset, {1, 6, 0x03, 0x86, 0xA5, 0xA5}, false, true,
         R"(InvalidCrc("crc mismatch: received <redacted>, calculated <redacted>"))",
         R"(InvalidCrc("crc check failed, expected: <redacted>, calculated: <redacted>"))"},
        {"echo of a secret that differs", reset, {1, 6, 0x03, 0x86, 0x11, 0x11}, false, false,
         R"(InvalidEcho("echo differs from the request"))", R"(InvalidEcho("Invalid write echo for address 902"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool canfd : {false, true}) {
            const auto& dialect = canfd ? wv::modbus::canfd_dialect() : wv::modbus::serial_dialect();
            const Bytes frame = sealed(canfd, c.req, c.body, c.swap, c.corrupt);
            EXPECT_EQ(outcome(wv::modbus::check_reply(dialect, 1, c.req, frame)), canfd ? c.canfd : c.serial)
                << (canfd ? "CAN FD " : "serial ") << fmt::format("{}", frame);
        }
    }
}

// Frames under five bytes, and frames cut short, are refused before anything is read past them.
TEST(ReplyCheck, ShortFramesAreRefusedInEitherDialect) {
    const Request read = Request::read_holding(1001, 1);
    for (size_t n = 0; n < 5; ++n) {
        const Bytes frame(n, 1);
        EXPECT_EQ(outcome(wv::modbus::check_reply(wv::modbus::serial_dialect(), 1, read, frame)),
                  fmt::format(R"(InvalidLength("reply of {} bytes"))", n));
        EXPECT_EQ(outcome(wv::modbus::check_reply(wv::modbus::canfd_dialect(), 1, read, frame)),
                  fmt::format(R"(InvalidLength("Invalid data length, expected at least 5 bytes, got {}"))", n));
    }
}

// An exception reply the CAN FD dialect refuses still tells which exception it carried: the
// Acknowledge of a no-retry write counts as sent.
TEST(ReplyCheck, RefusedExceptionKeepsItsCode) {
    const Request enter = Request::write_single(900, 1);
    const Bytes ack = sealed(true, enter, {1, 0x86, 5}, false, false);
    const Reply r = wv::modbus::check_reply(wv::modbus::canfd_dialect(), 1, enter, ack);
    EXPECT_EQ(r.kind, Reply::Kind::Failed);
    EXPECT_EQ(r.exception_code, wv::modbus::kExceptionAcknowledge);
    const Reply serial = wv::modbus::check_reply(wv::modbus::serial_dialect(), 1, enter,
                                                 sealed(false, enter, {1, 0x86, 5}, false, false));
    EXPECT_EQ(serial.kind, Reply::Kind::Exception);
    EXPECT_EQ(serial.exception_code, wv::modbus::kExceptionAcknowledge);
}

// How much of a serial reply is read before it is checked: as soon as its first bytes show its
// length, or show that it cannot be the reply asked for (then what has come is checked at once,
// rather than waiting out the call for bytes that never come). 0: more bytes are needed first.
TEST(ReplyCheck, TheSerialLinkReadsAReplyUntilItsLengthOrItsFaultShows) {
    const Request read = Request::read_holding(1001, 1);
    const Request write = Request::write_single(1010, 5);
    const Request three = Request::read_holding(1001, 3);
    struct Case {
        const Request& req;
        Bytes got;
        size_t needed;
    };
    const Case cases[] = {
        {read, {}, 0},           {read, {1}, 0},          {read, {1, 3}, 0},    {read, {1, 3, 2}, 7},
        {read, {1, 0x83}, 5},    {read, {1, 4}, 2},       {read, {1, 3, 8}, 3}, {read, {1, 3, 8, 0, 1}, 5},
        {write, {1, 6}, 8},      {write, {1, 0x86, 2}, 5}, {write, {1, 3}, 2},
        {three, {1, 3, 6}, 11},  {three, {1, 3, 2}, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wv::modbus::needed_length(c.req, c.got), c.needed) << fmt::format("{}", c.got);
}

}  // namespace test_reply_check
