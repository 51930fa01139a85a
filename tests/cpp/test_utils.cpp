/*
 * Checks the shared utilities: both checksums against fixed values and against the bit-serial
 * references from crc_reference.hpp over many lengths, start offsets and long runs, the packing of
 * text into 16-bit registers and back, the console line format and console writer, the redaction
 * of secret values, and the logging facade's filtering. The Diag and Log tests touch process-wide
 * state. install_console succeeds only for the first call in the process, so the install test
 * expects to be the first caller. The Log test swaps the sink and the maximum level and puts both
 * back before it ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crc_reference.hpp"
#include "utils/convert.hpp"
#include "utils/crc.hpp"
#include "utils/diag.hpp"
#include "utils/log.hpp"
#include "utils/redact.hpp"

namespace test_utils {

using namespace wv::utils;

namespace {
// Copies the characters of s into bytes, one per character and with no terminator, so "123456789"
// gives nine bytes and "\xC3\xA9" gives 0xC3, 0xA9.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Crc, CheckValues) {
    // Empty input returns the all-ones value of each checksum: 0xFFFF for the 16-bit one and
    // 0xFFFFFFFF for crc32_words.
    EXPECT_EQ(crc16_modbus({}), 0xFFFF);
    // 0x4B37 is the well-known check value of CRC-16/MODBUS over the nine ASCII digits.
    EXPECT_EQ(crc16_modbus(bytes("123456789")), 0x4B37);
    EXPECT_EQ(crc32_words({}), 0xFFFFFFFFu);
    // These fixed results catch a change that also altered the reference in step, which the
    // reference comparisons below cannot see.
    EXPECT_EQ(crc32_words(bytes("123456789")), 0xAFF19057u);
    EXPECT_EQ(crc32_words(bytes("abc")), 0xE1208697u);
}

TEST(Crc, Crc16MatchesBitwiseReference) {
    // Independent bit-by-bit CRC-16/MODBUS over varied lengths.
    std::vector<uint8_t> d;
    // The check runs before each push, so every length from 0 to 299 is covered, the empty vector
    // included; bytes follow n*37+11 cut to 8 bits, so n = 7 gives 270, stored as 14.
    for (int n = 0; n < 300; ++n) {
        EXPECT_EQ(crc16_modbus(d), wv::test::bitwise_crc16(d)) << n;
        d.push_back(static_cast<uint8_t>(n * 37 + 11));
    }
}

TEST(Crc, BothMatchTheBitSerialReferenceAtEveryLengthAndOffset) {
    // The bit-serial computations of both checksums, over every length and start offset mod 8.
    std::vector<uint8_t> d;
    // Fills 300 bytes from n*91+7 modulo 256; n = 3 gives 280, stored as 24.
    for (int n = 0; n < 300; ++n) d.push_back(static_cast<uint8_t>(n * 91 + 7));
    // Start offsets 0 to 7 shift each slice off the buffer's alignment, and n runs up to the last
    // byte. That gives 301 - start lengths per offset and 2380 slices in all. ASSERT stops at the
    // first mismatch instead of flooding the log.
    for (size_t start = 0; start < 8; ++start)
        for (size_t n = 0; start + n <= d.size(); ++n) {
            // The span views the vector in place, so no bytes are copied for each slice.
            std::span<const uint8_t> s(d.data() + start, n);
            ASSERT_EQ(crc32_words(s), wv::test::bitwise_crc32_words(s)) << start << " " << n;
            ASSERT_EQ(crc16_modbus(s), wv::test::bitwise_crc16(s)) << start << " " << n;
        }
}

TEST(Crc, Crc16OfLongRunsMatchesTheBitSerialReference) {
    // Runs long enough for several rounds of the four-wide folding, with every short tail after
    // them, and the longest kit frame.
    std::vector<uint8_t> d(65548 + 16);
    // The fixed seed feeds the same bytes on every run, so a failing length and offset pair
    // reproduces.
    uint32_t x = 12345;
    // Each step is a 32-bit linear congruential update that wraps at 2^32. Shifting right by 23
    // and casting keeps bits 23 to 30, because the low bits of such a generator repeat with short
    // periods.
    for (auto& b : d) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 23);
    // Pairs such as 127/128, 191/192 and 255/256 sit on either side of multiples of 64, while 1000
    // and 4109 leave uneven remainders. The 16 spare bytes let the largest case, start 15 with
    // 65548 bytes, end at 65563, inside the 65564-byte vector.
    for (size_t n : {size_t{127}, size_t{128}, size_t{191}, size_t{192}, size_t{255}, size_t{256}, size_t{1000},
                     size_t{4096 + 13}, size_t{65546}, size_t{65548}})
        for (size_t start : {size_t{0}, size_t{3}, size_t{15}}) {
            std::span<const uint8_t> s(d.data() + start, n);
            ASSERT_EQ(crc16_modbus(s), wv::test::bitwise_crc16(s)) << start << " " << n;
        }
}

TEST(Convert, BytesToRegisters) {
    // Empty input still yields ten zero registers, so the result is never shorter than ten
    // registers (twenty bytes).
    EXPECT_EQ(bytes_to_registers({}), std::vector<uint16_t>(10, 0));
    auto abc = bytes_to_registers(bytes("ABC"));
    // Bytes pair up high byte first, so "AB" becomes 0x4142. The odd last byte 'C' takes the high
    // half with a zero low half: 0x4300.
    std::vector<uint16_t> want{0x4142, 0x4300, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(abc, want);
    auto long21 = bytes_to_registers(bytes("abcdefghijklmnopqrstu"));
    // Input longer than twenty bytes is not cut: 21 bytes need 11 registers, and the last holds
    // 'u' (0x75) as 0x7500.
    ASSERT_EQ(long21.size(), 11u);
    EXPECT_EQ(long21[10], 0x7500);
}

TEST(Convert, RegistersToString) {
    std::vector<uint16_t> abc{0x4142, 0x4300};
    // Each register gives its high byte and then its low byte as characters, and the zero low byte
    // of 0x4300 is dropped, which leaves "ABC".
    EXPECT_EQ(registers_to_string(abc), "ABC");
    std::vector<uint16_t> lead{0x0041};
    // A leading zero byte is kept, unlike the trailing ones. The length argument is needed because
    // a plain literal would stop at the embedded NUL.
    EXPECT_EQ(registers_to_string(lead), std::string("\0A", 2));
    std::vector<uint16_t> latin{0xC3A9};
    // Each byte becomes the character with that code, written as UTF-8: 0xC3 and 0xA9 each turn
    // into a two-byte sequence, four bytes in all.
    EXPECT_EQ(registers_to_string(latin), "\xC3\x83\xC2\xA9");  // U+00C3 U+00A9
    // Ten zero registers, which is what the padding produces, read back as the empty string; the
    // round trip below depends on this.
    EXPECT_EQ(registers_to_string(std::vector<uint16_t>(10, 0)), "");
    EXPECT_EQ(registers_to_string({}), "");
    // u16_to_chars gives the two characters of one register, high byte first.
    EXPECT_EQ(u16_to_chars(0x4142), "AB");
}

TEST(Convert, AsciiRoundTrip) {
    // "serial number twenty" is exactly 20 characters and fills all ten registers with no zero
    // padding, while the shorter strings rely on the trailing padding being stripped.
    for (std::string s : {"", "A", "ZH-2024-0001", "serial number twenty"}) {
        auto regs = bytes_to_registers(bytes(s));
        EXPECT_EQ(registers_to_string(regs), s);
    }
    // Written as UTF-8 bytes, read back one character per byte: "é" comes back as "Ã©".
    EXPECT_EQ(registers_to_string(bytes_to_registers(bytes("\xC3\xA9"))), "\xC3\x83\xC2\xA9");
}

TEST(Diag, ConsoleLineWithAndWithoutColour) {
    auto plain = wv::diag::format_line(wv::log::Level::Warn, "wv_zelto_sdk::modbus::rtu", "a.cpp", 12, "hello", false,
                                       "2026-01-01T00:00:00.000000Z");
    // Passing the timestamp in keeps the text fixed, so it can be compared whole; with colour off,
    // no escape sequence appears anywhere in it.
    EXPECT_EQ(plain, "2026-01-01T00:00:00.000000Z  WARN wv_zelto_sdk::modbus::rtu: a.cpp:12: hello");
    auto coloured = wv::diag::format_line(wv::log::Level::Warn, "t", "a.cpp", 1, "m", true, "ts");
    // With colour on, only the presence of an ESC (0x1B) byte is checked, so the exact colour
    // codes can change without breaking this test.
    EXPECT_NE(coloured.find('\x1b'), std::string::npos);
}

TEST(Diag, ConsoleWriterHonoursLevelAndIsInstalledOnce) {
    // The console writes into an anonymous temporary file, so the test can read back exactly what
    // was written.
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // The checks below show the three values acting as the level threshold, the colour switch and
    // the output stream. ASSERT_TRUE requires this to be the first install in the process.
    ASSERT_TRUE(wv::diag::install_console({wv::log::Level::Warn, false, f}));
    // Info is less severe than the Warn threshold and is dropped, so "dropped" must never reach
    // the file.
    WV_DIAG(wv::log::Level::Info, "wv_zelto_sdk::test", "dropped {}", 1);
    WV_DIAG(wv::log::Level::Error, "wv_zelto_sdk::test", "kept {}", 2);
    // A second install is refused even with another level.
    auto again = wv::diag::install_console({wv::log::Level::Trace, false, f});
    ASSERT_FALSE(again);
    // rfind(prefix, 0) == 0 is a starts-with test, so only the opening of the error message is
    // fixed.
    EXPECT_EQ(again.error().message.rfind("Failed to set subscriber", 0), 0u);
    // Writing left the file position at the end, so rewinding is what lets fread see the lines.
    std::rewind(f);
    char buf[512] = {};
    // Reads at most 511 bytes; out is built from the count n, so it does not depend on the zero
    // fill.
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::string out(buf, n);
    EXPECT_EQ(out.find("dropped"), std::string::npos);
    // Level and target appear together as "ERROR target: ", and the formatted message ends its
    // line with a newline.
    EXPECT_NE(out.find("ERROR wv_zelto_sdk::test: "), std::string::npos);
    EXPECT_NE(out.find(": kept 2\n"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    // "YYYY-MM-DDTHH:MM:SS.uuuuuuZ " leads every line.
    ASSERT_GT(out.size(), 28u);
    // These are zero-based indexes into the timestamp: 'T' sits at 10 after "YYYY-MM-DD" (0 to 9),
    // and 'Z' at 26 after six fractional digits in 20 to 25. The size check above keeps both
    // indexes in range.
    EXPECT_EQ(out[10], 'T');
    EXPECT_EQ(out[26], 'Z');
    std::fclose(f);
}

TEST(Redact, SecretValuesBecomeTheOneRedactedText) {
    using wv::utils::list_text;
    using wv::utils::redact_text;
    using wv::utils::shown;
    // shown returns the marker "<redacted>" when its flag is set, and the plain decimal otherwise.
    EXPECT_EQ(shown(42405, true), "<redacted>");
    EXPECT_EQ(shown(42405, false), "42405");
    const std::vector<uint16_t> regs{11, 22, 33, 44};
    // list_text asks the predicate about each index and writes the list as "[a, b, ...]"; here
    // indexes 1 and 2 are hidden.
    EXPECT_EQ(list_text(std::span<const uint16_t>(regs), [](size_t i) { return i == 1 || i == 2; }),
              "[11, <redacted>, <redacted>, 44]");
    // This local vector named bytes hides the helper function bytes for the rest of the test.
    const std::vector<uint8_t> bytes{1, 6, 255};
    EXPECT_EQ(list_text(std::span<const uint8_t>(bytes), [](size_t) { return false; }), "[1, 6, 255]");
    // Every occurrence is replaced, not just the first.
    EXPECT_EQ(redact_text("value: 42405, again 42405.", "42405"), "value: <redacted>, again <redacted>.");
    // An empty secret leaves the text as it is rather than matching at every position.
    EXPECT_EQ(redact_text("nothing here", ""), "nothing here");
    // A secret that is part of the replacement text itself cannot loop.
    EXPECT_EQ(redact_text("red", "red"), "<redacted>");
}

// A sink that takes Warn and more severe, and only for the target "kept".
class WarnSink : public wv::log::Sink {
public:
    // Smaller level values are more severe here, so level <= Warn admits Warn and Error while
    // Debug and Trace fail, which the Log test below relies on.
    bool enabled(wv::log::Level level, std::string_view target) const override {
        return level <= wv::log::Level::Warn && target == "kept";
    }
    // Only the formatted message is stored, so the test compares the plain "text 1", with no
    // timestamp or level.
    void write(const wv::log::Record& r) override { lines.emplace_back(r.message); }
    std::vector<std::string> lines;
};

TEST(Log, ArgumentsOfALineNobodyTakesAreNeverBuilt) {
    WarnSink sink;
    // replace_sink_for_testing returns the sink it displaced; that sink and the old maximum level
    // are both put back at the end.
    auto* prev = wv::log::replace_sink_for_testing(&sink);
    const auto prev_level = wv::log::max_level();
    // Raising the facade's ceiling to Trace leaves the sink's enabled() as the only filter for the
    // first four lines.
    wv::log::set_max_level(wv::log::Level::Trace);
    int built = 0;
    // Counts how often the argument expression is evaluated; building it is the cost that the
    // macros must skip.
    auto costly = [&built] {
        ++built;
        return std::string("text");
    };
    WV_DEBUG("kept", "{}", costly());     // level below the sink's
    WV_TRACE("kept", "{}", costly());
    WV_ERROR("dropped", "{}", costly());  // target the sink refuses
    // None of the three lines was taken and built is still 0, so the macros check level and target
    // before evaluating their arguments.
    EXPECT_EQ(built, 0);
    WV_WARN("kept", "{} {}", costly(), 1);
    // The taken line evaluates costly() once and formats "{} {}" into "text 1".
    EXPECT_EQ(built, 1);
    wv::log::set_max_level(wv::log::Level::Error);  // the facade's own ceiling comes first
    // Warn is now above the Error ceiling, so the line is dropped before the sink is asked, and
    // its argument is never built.
    WV_WARN("kept", "{}", costly());
    EXPECT_EQ(built, 1);
    // Only EXPECT checks sit between the swap and here, so these restores always run; an ASSERT
    // failing earlier would return and leave the test sink installed.
    wv::log::set_max_level(prev_level);
    wv::log::replace_sink_for_testing(prev);
    EXPECT_EQ(sink.lines, std::vector<std::string>{"text 1"});
}

}  // namespace test_utils
