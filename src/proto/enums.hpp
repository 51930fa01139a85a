#pragma once
// Product kinds of the framed message protocol and the header entry of each: the prefix that
// opens a frame, the header length, the header version that selects the frame layout, and the
// project id printed by the constructors' Debug lines.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Before the enumeration tables: g++ 12 fails to look names up in the message formatter when
// it is declared after the enumeration formatter.
#include "protobuf/pb/pb.hpp"
#include "utils/enum_table.hpp"

#define WV_ENUM_NS_ wv::proto
namespace wv::proto {

// Declared in the order of the Python class; 14 is no member.
#define WV_MSG_TYPE(X)                                                                               \
    X(Vantrel, 0) X(Kumrat, 1) X(Draxel, 3) X(DraxelV1_5, 4) X(Fenrow, 5) X(FenrowV2, 6) X(Quintaro, 2) \
    X(Vesk, 7) X(KOV, 8) X(Glomer, 9) X(Zelto, 10) X(Hornix, 11) X(Qab, 12) X(Brint, 13) X(Wirlen, 15)  \
    X(Nufo, 16)
WV_DEFINE_ENUM(MsgType, uint8_t, WV_MSG_TYPE)

}  // namespace wv::proto
#undef WV_ENUM_NS_

namespace wv::proto {

struct HeaderEntry {
    std::vector<uint8_t> header_prefix;
    size_t header_len = 0;  // bytes before the payload, prefix included
    uint8_t header_version = 0;
    uint8_t project_id = 0;
};

// The parser's header entry of a product kind.
HeaderEntry header_entry(MsgType t);

// Byte sequences as log lines print them: "[72, 81]" (decimal), "[48, 51, 2, c]" (hexadecimal),
// "[48, 51, 02, 0c]" (two-digit hexadecimal).
std::string bytes_dec(std::span<const uint8_t> b);
std::string bytes_hex(std::span<const uint8_t> b);
std::string bytes_hex2(std::span<const uint8_t> b);

}  // namespace wv::proto
