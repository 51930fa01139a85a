#pragma once
// What contact detection says of one touch channel (one byte, as the hand's records carry it).
#include <cstdint>

#include "utils/enum_table.hpp"

#define WV_ENUM_NS_ wv::algo
namespace wv::algo {

#define WV_CONTACT_STATE(X) X(NoContact, 0) X(Contact, 1) X(ContactSliding, 2)
WV_DEFINE_ENUM(ContactState, uint8_t, WV_CONTACT_STATE)

}  // namespace wv::algo
#undef WV_ENUM_NS_
