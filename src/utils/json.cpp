#include "utils/json.hpp"

#include <charconv>

namespace wv::utils::json {

char* put_string(char* p, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes 0x80 and above pass this test, so UTF-8 sequences are copied byte for byte.
        if (c >= 0x20 && c != '"' && c != '\\') {
            *p++ = ch;
            continue;
        }
        *p++ = '\\';
        switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\b': *p++ = 'b'; break;
            case '\t': *p++ = 't'; break;
            case '\n': *p++ = 'n'; break;
            case '\f': *p++ = 'f'; break;
            case '\r': *p++ = 'r'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 15];
        }
    }
    *p++ = '"';
    return p;
}

// kIntBound of 20 covers the longest results: 18446744073709551615 has 20 digits, and
// -9223372036854775808 has 19 digits plus its sign.
char* put_u64(char* p, uint64_t v) { return std::to_chars(p, p + kIntBound, v).ptr; }
char* put_i64(char* p, int64_t v) { return std::to_chars(p, p + kIntBound, v).ptr; }

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // start of the current stretch of bytes copied unchanged
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the unchanged stretch before the escape, so runs of plain bytes are appended in
        // one call.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    // Copies the tail after the last escaped byte; with no escapes this is the whole string in one
    // append.
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void append_u64(std::string& out, uint64_t v) {
    char buf[kIntBound];
    out.append(buf, put_u64(buf, v));
}

void append_i64(std::string& out, int64_t v) {
    char buf[kIntBound];
    out.append(buf, put_i64(buf, v));
}

}  // namespace wv::utils::json
