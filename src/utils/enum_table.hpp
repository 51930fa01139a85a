#pragma once
// One table per enumeration drives its C++ type, its conversion from a byte, its debug text
// and (in the Python face) its Python class. Define an enumeration with an X-macro list:
//   #define WV_MY_ENUM(X) X(First, 1) X(Second, 2)
//   WV_DEFINE_ENUM(MyEnum, uint8_t, WV_MY_ENUM)
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/error.hpp"

namespace wv {

struct EnumMember {
    const char* name;
    uint16_t value;
};

struct EnumDesc {
    const char* name;
    std::span<const EnumMember> members;
    uint8_t width_bits;  // 8 or 16

    const EnumMember* find(uint32_t value) const {
        for (const auto& m : members)
            if (m.value == value) return &m;
        return nullptr;
    }
};

template <class E>
struct EnumTraits;  // specialised by WV_DEFINE_ENUM

template <class E>
concept TableEnum = requires { EnumTraits<E>::desc; };

template <TableEnum E>
constexpr const EnumDesc& enum_desc() {
    return EnumTraits<E>::desc;
}

template <TableEnum E>
std::string invalid_enum_text() {
    return std::string("Invalid value for enum ") + EnumTraits<E>::desc.name;
}

// The member with this value, or the fatal failure "Invalid value for enum <Name>".
template <TableEnum E>
Result<E> enum_from(uint32_t value) {
    if (enum_desc<E>().find(value) == nullptr) return fatal_error(invalid_enum_text<E>());
    return static_cast<E>(value);
}

// Register values are read as enumerations from their low byte.
template <TableEnum E>
Result<E> enum_from_low_byte(uint16_t reg) {
    return enum_from<E>(reg & 0xFFu);
}

template <TableEnum E>
std::string_view enum_name(E e) {
    const auto* m = enum_desc<E>().find(static_cast<uint32_t>(e));
    return m ? std::string_view(m->name) : std::string_view("?");
}

template <TableEnum E>
constexpr auto enum_value(E e) {
    return static_cast<std::underlying_type_t<E>>(e);
}

}  // namespace wv

#define WV_ENUM_VALUE_(n, v) n = v,
#define WV_ENUM_ROW_(n, v) ::wv::EnumMember{#n, v},
#define WV_DEFINE_ENUM(Name, Under, LIST)                                                         \
    enum class Name : Under { LIST(WV_ENUM_VALUE_) };                                             \
    inline constexpr ::wv::EnumMember Name##_members_[] = {LIST(WV_ENUM_ROW_)};                  \
    }                                                                                             \
    template <>                                                                                   \
    struct wv::EnumTraits<WV_ENUM_NS_::Name> {                                                    \
        static constexpr ::wv::EnumDesc desc{#Name, WV_ENUM_NS_::Name##_members_, sizeof(Under) * 8}; \
    };                                                                                            \
    namespace WV_ENUM_NS_ {

// Debug text of every table enumeration is its member name.
template <wv::TableEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(E e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(wv::enum_name(e), ctx);
    }
};
