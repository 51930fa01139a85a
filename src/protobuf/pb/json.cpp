// JSON objects of messages: lower-camel keys in table order, defaults left out, enum values by
// their JSON names. An enum value outside its set fails the whole text with "Invalid variant N"
// before anything of that member is written.
#include <algorithm>
#include <bit>
#include <cstring>

#include "protobuf/pb/pb.hpp"
#include "utils/base64.hpp"
#include "utils/float_text.hpp"
#include "utils/json.hpp"
#include "utils/redact.hpp"
#include "utils/thread_owned.hpp"

namespace wv::pb {
namespace {

namespace json = utils::json;

std::unexpected<Error> invalid_variant(int32_t v) { return op_error(fmt::format("Invalid variant {}", v)); }

// The JSON name of v, or nullptr when v has none (outside the set, or listed without a name).
const char* json_name(const EnumDesc& e, int32_t v) {
    const EnumValue* ev = e.find(v);
    return ev ? ev->json : nullptr;
}

// The text is written straight into the caller's string: room is made before each piece for the
// most that piece can take, and the string is cut to what was written at the end.
class Out {
public:
    explicit Out(std::string& s) : s_(s) {
        const size_t used = s_.size();
        s_.resize(std::max(s_.capacity(), used + 512));
        p_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }
    ~Out() { s_.resize(static_cast<size_t>(p_ - s_.data())); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    // The write position, with room for n characters behind it.
    char*& room(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) grow(n);
        return p_;
    }
    void put(char c) { *room(1)++ = c; }

private:
    void grow(size_t n) {
        const size_t used = static_cast<size_t>(p_ - s_.data());
        s_.resize(std::max(2 * s_.size(), used + n));
        p_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }
    std::string& s_;
    char* p_;
    char* end_;
};

// The key text of a field, "name": with the name in lower camel case (field names are
// identifiers: nothing to escape).
std::string make_key(const FieldDesc& f) {
    std::string t = "\"";
    if (f.json_key) {
        t += f.json_key;
    } else {
        bool up = false;
        for (const char* c = f.name; *c; ++c) {
            if (*c == '_') {
                up = true;
                continue;
            }
            t += up && *c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 'a' + 'A') : *c;
            up = false;
        }
    }
    t += "\":";
    return t;
}

// Tables declared by the macros carry their key texts; for the others key texts are made once per
// field and thread: a small cache indexed by the field's address (a
// slot taken by another field is made again; a key too long for a slot, or a thread without a
// cache, makes it each time).
struct KeyText {
    const FieldDesc* field;
    uint32_t len;
    char text[4 * kKeyBlock];  // padded like the tables' texts
};
constexpr unsigned kKeySlotBits = 8;
struct KeyCache {
    KeyText slots[1u << kKeySlotBits]{};  // no slot holds a field
};
utils::ThreadOwned<KeyCache> g_keys;

[[gnu::always_inline]] inline char*& write_key(Out& out, bool& first, const char* text, size_t len, size_t value) {
    char*& p = out.room(len + 1 + value);
    if (!first) *p++ = ',';
    first = false;
    std::memcpy(p, text, len);
    p += len;
    return p;
}

// The same for a text padded to whole blocks (readable up to the next block): copied a block at a
// time, not by a call sized at run time.
[[gnu::always_inline]] inline char*& write_padded_key(Out& out, bool& first, const char* text, size_t len,
                                                      size_t value) {
    const size_t padded = (len + kKeyBlock - 1) / kKeyBlock * kKeyBlock;
    char*& p = out.room(padded + 1 + value);
    if (!first) *p++ = ',';
    first = false;
    for (size_t i = 0; i < padded; i += kKeyBlock) std::memcpy(p + i, text + i, kKeyBlock);
    p += len;
    return p;
}

[[gnu::noinline]] char*& key_slow(Out& out, bool& first, const FieldDesc& f, size_t value, KeyText* k) {
    const std::string made = make_key(f);
    if (k == nullptr || made.size() > sizeof k->text) return write_key(out, first, made.data(), made.size(), value);
    k->field = &f;
    k->len = static_cast<uint32_t>(made.size());
    std::memcpy(k->text, made.data(), made.size());
    return write_padded_key(out, first, k->text, k->len, value);
}

// Writes the separator (unless first) and the key, leaving room for `value` characters after it.
[[gnu::always_inline]] inline char*& key(Out& out, bool& first, const FieldDesc& f, size_t value) {
    if (f.key_text) [[likely]]
        return write_padded_key(out, first, f.key_text, f.key_len, value);
    KeyCache* keys = g_keys.get();
    if (keys == nullptr) [[unlikely]]
        return key_slow(out, first, f, value, nullptr);
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&f)) * 0x9E3779B97F4A7C15ull;
    KeyText& k = keys->slots[h >> (64 - kKeySlotBits)];
    if (k.field != &f) [[unlikely]]
        return key_slow(out, first, f, value, &k);
    return write_padded_key(out, first, k.text, k.len, value);
}

constexpr size_t bytes_bound(size_t n) { return utils::base64_length(n) + 2; }

char* put_bytes(char* p, const std::vector<uint8_t>& b) {
    *p++ = '"';
    p = utils::put_base64(p, b);
    *p++ = '"';
    return p;
}

// A list: each element gets room for `bound(e)` characters and is written by `put(p, e)`.
template <class T, class Bound, class Put>
void array(Out& out, char*& p, const std::vector<T>& v, Bound bound, Put put) {
    *p++ = '[';
    for (size_t i = 0; i < v.size(); ++i) {
        char*& q = out.room(bound(v[i]) + 2);
        if (i) *q++ = ',';
        q = put(q, v[i]);
    }
    out.put(']');
}

Status object(const MessageDesc& d, const void* msg, Out& out, bool redact);

Status member(const FieldDesc& f, const void* msg, Out& out, bool& first, bool redact) {
    const void* m = f.at(msg);
    if (redact && is_secret(f) && (f.kind == Kind::String || f.kind == Kind::Bytes)) {
        const bool empty = f.kind == Kind::String ? static_cast<const std::string*>(m)->empty()
                                                  : static_cast<const std::vector<uint8_t>*>(m)->empty();
        if (!empty) {
            const std::string_view text(utils::kRedacted);
            char*& p = key(out, first, f, json::string_bound(text.size()));
            p = json::put_string(p, text);
        }
        return {};
    }
    if (f.kind == Kind::Message) {
        // Ahead of the switch: most members of the large messages are absent sub-messages.
        const void* p = f.present ? f.present(m) : f.sub().opt_get(m);
        if (!p) return {};
        key(out, first, f, 0);
        return object(f.sub(), p, out, redact);
    }
    if (f.oneof) {
        const auto& o = *static_cast<const Oneof*>(m);
        if (o.field != f.number) return {};
        if (f.kind == Kind::Enum) {
            const char* name = json_name(*f.enum_desc, static_cast<int32_t>(o.bits));
            if (!name) return invalid_variant(static_cast<int32_t>(o.bits));
            const std::string_view n(name);
            char*& p = key(out, first, f, json::string_bound(n.size()));
            p = json::put_string(p, n);
        } else if (f.kind == Kind::Int32) {
            char*& p = key(out, first, f, json::kIntBound);
            p = json::put_i64(p, static_cast<int32_t>(o.bits));
        } else {
            char*& p = key(out, first, f, json::kIntBound);
            p = json::put_u64(p, o.bits);
        }
        return {};
    }
    switch (f.kind) {
        case Kind::Int32: {
            auto v = *static_cast<const int32_t*>(m);
            if (v) {
                char*& p = key(out, first, f, json::kIntBound);
                p = json::put_i64(p, v);
            }
            return {};
        }
        case Kind::Uint32: {
            auto v = *static_cast<const uint32_t*>(m);
            if (v) {
                char*& p = key(out, first, f, json::kIntBound);
                p = json::put_u64(p, v);
            }
            return {};
        }
        case Kind::Uint64: {
            auto v = *static_cast<const uint64_t*>(m);
            if (v) {
                char*& p = key(out, first, f, json::kIntBound + 2);
                *p++ = '"';
                p = json::put_u64(p, v);
                *p++ = '"';
            }
            return {};
        }
        case Kind::Bool:
            if (*static_cast<const bool*>(m)) {
                char*& p = key(out, first, f, 4);
                p = std::copy_n("true", 4, p);
            }
            return {};
        case Kind::Float: {
            auto v = *static_cast<const float*>(m);
            if (v != 0.0f) {
                char*& p = key(out, first, f, utils::kF32JsonBound);
                p = utils::put_f32_json(p, v);
            }
            return {};
        }
        case Kind::String: {
            const auto& s = *static_cast<const std::string*>(m);
            if (!s.empty()) {
                char*& p = key(out, first, f, json::string_bound(s.size()));
                p = json::put_string(p, s);
            }
            return {};
        }
        case Kind::Bytes: {
            const auto& b = *static_cast<const std::vector<uint8_t>*>(m);
            if (!b.empty()) {
                char*& p = key(out, first, f, bytes_bound(b.size()));
                p = put_bytes(p, b);
            }
            return {};
        }
        case Kind::Enum: {
            auto v = *static_cast<const int32_t*>(m);
            if (v == 0) return {};
            const char* name = json_name(*f.enum_desc, v);
            if (!name) return invalid_variant(v);
            const std::string_view n(name);
            char*& p = key(out, first, f, json::string_bound(n.size()));
            p = json::put_string(p, n);
            return {};
        }
        case Kind::Message: return {};  // written above
        case Kind::RepMessage: {
            const MessageDesc& sub = f.sub();
            const size_t n = sub.vec_size(m);
            if (n == 0) return {};
            *key(out, first, f, 1)++ = '[';
            for (size_t i = 0; i < n; ++i) {
                if (i) out.put(',');
                if (auto r = object(sub, sub.vec_at(m, i), out, redact); !r) return r;
            }
            out.put(']');
            return {};
        }
        case Kind::RepBytes: {
            const auto& v = *static_cast<const std::vector<std::vector<uint8_t>>*>(m);
            if (v.empty()) return {};
            char*& p = key(out, first, f, 1);
            array(out, p, v, [](const std::vector<uint8_t>& b) { return bytes_bound(b.size()); }, &put_bytes);
            return {};
        }
        case Kind::RepInt32: {
            const auto& v = *static_cast<const std::vector<int32_t>*>(m);
            if (v.empty()) return {};
            char*& p = key(out, first, f, 1);
            array(out, p, v, [](int32_t) { return json::kIntBound; }, [](char* q, int32_t e) { return json::put_i64(q, e); });
            return {};
        }
        case Kind::RepUint32: {
            const auto& v = *static_cast<const std::vector<uint32_t>*>(m);
            if (v.empty()) return {};
            char*& p = key(out, first, f, 1);
            array(out, p, v, [](uint32_t) { return json::kIntBound; }, [](char* q, uint32_t e) { return json::put_u64(q, e); });
            return {};
        }
        case Kind::RepEnum: {
            const auto& v = *static_cast<const std::vector<int32_t>*>(m);
            if (v.empty()) return {};
            // The whole list is checked before any of it is written.
            for (int32_t e : v)
                if (!json_name(*f.enum_desc, e)) return invalid_variant(e);
            const EnumDesc& ed = *f.enum_desc;
            char*& p = key(out, first, f, 1);
            array(
                out, p, v, [&](int32_t e) { return json::string_bound(std::strlen(json_name(ed, e))); },
                [&](char* q, int32_t e) { return json::put_string(q, json_name(ed, e)); });
            return {};
        }
        case Kind::RepFloat: {
            const auto& v = *static_cast<const std::vector<float>*>(m);
            if (v.empty()) return {};
            char*& p = key(out, first, f, 1);
            array(out, p, v, [](float) { return utils::kF32JsonBound; }, &utils::put_f32_json);
            return {};
        }
    }
    return {};
}

Status object(const MessageDesc& d, const void* msg, Out& out, bool redact) {
    out.put('{');
    bool first = true;
    const FieldDesc* const fields = d.fields.data();
    if (d.held && d.fields.size() <= 64) {
        // Only the rows that can write something: the large messages are mostly absent
        // sub-messages, and walking past them cost more than the rest of the message.
        for (uint64_t rows = d.held(msg) | d.scalars; rows; rows &= rows - 1)
            if (auto r = member(fields[std::countr_zero(rows)], msg, out, first, redact); !r) return r;
    } else {
        for (size_t i = 0; i < d.fields.size(); ++i)
            if (auto r = member(fields[i], msg, out, first, redact); !r) return r;
    }
    out.put('}');
    return {};
}

}  // namespace

namespace engine {
Status json(const MessageDesc& d, const void* msg, std::string& out, bool redact) {
    Out o(out);
    return object(d, msg, o, redact);
}
}  // namespace engine

}  // namespace wv::pb
