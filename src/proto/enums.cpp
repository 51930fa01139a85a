/*
 * Maps each product kind to the header entry the frame cutter is built from, and formats byte
 * sequences as bracketed lists for log lines. The kind's numeric value picks one of five layouts.
 * All but Zelto build the prefix from the shared four bytes, then a header-version byte and the
 * kind's value. The formatters share one loop.
 */
#include "proto/enums.hpp"

#include <fmt/format.h>

namespace wv::proto {

// For Qab (12) the prefix is H, Q, V, T, 0x02, 0x0C: six bytes, inside an eleven-byte header.
HeaderEntry header_entry(MsgType t) {
    const auto v = static_cast<uint8_t>(t);
    const std::vector<uint8_t> hqvt = {'H', 'Q', 'V', 'T'};
    HeaderEntry e;
    switch (v) {
        case 10:
            e.header_prefix = {'M', 'x', 'D', 'k'};
            e.header_len = 8;
            e.header_version = 0;
            e.project_id = 10;
            break;
        case 11:
        case 12:
            e.header_prefix = hqvt;
            e.header_prefix.insert(e.header_prefix.end(), {0x02, v});
            e.header_len = 11;
            e.header_version = 2;
            e.project_id = v;
            break;
        case 2:
        case 7:
        case 8:
        case 9:
        case 13:
        case 15:
        case 16:
            e.header_prefix = hqvt;
            e.header_prefix.insert(e.header_prefix.end(), {0x02, v, 0x01});
            e.header_len = 12;
            e.header_version = 2;
            e.project_id = v;
            break;
        case 1:
        case 3:
        case 4:
        case 5:
        case 6:
            e.header_prefix = hqvt;
            e.header_prefix.insert(e.header_prefix.end(), {0x01, v});
            // Six prefix bytes plus the two-byte little-endian length that FrameCutter reads right
            // behind the prefix.
            e.header_len = 8;
            e.header_version = 1;
            e.project_id = v;
            break;
        default:  // Vantrel: a prefix and nothing usable behind it
            e.header_prefix = hqvt;
            e.header_prefix.insert(e.header_prefix.end(), {0x00, 0x00});
            // A header length of 0 is below the prefix length plus two, so FrameCutter treats this
            // kind as frameless and keeps none of its bytes.
            e.header_len = 0;
            e.header_version = 0;
            e.project_id = 0;
            break;
    }
    return e;
}

namespace {
// An empty span gives "[]"; a separator goes before every byte but the first.
template <class F>
std::string list_of(std::span<const uint8_t> b, F one) {
    std::string out = "[";
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        one(out, b[i]);
    }
    out += ']';
    return out;
}
}  // namespace

std::string bytes_dec(std::span<const uint8_t> b) {
    return list_of(b, [](std::string& o, uint8_t x) { fmt::format_to(std::back_inserter(o), "{}", x); });
}
std::string bytes_hex(std::span<const uint8_t> b) {
    return list_of(b, [](std::string& o, uint8_t x) { fmt::format_to(std::back_inserter(o), "{:x}", x); });
}
std::string bytes_hex2(std::span<const uint8_t> b) {
    return list_of(b, [](std::string& o, uint8_t x) { fmt::format_to(std::back_inserter(o), "{:02x}", x); });
}

}  // namespace wv::proto
