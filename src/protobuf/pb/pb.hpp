#pragma once
// The protobuf engine shared by both message sets. Each message is a plain struct plus one
// descriptor table (field number, name, kind, enum or nested message, member accessor); the
// table drives the decoder, the encoder, the debug text and the JSON writer, so adding a message
// means writing a table, never codec code.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/error.hpp"

namespace wv::pb {

enum class WireType : uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};
std::string_view wire_type_name(WireType w);

// A failed decode: what went wrong and the (message, field) pairs it passed through, innermost
// first.
struct DecodeError {
    std::string description;
    std::vector<std::pair<std::string_view, std::string_view>> stack;

    bool operator==(const DecodeError&) const = default;
    // DecodeError { description: "...", stack: [("A", "b")] }
    std::string debug_text() const;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

enum class Kind : uint8_t {
    Int32,
    Uint32,
    Uint64,
    Bool,
    Float,
    String,
    Bytes,
    Enum,
    Message,
    RepInt32,
    RepUint32,
    RepEnum,
    RepFloat,
    RepBytes,
    RepMessage,
};

// One value of an enumeration: the CamelCase name of the debug text and the upper-case name of
// the JSON text. A value listed with a null JSON name passes the JSON check but is never written
// (it only occurs where 0 is left out).
struct EnumValue {
    int32_t value;
    const char* debug;
    const char* json;
};

struct EnumDesc {
    const char* name;
    std::span<const EnumValue> values;

    const EnumValue* find(int32_t v) const {
        for (const auto& e : values)
            if (e.value == v) return &e;
        return nullptr;
    }
};

// A oneof of scalar alternatives: the field number of the alternative that is set (0: none)
// and its value (an enum or int32 alternative keeps its 32-bit pattern sign-extended).
struct Oneof {
    uint32_t field = 0;
    uint64_t bits = 0;
    bool operator==(const Oneof&) const = default;
};

struct OneofDesc {
    const char* name;  // the oneof's name, used in the error stack and the debug text
};

struct MessageDesc;

struct FieldDesc {
    uint32_t number;
    const char* name;  // the field's name as declared
    Kind kind;
    const EnumDesc* enum_desc;           // Enum, RepEnum
    const MessageDesc& (*sub)();         // Message, RepMessage
    uint32_t offset;                     // where the member lies inside the message record
    const OneofDesc* oneof = nullptr;    // set for the alternatives of a oneof (stored in Oneof)
    const char* json_key = nullptr;      // when null: lower camel case of `name`
    const char* key_text = nullptr;      // "jsonKey": made at compile time, zero-padded to whole
                                         // kKeyBlock blocks (null: made at first use)
    uint32_t key_len = 0;
    // Message: the held message or null, in one call (the texts skip absent ones most of the time).
    const void* (*present)(const void*) = nullptr;

    // The member inside the message record: an offset, not a call, since every pass over a
    // message visits each of its fields.
    void* at(void* msg) const { return static_cast<char*>(msg) + offset; }
    const void* at(const void* msg) const { return static_cast<const char*>(msg) + offset; }
};

// The name printed by the debug text and the error stack: a field named `type` shows as "r#type".
inline const char* display_name(const FieldDesc& f) {
    return std::string_view(f.name) == "type" ? "r#type" : f.name;
}

// Type-erased operations on std::optional<M> and std::vector<M> of one message type.
struct MessageDesc {
    const char* name;
    std::span<const FieldDesc> fields;
    void* (*opt_emplace)(void*);
    const void* (*opt_get)(const void*);
    void* (*vec_push)(void*);
    size_t (*vec_size)(const void*);
    const void* (*vec_at)(const void*, size_t);
    // The sub-message fields that hold a message, one bit a row (bit i: fields[i]); null: ask
    // each field. The texts skip the rest at once: the large messages are mostly absent ones.
    uint64_t (*held)(const void*) = nullptr;
    // With `held`: the rows that are not sub-messages (always visited), one bit a row.
    uint64_t scalars = 0;
    // Row + 1 of each field number below 64 (0: no such field); null: search the table.
    const uint8_t* rows_by_number = nullptr;
    // With `held`: the rows of bytes, float lists and message lists, one bit a row (what
    // recycle() hands on besides the sub-messages held).
    uint64_t storage = 0;

    const FieldDesc* find(uint32_t number) const {
        for (const auto& f : fields)
            if (f.number == number) return &f;
        return nullptr;
    }
};

namespace ops {
template <class M>
void* opt_emplace(void* p) {
    auto& o = *static_cast<std::optional<M>*>(p);
    if (!o) o.emplace();
    return &*o;
}
template <class M>
const void* opt_get(const void* p) {
    const auto& o = *static_cast<const std::optional<M>*>(p);
    return o ? &*o : nullptr;
}
template <class M>
void* vec_push(void* p) {
    return &static_cast<std::vector<M>*>(p)->emplace_back();
}
template <class M>
size_t vec_size(const void* p) {
    return static_cast<const std::vector<M>*>(p)->size();
}
template <class M>
const void* vec_at(const void* p, size_t i) {
    return &(*static_cast<const std::vector<M>*>(p))[i];
}
}  // namespace ops

template <class M>
concept Message = requires { { M::descriptor() } -> std::same_as<const MessageDesc&>; };

// A message that exists only for its debug text and JSON (declared with WV_PB_TEXT_MESSAGE) has
// no wire form: the typed decode and encode entry points refuse it at compile time.
template <class M>
concept WireMessage = Message<M> && !requires { M::kTextOnly; };

// Options of the debug text: the multi-line form and hexadecimal integers.
struct DebugStyle {
    bool alternate = false;
    enum class Hex : uint8_t { None, Lower, Upper } hex = Hex::None;
    bool redact = false;  // secret fields (is_secret) show "<redacted>": the form for log lines
};

// A key or password field of the message sets (a pairing key, a factory operation key, ...): its
// value never appears in a log line. Told by name: "key", "*_key", or a name with "password".
bool is_secret(const FieldDesc& f);

// Generic engine entry points (type-erased).
namespace engine {
inline constexpr uint32_t kTopBudget = 100;
std::expected<void, DecodeError> merge(const MessageDesc& d, void* msg, std::span<const uint8_t> body,
                                       uint32_t budget = kTopBudget);
// Hands the message's byte and float vectors to this thread's spare storage, which the next
// decodes on this thread fill instead of allocating. For a message about to be dropped: its
// vectors are left empty.
void recycle(const MessageDesc& d, void* msg);
size_t encoded_len(const MessageDesc& d, const void* msg);
void encode(const MessageDesc& d, const void* msg, std::vector<uint8_t>& out);
void debug(const MessageDesc& d, const void* msg, std::string& out, DebugStyle style = {});
void debug_enum(const EnumDesc& e, int32_t v, std::string& out, DebugStyle style = {});
// redact: secret fields show "<redacted>" (log lines); the application gets the full text.
Status json(const MessageDesc& d, const void* msg, std::string& out, bool redact = false);
}  // namespace engine

// Decodes a whole payload as the body of M (no length prefix).
template <WireMessage M>
DecodeResult<M> decode(std::span<const uint8_t> payload) {
    M m{};
    auto r = engine::merge(M::descriptor(), &m, payload);
    if (!r) return std::unexpected(std::move(r.error()));
    return m;
}

// Merges a payload into an existing record (later scalars win, lists append).
template <WireMessage M>
std::expected<void, DecodeError> merge(M& m, std::span<const uint8_t> payload) {
    return engine::merge(M::descriptor(), &m, payload);
}

// See engine::recycle.
template <Message M>
void recycle(M& m) {
    engine::recycle(M::descriptor(), &m);
}

// Frees the blocks this thread keeps for its next decodes: where an allocation has failed, what
// the thread kept goes back to the program, which needs it to handle its MemoryError.
void release_spares() noexcept;
// The bytes of those blocks.
size_t spares_held() noexcept;

template <WireMessage M>
size_t encoded_len(const M& m) {
    return engine::encoded_len(M::descriptor(), &m);
}

// Appends the body of m.
template <WireMessage M>
void encode(const M& m, std::vector<uint8_t>& out) {
    engine::encode(M::descriptor(), &m, out);
}

// A new vector of exactly the encoded length.
template <WireMessage M>
std::vector<uint8_t> encode_to_vec(const M& m) {
    std::vector<uint8_t> out;
    out.reserve(encoded_len(m));
    encode(m, out);
    return out;
}

template <Message M>
std::string debug_text(const M& m, DebugStyle style = {}) {
    std::string s;
    engine::debug(M::descriptor(), &m, s, style);
    return s;
}

// Appends the message's JSON object; fails with "Invalid variant N" on an enum value outside
// its set (the buffer then holds an unfinished text).
template <Message M>
Status serialize(const M& m, std::string& out, bool redact = false) {
    return engine::json(M::descriptor(), &m, out, redact);
}

template <Message M>
Result<std::string> to_json(const M& m, bool redact = false) {
    std::string s;
    auto r = serialize(m, s, redact);
    if (!r) return std::unexpected(std::move(r.error()));
    return s;
}

}  // namespace wv::pb

// Debug text through fmt: "{}" plain, "{:#}" multi-line, "{:x}" / "{:X}" hexadecimal integers,
// combinable ("{:#x}"). A "?" in the format is accepted and ignored.
template <wv::pb::Message M>
struct fmt::formatter<M> {
    wv::pb::DebugStyle style;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        for (; it != ctx.end() && *it != '}'; ++it) {
            if (*it == '#') style.alternate = true;
            else if (*it == 'x') style.hex = wv::pb::DebugStyle::Hex::Lower;
            else if (*it == 'X') style.hex = wv::pb::DebugStyle::Hex::Upper;
        }
        return it;
    }
    template <class Ctx>
    auto format(const M& m, Ctx& ctx) const {
        std::string s;
        wv::pb::engine::debug(M::descriptor(), &m, s, style);
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<wv::pb::DecodeError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const wv::pb::DecodeError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.debug_text(), ctx);
    }
};

// ---- table macros -------------------------------------------------------------------------
// A message is declared once with a field list and described once (in a .cpp) with the same
// list. Each entry: F(number, member, KIND, extra) where extra is the enum type (ENUM, REP_ENUM),
// the message type (MSG, REP_MSG), the oneof member (ONEOF_U32, ONEOF_ENUM) or `_`.
//
// Kinds: INT32 UINT32 UINT64 BOOL FLOAT STRING BYTES ENUM MSG REP_INT32 REP_UINT32 REP_ENUM
// REP_FLOAT REP_BYTES REP_MSG.

#define WV_PB_T_INT32(x) int32_t
#define WV_PB_T_UINT32(x) uint32_t
#define WV_PB_T_UINT64(x) uint64_t
#define WV_PB_T_BOOL(x) bool
#define WV_PB_T_FLOAT(x) float
#define WV_PB_T_STRING(x) std::string
#define WV_PB_T_BYTES(x) std::vector<uint8_t>
#define WV_PB_T_ENUM(x) int32_t
#define WV_PB_T_MSG(x) std::optional<x>
#define WV_PB_T_REP_INT32(x) std::vector<int32_t>
#define WV_PB_T_REP_UINT32(x) std::vector<uint32_t>
#define WV_PB_T_REP_ENUM(x) std::vector<int32_t>
#define WV_PB_T_REP_FLOAT(x) std::vector<float>
#define WV_PB_T_REP_BYTES(x) std::vector<std::vector<uint8_t>>
#define WV_PB_T_REP_MSG(x) std::vector<x>

#define WV_PB_K_INT32 Int32
#define WV_PB_K_UINT32 Uint32
#define WV_PB_K_UINT64 Uint64
#define WV_PB_K_BOOL Bool
#define WV_PB_K_FLOAT Float
#define WV_PB_K_STRING String
#define WV_PB_K_BYTES Bytes
#define WV_PB_K_ENUM Enum
#define WV_PB_K_MSG Message
#define WV_PB_K_REP_INT32 RepInt32
#define WV_PB_K_REP_UINT32 RepUint32
#define WV_PB_K_REP_ENUM RepEnum
#define WV_PB_K_REP_FLOAT RepFloat
#define WV_PB_K_REP_BYTES RepBytes
#define WV_PB_K_REP_MSG RepMessage

#define WV_PB_E_INT32(x) nullptr
#define WV_PB_E_UINT32(x) nullptr
#define WV_PB_E_UINT64(x) nullptr
#define WV_PB_E_BOOL(x) nullptr
#define WV_PB_E_FLOAT(x) nullptr
#define WV_PB_E_STRING(x) nullptr
#define WV_PB_E_BYTES(x) nullptr
#define WV_PB_E_ENUM(x) &::wv::pb::enum_desc_of<x>()
#define WV_PB_E_MSG(x) nullptr
#define WV_PB_E_REP_INT32(x) nullptr
#define WV_PB_E_REP_UINT32(x) nullptr
#define WV_PB_E_REP_ENUM(x) &::wv::pb::enum_desc_of<x>()
#define WV_PB_E_REP_FLOAT(x) nullptr
#define WV_PB_E_REP_BYTES(x) nullptr
#define WV_PB_E_REP_MSG(x) nullptr

#define WV_PB_S_INT32(x) nullptr
#define WV_PB_S_UINT32(x) nullptr
#define WV_PB_S_UINT64(x) nullptr
#define WV_PB_S_BOOL(x) nullptr
#define WV_PB_S_FLOAT(x) nullptr
#define WV_PB_S_STRING(x) nullptr
#define WV_PB_S_BYTES(x) nullptr
#define WV_PB_S_ENUM(x) nullptr
#define WV_PB_S_MSG(x) &x::descriptor
#define WV_PB_S_REP_INT32(x) nullptr
#define WV_PB_S_REP_UINT32(x) nullptr
#define WV_PB_S_REP_ENUM(x) nullptr
#define WV_PB_S_REP_FLOAT(x) nullptr
#define WV_PB_S_REP_BYTES(x) nullptr
#define WV_PB_S_REP_MSG(x) &x::descriptor

namespace wv::pb {
// The JSON key texts are padded with zeros to whole blocks of this size: the writer copies them a
// block at a time.
inline constexpr size_t kKeyBlock = 16;
// The JSON key text of a field, "lowerCamelName": with its quotes and colon, made at compile time
// from the declared name (a template argument, so each text is one constant).
template <size_t N>
struct KeyText {
    char text[(N + 2 + kKeyBlock - 1) / kKeyBlock * kKeyBlock]{};
    uint32_t len = 0;
    consteval KeyText(const char (&name)[N]) {
        text[len++] = '"';
        bool up = false;
        for (size_t i = 0; i + 1 < N; ++i) {
            const char c = name[i];
            if (c == '_') {
                up = true;
                continue;
            }
            text[len++] = up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            up = false;
        }
        text[len++] = '"';
        text[len++] = ':';
    }
};
template <KeyText K>
inline constexpr auto key_text_v = K;
}  // namespace wv::pb

#define WV_PB_G_INT32(x) nullptr
#define WV_PB_G_UINT32(x) nullptr
#define WV_PB_G_UINT64(x) nullptr
#define WV_PB_G_BOOL(x) nullptr
#define WV_PB_G_FLOAT(x) nullptr
#define WV_PB_G_STRING(x) nullptr
#define WV_PB_G_BYTES(x) nullptr
#define WV_PB_G_ENUM(x) nullptr
#define WV_PB_G_MSG(x) &::wv::pb::ops::opt_get<x>
#define WV_PB_G_REP_INT32(x) nullptr
#define WV_PB_G_REP_UINT32(x) nullptr
#define WV_PB_G_REP_ENUM(x) nullptr
#define WV_PB_G_REP_FLOAT(x) nullptr
#define WV_PB_G_REP_BYTES(x) nullptr
#define WV_PB_G_REP_MSG(x) nullptr

#define WV_PB_MEMBER_(num, member, KIND, extra) WV_PB_T_##KIND(extra) member{};
#define WV_PB_ROW_(num, member, KIND, extra)                                                  \
    ::wv::pb::FieldDesc{num, #member, ::wv::pb::Kind::WV_PB_K_##KIND, WV_PB_E_##KIND(extra), \
                        WV_PB_S_##KIND(extra), static_cast<uint32_t>(offsetof(Self, member)), nullptr, \
                        nullptr, ::wv::pb::key_text_v<::wv::pb::KeyText(#member)>.text,        \
                        ::wv::pb::key_text_v<::wv::pb::KeyText(#member)>.len, WV_PB_G_##KIND(extra)},

// Declares struct Name with its members; the descriptor is defined by WV_PB_DESCRIBE.
#define WV_PB_MESSAGE(Name, FIELDS)                                                \
    struct Name {                                                                  \
        FIELDS(WV_PB_MEMBER_)                                                      \
        static const ::wv::pb::MessageDesc& descriptor();                          \
        bool operator==(const Name&) const = default;                              \
    };

// Declares a message without a wire form: its field numbers only order the table, and the typed
// codec entry points do not accept it.
#define WV_PB_TEXT_MESSAGE(Name, FIELDS)                                           \
    struct Name {                                                                  \
        FIELDS(WV_PB_MEMBER_)                                                      \
        static constexpr bool kTextOnly = true;                                    \
        static const ::wv::pb::MessageDesc& descriptor();                          \
        bool operator==(const Name&) const = default;                              \
    };

#define WV_PB_NUM_(num, member, KIND, extra) num,
#define WV_PB_HELD_(num, member, KIND, extra) WV_PB_H_##KIND(num, member)
#define WV_PB_H_INT32(num, member)
#define WV_PB_H_UINT32(num, member)
#define WV_PB_H_UINT64(num, member)
#define WV_PB_H_BOOL(num, member)
#define WV_PB_H_FLOAT(num, member)
#define WV_PB_H_STRING(num, member)
#define WV_PB_H_BYTES(num, member)
#define WV_PB_H_ENUM(num, member)
#define WV_PB_H_MSG(num, member) \
    held |= static_cast<uint64_t>(s.member.has_value()) << ::wv::pb::RowOf<::wv::pb::row_of(kNumbers, num)>::value;
#define WV_PB_H_REP_INT32(num, member)
#define WV_PB_H_REP_UINT32(num, member)
#define WV_PB_H_REP_ENUM(num, member)
#define WV_PB_H_REP_FLOAT(num, member)
#define WV_PB_H_REP_BYTES(num, member)
#define WV_PB_H_REP_MSG(num, member)

namespace wv::pb {
// The row of field number `num` in a table of at most 64 rows.
template <size_t N>
constexpr unsigned row_of(const uint32_t (&numbers)[N], uint32_t num) {
    static_assert(N <= 64, "a message of more than 64 fields needs a wider presence mask");
    for (size_t i = 0; i < N; ++i)
        if (numbers[i] == num) return static_cast<unsigned>(i);
    return 0;
}
// A row number as a constant: clang left row_of() to run on every call of a presence mask.
template <unsigned R>
struct RowOf {
    static constexpr unsigned value = R;
};
// The bit of the row of `num` unless that row is a sub-message.
template <size_t N>
constexpr uint64_t scalar_bit(const uint32_t (&numbers)[N], uint32_t num, Kind kind) {
    return kind == Kind::Message ? 0 : uint64_t{1} << row_of(numbers, num);
}
// The bit of the row of `num` if that row owns a block recycle() hands on.
template <size_t N>
constexpr uint64_t storage_bit(const uint32_t (&numbers)[N], uint32_t num, Kind kind) {
    const bool owns = kind == Kind::Bytes || kind == Kind::RepBytes || kind == Kind::RepFloat || kind == Kind::RepMessage;
    return owns ? uint64_t{1} << row_of(numbers, num) : 0;
}
struct RowsByNumber {
    uint8_t row[64]{};
};
template <size_t N>
constexpr RowsByNumber rows_by_number(const uint32_t (&numbers)[N]) {
    RowsByNumber t;
    for (size_t i = 0; i < N; ++i)
        if (numbers[i] < 64) t.row[numbers[i]] = static_cast<uint8_t>(i + 1);
    return t;
}
}  // namespace wv::pb

#define WV_PB_SCALAR_(num, member, KIND, extra) \
    | ::wv::pb::scalar_bit(kNumbers, num, ::wv::pb::Kind::WV_PB_K_##KIND)
#define WV_PB_STORAGE_(num, member, KIND, extra) \
    | ::wv::pb::storage_bit(kNumbers, num, ::wv::pb::Kind::WV_PB_K_##KIND)

#define WV_PB_DESC_OBJECT_(Name, Short, FIELDS)                                     \
    const ::wv::pb::MessageDesc& Name::descriptor() {                              \
        using Self = Name;                                                         \
        static const ::wv::pb::FieldDesc fields[] = {FIELDS(WV_PB_ROW_)};          \
        static constexpr uint32_t kNumbers[] = {FIELDS(WV_PB_NUM_)};               \
        static constexpr ::wv::pb::RowsByNumber kRows = ::wv::pb::rows_by_number(kNumbers); \
        static const ::wv::pb::MessageDesc desc{                                   \
            Short,                                                                 \
            fields,                                                                \
            &::wv::pb::ops::opt_emplace<Self>,                                     \
            &::wv::pb::ops::opt_get<Self>,                                         \
            &::wv::pb::ops::vec_push<Self>,                                        \
            &::wv::pb::ops::vec_size<Self>,                                        \
            &::wv::pb::ops::vec_at<Self>,                                          \
            [](const void* p) -> uint64_t {                                        \
                const Self& s = *static_cast<const Self*>(p);                      \
                uint64_t held = 0;                                                 \
                FIELDS(WV_PB_HELD_)                                                \
                (void)s;                                                           \
                return held;                                                       \
            },                                                                     \
            uint64_t{0} FIELDS(WV_PB_SCALAR_),                                     \
            kRows.row,                                                             \
            uint64_t{0} FIELDS(WV_PB_STORAGE_)};                                   \
        return desc;                                                               \
    }

// Defines Name::descriptor() from the same field list; Short is the name printed by the debug
// text and the error stack.
#define WV_PB_DESCRIBE(Name, Short, FIELDS) WV_PB_DESC_OBJECT_(Name, Short, FIELDS)

// Enumerations: WV_PB_ENUM(Name, "Name", LIST) with LIST(X) of X(value, DebugName, "JSON_NAME")
// (JSON name nullptr when the value passes the JSON check without a name). Declares
// enum class Name : int32_t and its table.
#define WV_PB_ENUM_CONST_(v, dbg, js) dbg = v,
#define WV_PB_ENUM_ROW_(v, dbg, js) ::wv::pb::EnumValue{v, #dbg, js},
#define WV_PB_ENUM(Name, LIST)                                                                \
    enum class Name : int32_t { LIST(WV_PB_ENUM_CONST_) };                                   \
    inline constexpr ::wv::pb::EnumValue Name##_values_[] = {LIST(WV_PB_ENUM_ROW_)};         \
    inline constexpr ::wv::pb::EnumDesc Name##_desc_{#Name, Name##_values_};                 \
    constexpr const ::wv::pb::EnumDesc& wv_pb_enum_desc(Name*) { return Name##_desc_; }

namespace wv::pb {
template <class E>
constexpr const EnumDesc& enum_desc_of() {
    return wv_pb_enum_desc(static_cast<E*>(nullptr));
}
}  // namespace wv::pb
