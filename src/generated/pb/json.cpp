// JSON objects of messages: lower-camel keys in table order, defaults left out, enum values by
// their JSON names. An enum value outside its set fails the whole text with "Invalid variant N"
// before anything of that member is written.
#include "generated/pb/pb.hpp"
#include "utils/base64.hpp"
#include "utils/float_text.hpp"
#include "utils/json.hpp"
#include "utils/redact.hpp"

namespace wv::pb {
namespace {

namespace json = utils::json;

// Wraps the bad value in the op_error failure that ends the whole JSON text; every caller returns
// it at once.
std::unexpected<Error> invalid_variant(int32_t v) { return op_error(fmt::format("Invalid variant {}", v)); }

// The JSON name of v, or nullptr when v has none (outside the set, or listed without a name).
const char* json_name(const EnumDesc& e, int32_t v) {
    const EnumValue* ev = e.find(v);
    return ev ? ev->json : nullptr;
}

// Writes "key": with the key in lower camel case (field names are identifiers: nothing to escape).
void write_key(const FieldDesc& f, std::string& out) {
    // Without a json_key from the table, the name is converted by dropping each underscore and
    // raising the next lowercase letter, so "reply_wait_ms" becomes "replyWaitMs". A non-lowercase
    // character after an underscore stays as it is, and a trailing underscore simply vanishes.
    out += '"';
    if (f.json_key) {
        out += f.json_key;
    } else {
        bool up = false;
        for (const char* p = f.name; *p; ++p) {
            const char c = *p;
            if (c == '_') {
                up = true;
                continue;
            }
            out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            up = false;
        }
    }
    out += "\":";
}

void write_base64(std::string& out, const std::vector<uint8_t>& b) {
    out += '"';
    utils::append_base64(out, b);
    out += '"';
}

// Writes the elements comma-separated inside brackets, each through `each` into the same string;
// callers skip empty vectors before reaching it.
template <class T, class Each>
void array(std::string& out, const std::vector<T>& v, Each each) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        each(v[i]);
    }
    out += ']';
}

// Declared ahead because member and object call each other for nested and repeated messages.
Status object(const MessageDesc& d, const void* msg, std::string& out, bool redact);

// Writes at most one key-value pair for f. The key goes out only through put_key, which takes the
// writer's next slot. A member that is left out (a default value, an empty list, an inactive oneof
// alternative) therefore writes nothing, not even a separator.
Status member(const FieldDesc& f, const void* msg, json::ObjectWriter& w, bool redact) {
    // f.at takes a mutable pointer; the field is only read here.
    const void* m = f.at(const_cast<void*>(msg));
    auto put_key = [&]() -> std::string& {
        std::string& out = w.next();
        write_key(f, out);
        return out;
    };
    // Redaction comes before every other rule: a non-empty secret string or bytes value becomes
    // the redacted marker, and an empty one is left out like any default. Secret fields of other
    // kinds fall through and are written normally.
    if (redact && is_secret(f) && (f.kind == Kind::String || f.kind == Kind::Bytes)) {
        const bool empty = f.kind == Kind::String ? static_cast<const std::string*>(m)->empty()
                                                  : static_cast<const std::vector<uint8_t>*>(m)->empty();
        if (!empty) json::append_string(put_key(), utils::kRedacted);
        return {};
    }
    // Alternatives of a oneof share one Oneof slot: only the one whose number is in o.field is
    // written, with its value taken from o.bits. Unlike plain fields, the active alternative is
    // written even when its value is zero.
    if (f.oneof) {
        const auto& o = *static_cast<const Oneof*>(m);
        if (o.field != f.number) return {};
        if (f.kind == Kind::Enum) {
            const char* name = json_name(*f.enum_desc, static_cast<int32_t>(o.bits));
            if (!name) return invalid_variant(static_cast<int32_t>(o.bits));
            json::append_string(put_key(), name);
        } else if (f.kind == Kind::Int32) {
            // The bits are narrowed to int32_t first so a negative Int32 keeps its sign; any other
            // non-enum kind is written as unsigned.
            json::append_i64(put_key(), static_cast<int32_t>(o.bits));
        } else {
            json::append_u64(put_key(), o.bits);
        }
        return {};
    }
    switch (f.kind) {
        case Kind::Int32: {
            auto v = *static_cast<const int32_t*>(m);
            if (v) json::append_i64(put_key(), v);
            return {};
        }
        case Kind::Uint32: {
            auto v = *static_cast<const uint32_t*>(m);
            if (v) json::append_u64(put_key(), v);
            return {};
        }
        case Kind::Uint64: {
            auto v = *static_cast<const uint64_t*>(m);
            // 64-bit unsigned values are written as quoted decimal strings, as protobuf's JSON
            // mapping does for 64-bit integers.
            if (v) json::append_string(put_key(), fmt::format("{}", v));
            return {};
        }
        case Kind::Bool:
            if (*static_cast<const bool*>(m)) put_key() += "true";
            return {};
        case Kind::Float: {
            auto v = *static_cast<const float*>(m);
            if (v != 0.0f) utils::append_f32_json(put_key(), v);
            return {};
        }
        case Kind::String: {
            const auto& s = *static_cast<const std::string*>(m);
            if (!s.empty()) json::append_string(put_key(), s);
            return {};
        }
        case Kind::Bytes: {
            const auto& b = *static_cast<const std::vector<uint8_t>*>(m);
            if (!b.empty()) write_base64(put_key(), b);
            return {};
        }
        case Kind::Enum: {
            auto v = *static_cast<const int32_t*>(m);
            // Zero is the default and is left out even when the enum gives it no name, so the name
            // check below never fails on it.
            if (v == 0) return {};
            const char* name = json_name(*f.enum_desc, v);
            if (!name) return invalid_variant(v);
            json::append_string(put_key(), name);
            return {};
        }
        case Kind::Message: {
            const MessageDesc& sub = f.sub();
            // opt_get gives null for an unset sub-message, which is then left out; a set one is
            // written even when all its members are defaults.
            const void* p = sub.opt_get(m);
            if (!p) return {};
            return object(sub, p, put_key(), redact);
        }
        case Kind::RepMessage: {
            const MessageDesc& sub = f.sub();
            const size_t n = sub.vec_size(m);
            if (n == 0) return {};
            std::string& out = put_key();
            out += '[';
            for (size_t i = 0; i < n; ++i) {
                if (i) out += ',';
                // A failing element stops the list at once, leaving a partial array in out.
                if (auto r = object(sub, sub.vec_at(m, i), out, redact); !r) return r;
            }
            out += ']';
            return {};
        }
        case Kind::RepBytes: {
            const auto& v = *static_cast<const std::vector<std::vector<uint8_t>>*>(m);
            if (v.empty()) return {};
            std::string& out = put_key();
            array(out, v, [&](const std::vector<uint8_t>& b) { write_base64(out, b); });
            return {};
        }
        case Kind::RepInt32: {
            const auto& v = *static_cast<const std::vector<int32_t>*>(m);
            if (v.empty()) return {};
            std::string& out = put_key();
            array(out, v, [&](int32_t e) { json::append_i64(out, e); });
            return {};
        }
        case Kind::RepUint32: {
            const auto& v = *static_cast<const std::vector<uint32_t>*>(m);
            if (v.empty()) return {};
            std::string& out = put_key();
            array(out, v, [&](uint32_t e) { json::append_u64(out, e); });
            return {};
        }
        case Kind::RepEnum: {
            const auto& v = *static_cast<const std::vector<int32_t>*>(m);
            if (v.empty()) return {};
            // The whole list is checked before any of it is written.
            for (int32_t e : v)
                if (!json_name(*f.enum_desc, e)) return invalid_variant(e);
            std::string& out = put_key();
            // json_name cannot be null here, because every element passed the check above.
            array(out, v, [&](int32_t e) { json::append_string(out, json_name(*f.enum_desc, e)); });
            return {};
        }
        case Kind::RepFloat: {
            const auto& v = *static_cast<const std::vector<float>*>(m);
            if (v.empty()) return {};
            std::string& out = put_key();
            array(out, v, [&](float e) { utils::append_f32_json(out, e); });
            return {};
        }
    }
    return {};
}

Status object(const MessageDesc& d, const void* msg, std::string& out, bool redact) {
    json::ObjectWriter w(out);
    // Members go out in table order. The first failing member returns before close, so out keeps
    // an unfinished object.
    for (const auto& f : d.fields)
        if (auto r = member(f, msg, w, redact); !r) return r;
    w.close();
    return {};
}

}  // namespace

namespace engine {
// Appends the message at msg, described by d, to out as one JSON object; redact hides non-empty
// secret strings and bytes.
Status json(const MessageDesc& d, const void* msg, std::string& out, bool redact) {
    return object(d, msg, out, redact);
}
}  // namespace engine

}  // namespace wv::pb
