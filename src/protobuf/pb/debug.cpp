// Debug text of messages: one line by default, the multi-line form on request, integers in
// hexadecimal on request. Every field prints, in table order, whatever its value.
#include <charconv>

#include "protobuf/pb/pb.hpp"
#include "utils/float_text.hpp"
#include "utils/redact.hpp"

namespace wv::pb {
namespace {

// Every method appends straight to out, never clearing it, and reads style for the hex and
// alternate choices; indent counts nesting levels, each drawn as four spaces.
struct Printer {
    std::string& out;
    DebugStyle style;

    void newline(int indent) {
        out += '\n';
        out.append(static_cast<size_t>(indent) * 4, ' ');
    }

    // The 24-byte buffer fits the longest output: 20 decimal digits or 16 hex digits. to_chars
    // writes lowercase hex, so Upper rewrites a–f afterwards. For example, 255 with Upper and
    // alternate gives 0xFF, while the prefix goes to out before the digits.
    void unsigned_int(uint64_t v) {
        char buf[24];
        std::to_chars_result r;
        if (style.hex == DebugStyle::Hex::None) {
            r = std::to_chars(buf, buf + sizeof buf, v);
        } else {
            if (style.alternate) out += "0x";
            r = std::to_chars(buf, buf + sizeof buf, v, 16);
            if (style.hex == DebugStyle::Hex::Upper)
                for (char* p = buf; p < r.ptr; ++p)
                    if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
        }
        out.append(buf, r.ptr);
    }

    void signed_int(int32_t v) {
        // In hex styles the value prints as its 32-bit pattern, so -1 gives ffffffff and not
        // sixteen f's.
        if (style.hex != DebugStyle::Hex::None) {
            unsigned_int(static_cast<uint32_t>(v));  // two's complement bit pattern
            return;
        }
        if (v < 0) {
            out += '-';
            // Negating through int64_t keeps INT32_MIN in range: -(-2147483648) fits in 64 bits,
            // where it would overflow int32_t.
            unsigned_int(static_cast<uint64_t>(-static_cast<int64_t>(v)));
        } else {
            unsigned_int(static_cast<uint64_t>(v));
        }
    }

    void enum_value(const EnumDesc& e, int32_t v) {
        // A value missing from the descriptor falls back to its number, so it still follows the
        // hex style.
        if (const EnumValue* ev = e.find(v)) out += ev->debug;
        else signed_int(v);
    }

    static uint32_t decode_utf8(const std::string& s, size_t& i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            return b;
        }
        // A lead byte of 0xF0 or above takes three continuation bytes, 0xE0 or above takes two,
        // and anything else non-ASCII takes one. The mask 0x3F >> n keeps 5, 4 or 3 payload bits.
        // Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        uint32_t cp = b & (0x3F >> n);
        // The loop stops at the end of the string, so a cut-off sequence returns its partial value
        // and leaves i at s.size().
        for (int k = 0; k < n && i + 1 < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
        ++i;
        return cp;
    }

    // Code points shown escaped: controls, spaces other than the blank, invisible formatting
    // characters, combining marks (they would join the quote or the previous character),
    // private-use and non-characters.
    static bool printable(uint32_t cp) {
        struct Range { uint32_t lo, hi; };
        static constexpr Range kHidden[] = {
            {0x00, 0x1F}, {0x7F, 0xA0}, {0xAD, 0xAD}, {0x300, 0x36F}, {0x600, 0x605}, {0x61C, 0x61C},
            {0x6DD, 0x6DD}, {0x70F, 0x70F}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x1AB0, 0x1AFF},
            {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x20D0, 0x20FF},
            {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
            {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
        };
        // Ranges are inclusive at both ends and scanned linearly; a hit in any range means the
        // code point prints escaped.
        for (const auto& r : kHidden)
            if (cp >= r.lo && cp <= r.hi) return false;
        return true;
    }

    void text(const std::string& s) {
        out += '"';
        size_t i = 0;
        while (i < s.size()) {
            const size_t start = i;
            const uint32_t cp = decode_utf8(s, i);
            switch (cp) {
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\t': out += "\\t"; continue;
                case '\r': out += "\\r"; continue;
                case '\n': out += "\\n"; continue;
                case 0: out += "\\0"; continue;
                default: break;
            }
            if (printable(cp)) {
                // Printable code points copy their original bytes from start to i rather than
                // being re-encoded.
                out.append(s, start, i - start);
            } else {
                char buf[12];
                auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
                out += "\\u{";
                out.append(buf, r.ptr);
                out += '}';
            }
        }
        out += '"';
    }

    // A bracketed list; each(i, indent) prints element i.
    template <class Each>
    void list(size_t n, int indent, Each each) {
        // An empty list prints [] in both styles, with no line breaks.
        if (n == 0) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < n; ++i) {
            // In the alternate style each element sits on its own line one level deeper, and every
            // element, including the last, gets a trailing comma. Compact bytes {1, 2} print as
            // [1, 2].
            if (style.alternate) {
                newline(indent + 1);
                each(i, indent + 1);
                out += ',';
            } else {
                if (i) out += ", ";
                each(i, indent);
            }
        }
        if (style.alternate) newline(indent);
        out += ']';
    }

    // Name(inner): "Some(...)" and the oneof alternatives.
    template <class Inner>
    void wrapped(const char* name, int indent, Inner inner) {
        out += name;
        out += '(';
        // This has the same layout as list() with a single element, so Some(x) in the alternate
        // style spreads over three lines.
        if (style.alternate) {
            newline(indent + 1);
            inner(indent + 1);
            out += ',';
            newline(indent);
        } else {
            inner(indent);
        }
        out += ')';
    }

    void field_value(const FieldDesc& f, const void* m, int indent) {
        // Only string and bytes secrets are masked; numeric secret fields print normally. Empty
        // values still show as "" or [] so emptiness stays visible, while non-empty bytes print as
        // the quoted redaction text.
        if (style.redact && is_secret(f) && (f.kind == Kind::String || f.kind == Kind::Bytes)) {
            const bool empty = f.kind == Kind::String ? static_cast<const std::string*>(m)->empty()
                                                      : static_cast<const std::vector<uint8_t>*>(m)->empty();
            if (empty)
                out += f.kind == Kind::String ? "\"\"" : "[]";
            else
                text(std::string(utils::kRedacted));
            return;
        }
        switch (f.kind) {
            case Kind::Int32: signed_int(*static_cast<const int32_t*>(m)); return;
            case Kind::Uint32: unsigned_int(*static_cast<const uint32_t*>(m)); return;
            case Kind::Uint64: unsigned_int(*static_cast<const uint64_t*>(m)); return;
            case Kind::Bool: out += *static_cast<const bool*>(m) ? "true" : "false"; return;
            case Kind::Float: utils::append_f32_debug(out, *static_cast<const float*>(m)); return;
            case Kind::String: text(*static_cast<const std::string*>(m)); return;
            case Kind::Enum: enum_value(*f.enum_desc, *static_cast<const int32_t*>(m)); return;
            case Kind::Bytes: {
                const auto& b = *static_cast<const std::vector<uint8_t>*>(m);
                // Each byte prints through unsigned_int, so the hex style applies to it.
                list(b.size(), indent, [&](size_t i, int) { unsigned_int(b[i]); });
                return;
            }
            case Kind::Message: {
                const MessageDesc& sub = f.sub();
                // opt_get yields null for an absent submessage, which prints as None.
                const void* p = sub.opt_get(m);
                if (!p) {
                    out += "None";
                    return;
                }
                wrapped("Some", indent, [&](int in) { message(sub, p, in); });
                return;
            }
            case Kind::RepMessage: {
                const MessageDesc& sub = f.sub();
                list(sub.vec_size(m), indent, [&](size_t i, int in) { message(sub, sub.vec_at(m, i), in); });
                return;
            }
            case Kind::RepBytes: {
                const auto& v = *static_cast<const std::vector<std::vector<uint8_t>>*>(m);
                list(v.size(), indent, [&](size_t i, int in) {
                    // Each inner byte vector becomes its own nested list at the element's indent.
                    list(v[i].size(), in, [&](size_t k, int) { unsigned_int(v[i][k]); });
                });
                return;
            }
            case Kind::RepInt32: {
                const auto& v = *static_cast<const std::vector<int32_t>*>(m);
                list(v.size(), indent, [&](size_t i, int) { signed_int(v[i]); });
                return;
            }
            case Kind::RepEnum: {
                const auto& v = *static_cast<const std::vector<int32_t>*>(m);
                list(v.size(), indent, [&](size_t i, int) { enum_value(*f.enum_desc, v[i]); });
                return;
            }
            case Kind::RepUint32: {
                const auto& v = *static_cast<const std::vector<uint32_t>*>(m);
                list(v.size(), indent, [&](size_t i, int) { unsigned_int(v[i]); });
                return;
            }
            case Kind::RepFloat: {
                const auto& v = *static_cast<const std::vector<float>*>(m);
                list(v.size(), indent, [&](size_t i, int) { utils::append_f32_debug(out, v[i]); });
                return;
            }
        }
    }

    // The alternatives of one oneof, starting at fields[first].
    void oneof_value(std::span<const FieldDesc> fields, size_t first, const void* msg, int indent) {
        const FieldDesc& f0 = fields[first];
        // All alternatives share one Oneof stored at the first alternative's offset. Its field
        // member holds the active field number, and bits holds the value.
        const auto& o = *static_cast<const Oneof*>(f0.at(msg));
        // Alternatives must be adjacent in the table: the scan stops at the first field with a
        // different oneof.
        for (size_t i = first; i < fields.size() && fields[i].oneof == f0.oneof; ++i) {
            const FieldDesc& f = fields[i];
            // A set alternative prints as, e.g., Some(name(5)). If no alternative in the group
            // matches o.field, the result is None.
            if (o.field != f.number) continue;
            wrapped("Some", indent, [&](int in) {
                wrapped(f.name, in, [&](int) {
                    if (f.kind == Kind::Enum)
                        enum_value(*f.enum_desc, static_cast<int32_t>(o.bits));
                    else if (f.kind == Kind::Int32)
                        signed_int(static_cast<int32_t>(o.bits));
                    else
                        unsigned_int(o.bits);
                });
            });
            return;
        }
        out += "None";
    }

    void message(const MessageDesc& d, const void* msg, int indent) {
        out += d.name;
        // A message with no fields prints only its name, with no braces.
        if (d.fields.empty()) return;
        out += style.alternate ? " {" : " { ";
        bool first = true;
        for (size_t i = 0; i < d.fields.size(); ++i) {
            const FieldDesc& f = d.fields[i];
            // Later alternatives of a oneof are skipped because oneof_value() prints the whole
            // group under the first one, labelled with the oneof's name.
            if (f.oneof && i > 0 && d.fields[i - 1].oneof == f.oneof) continue;
            // Compact output looks like Foo { a: 1, b: None }; the alternate style puts each field
            // on its own line with a trailing comma.
            if (style.alternate) {
                newline(indent + 1);
            } else if (!first) {
                out += ", ";
            }
            first = false;
            out += f.oneof ? f.oneof->name : display_name(f);
            out += ": ";
            if (f.oneof)
                oneof_value(d.fields, i, msg, indent + 1);
            else
                field_value(f, f.at(msg), indent + 1);
            if (style.alternate) out += ',';
        }
        if (style.alternate) {
            newline(indent);
            out += '}';
        } else {
            out += " }";
        }
    }
};

}  // namespace

bool is_secret(const FieldDesc& f) {
    const std::string_view n(f.name);
    // The match is case-sensitive: session_key and old_password_hint count as secret, keys does
    // not.
    return n == "key" || n.ends_with("_key") || n.find("password") != std::string_view::npos;
}

namespace engine {

void debug(const MessageDesc& d, const void* msg, std::string& out, DebugStyle style) {
    // Output is appended to out starting at indent 0; out is not cleared first.
    Printer{out, style}.message(d, msg, 0);
}

void debug_enum(const EnumDesc& e, int32_t v, std::string& out, DebugStyle style) {
    // A lone enum value prints with the same rules as an enum field: its debug text, or its number
    // in the given style.
    Printer{out, style}.enum_value(e, v);
}

}  // namespace engine
}  // namespace wv::pb
