#pragma once
// Compact JSON writing into a caller-owned buffer: members in the order the caller writes them,
// strings escaped exactly (quotation mark, reverse solidus and control characters only; UTF-8
// copied as is, '/' not escaped).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wv::utils::json {

void append_string(std::string& out, std::string_view s);
void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);

// Writers into room reserved beforehand: each writes at p and returns the position after what it
// wrote, never more than its bound.
constexpr size_t string_bound(size_t n) { return 6 * n + 2; }  // every byte escaped as \u00XX
constexpr size_t kIntBound = 20;                                // a 64-bit integer with its sign
char* put_string(char* p, std::string_view s);
char* put_u64(char* p, uint64_t v);
char* put_i64(char* p, int64_t v);

// The members of one object: writes ',' between members and the key with its ':'.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    // Writes the separator and "key": ; the caller then appends the value.
    std::string& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        append_string(out_, k);
        out_ += ':';
        return out_;
    }
    // Writes the separator only; the caller appends a key that needs no escaping, ':' and the value.
    std::string& next() {
        if (!first_) out_ += ',';
        first_ = false;
        return out_;
    }
    void close() { out_ += '}'; }
    std::string& out() { return out_; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace wv::utils::json
