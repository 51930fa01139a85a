// Wire decoding and encoding driven by the descriptor tables.
#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "protobuf/pb/pb.hpp"
#include "utils/thread_owned.hpp"

namespace wv::pb {

// Names used in wire-type error texts. "?" is returned only for a value outside the enumeration.
std::string_view wire_type_name(WireType w) {
    switch (w) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

// Renders the error as struct-like text: the description in quotes, with quotes and backslashes
// escaped, then each (message, field) pair. merge_loop pushes pairs while unwinding, so the first
// pair names the innermost field.
std::string DecodeError::debug_text() const {
    std::string s = "DecodeError { description: \"";
    for (char c : description) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    s += "\", stack: [";
    bool first = true;
    for (const auto& [m, f] : stack) {
        if (!first) s += ", ";
        first = false;
        s += "(\"";
        s += m;
        s += "\", \"";
        s += f;
        s += "\")";
    }
    s += "] }";
    return s;
}

namespace {

// Read position and the end of the whole payload: lengths are checked against the whole
// payload, overrunning a nested body is caught by its end check.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    size_t left() const { return static_cast<size_t>(end - p); }
};

// Descriptions are built only on failure; the hot path passes a code.
enum class Fail : uint8_t {
    None,
    Underflow,
    LengthExceeded,
    Varint,
    Utf8,
    EndGroup,
    Recursion,
    Formatted,  // description already in the error record
};

struct Spares;

// Per-decode state passed down every call: where a formatted description goes, this thread's spare
// storage, and the failure code that merge() turns into text once, at the top.
struct Ctx {
    DecodeError* err;
    Spares* spare = nullptr;  // this thread's, fetched once a decode
    Fail fail = Fail::None;

    // set and text both return false, so a failing read can end with return c.set(...).
    bool set(Fail f) {
        fail = f;
        return false;
    }
    bool text(std::string s) {
        err->description = std::move(s);
        fail = Fail::Formatted;
        return false;
    }
};

// Reads up to ten bytes of seven bits each, low group first. The tenth byte may carry only bit 63.
// For example, AC 02 gives 0x2C + (2 << 7) = 300. Running out of bytes is reported as an invalid
// varint, not as underflow.
bool read_varint_slow(Reader& r, uint64_t& out, Ctx& c) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (r.p == r.end) return c.set(Fail::Varint);
        const uint8_t b = *r.p++;
        if (i == 9 && b > 1) return c.set(Fail::Varint);
        v |= uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) {
            out = v;
            return true;
        }
    }
    return c.set(Fail::Varint);  // unreachable: the tenth byte ends or fails above
}

// Most varints on these messages (keys, lengths, small counters) are one byte.
[[gnu::always_inline]] inline bool read_varint(Reader& r, uint64_t& out, Ctx& c) {
    // A single byte below 0x80 is the whole value. Anything else, including an empty reader, goes
    // to the slow path, which reports any failure.
    if (r.p != r.end && *r.p < 0x80) [[likely]] {
        out = *r.p++;
        return true;
    }
    return read_varint_slow(r, out, c);
}

// The key must fit in 32 bits, name a wire type from 0 to 5 and carry a field number of at least
// 1. For example, key 0x1A is field 3 with wire type 2 (length-delimited).
bool read_key_slow(Reader& r, uint32_t& number, WireType& wt, Ctx& c) {
    uint64_t key;
    if (!read_varint(r, key, c)) return false;
    if (key > 0xFFFFFFFFull) return c.text(fmt::format("invalid key value: {}", key));
    const uint32_t w = static_cast<uint32_t>(key & 7);
    if (w > 5) return c.text(fmt::format("invalid wire type value: {}", w));
    if (key < 8) return c.text("invalid tag value: 0");
    number = static_cast<uint32_t>(key >> 3);
    wt = static_cast<WireType>(w);
    return true;
}

// A one-byte key of a valid wire type and a field number from 1 to 15: the common case.
[[gnu::always_inline]] inline bool read_key(Reader& r, uint32_t& number, WireType& wt, Ctx& c) {
    if (r.p != r.end) {
        const uint8_t k = *r.p;
        // The same checks as the slow path for a single byte: 0x08 to 0x7F with a wire type up to
        // 5, which covers field numbers 1 to 15.
        if (k < 0x80 && k >= 8 && (k & 7) <= 5) {
            ++r.p;
            number = k >> 3;
            wt = static_cast<WireType>(k & 7);
            return true;
        }
    }
    return read_key_slow(r, number, wt, c);
}

bool wrong_wire(WireType got, WireType expected, Ctx& c) {
    return c.text(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got),
                              wire_type_name(expected)));
}

// Skips a field the table does not name. budget limits how deeply groups nest: each level takes
// one, and zero fails as recursion. Varints are read past; fixed-size and length-delimited values
// set len and are skipped after one shared bounds check.
bool skip_field(WireType wt, uint32_t number, Reader& r, uint32_t budget, Ctx& c) {
    if (budget == 0) return c.set(Fail::Recursion);
    uint64_t len = 0;
    switch (wt) {
        case WireType::Varint: {
            uint64_t v;
            if (!read_varint(r, v, c)) return false;
            break;
        }
        case WireType::SixtyFourBit: len = 8; break;
        case WireType::ThirtyTwoBit: len = 4; break;
        case WireType::LengthDelimited:
            if (!read_varint(r, len, c)) return false;
            break;
        case WireType::StartGroup:
            for (;;) {
                uint32_t inner;
                WireType iw;
                if (!read_key(r, inner, iw, c)) return false;
                if (iw == WireType::EndGroup) {
                    // An end-group tag must close the group that was opened, matched by field
                    // number.
                    if (inner != number) return c.set(Fail::EndGroup);
                    break;
                }
                if (!skip_field(iw, inner, r, budget - 1, c)) return false;
            }
            break;
        // An end-group tag with no open group is an error.
        case WireType::EndGroup: return c.set(Fail::EndGroup);
    }
    // Varints and groups leave len at 0, so only fixed-size and delimited values advance p here.
    if (len > r.left()) return c.set(Fail::Underflow);
    r.p += len;
    return true;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        // lo and hi narrow the first continuation byte: E0 needs A0 to BF (no overlong forms), ED
        // needs 80 to 9F (no surrogates), F0 needs 90 to BF, and F4 needs 80 to 8F (nothing above
        // U+10FFFF). Later continuation bytes only need the 10xxxxxx form.
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        else return false;
        // The whole sequence must fit in the remaining bytes. The check is written as n - i - 1 so
        // it cannot overflow.
        if (n - i - 1 < need) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k <= need; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += need + 1;
    }
    return true;
}

// The length is checked against the whole payload only. A length that stays inside the payload but
// runs past a nested body is caught by that body's end check.
bool read_len(Reader& r, uint64_t& len, Ctx& c) {
    if (!read_varint(r, len, c)) return false;
    if (len > r.left()) return c.set(Fail::Underflow);
    return true;
}

// Rebuilds the little-endian wire bits and copies them into the float, so the result does not
// depend on the host's byte order.
bool read_f32(Reader& r, float& out, Ctx& c) {
    if (r.left() < 4) return c.set(Fail::Underflow);
    uint32_t bits = uint32_t{r.p[0]} | (uint32_t{r.p[1]} << 8) | (uint32_t{r.p[2]} << 16) |
                    (uint32_t{r.p[3]} << 24);
    std::memcpy(&out, &bits, 4);
    r.p += 4;
    return true;
}

bool merge_loop(const MessageDesc& d, void* msg, Reader& r, const uint8_t* body_end, uint32_t budget,
                Ctx& c);

// Storage given back by recycle() from messages nobody kept, taken by the next decodes on the
// same thread: a stream of sample messages then allocates nothing per message. Bounded in count,
// in the size of each block kept (a rare large message does not stay pinned) and in the bytes
// held together (what a thread keeps is little beside what a program near its memory's end needs).
template <class V>
class Spare {
public:
    // Keeps v's storage only when a slot is free, the block is non-empty and at most kMaxBlock
    // bytes, and the total stays within kMaxHeld; otherwise v is left as it was. For example, 1000
    // floats (4000 bytes) are kept, 2000 floats are not.
    void give(V& v) {
        const size_t size = v.capacity() * sizeof(typename V::value_type);
        if (n_ == kMaxCount || size == 0 || size > kMaxBlock || held_bytes_ + size > kMaxHeld) return;
        v.clear();
        held_[n_++].swap(v);  // the slot was empty: `v` is left empty
        held_bytes_ += size;
    }
    // An empty vector, with room when a block was given back.
    V take() {
        // Takes the block given back most recently. With none held, the vector has no capacity.
        V v;
        if (n_ > 0) {
            v.swap(held_[--n_]);
            held_bytes_ -= v.capacity() * sizeof(typename V::value_type);
        }
        return v;
    }
    // Frees every block held.
    void release() noexcept {
        while (n_ > 0) V().swap(held_[--n_]);
        held_bytes_ = 0;
    }
    size_t held_bytes() const { return held_bytes_; }

    // Per pool: at most 64 blocks, each at most 4 KiB, and 32 KiB together.
    static constexpr size_t kMaxCount = 64;
    static constexpr size_t kMaxBlock = 4096;
    static constexpr size_t kMaxHeld = 32 * 1024;

private:
    V held_[kMaxCount]{};
    size_t n_ = 0;
    size_t held_bytes_ = 0;
};
// One pool for each vector type that decoding fills: bytes fields, float fields, and lists of byte
// blocks.
struct Spares {
    Spare<std::vector<uint8_t>> bytes;
    Spare<std::vector<float>> floats;
    Spare<std::vector<std::vector<uint8_t>>> lists;
};
// One set of pools per thread. get() may yield null, which this_thread_spares maps to g_no_spares.
utils::ThreadOwned<Spares> g_spares;
// Where a thread has no spares (no memory for them), its decodes take from these, which stay
// empty: recycle() gives only to a thread's own.
Spares g_no_spares;

// Decoding never sees null. A thread with no pools reads from the shared set, which nothing gives
// to, so its take() always returns an empty vector.
Spares* this_thread_spares() {
    Spares* s = g_spares.get();
    return s != nullptr ? s : &g_no_spares;
}

template <class V>
void take_spare(V& v, Spare<V>& spare) {
    // Only a vector that owns no storage takes a spare block; a vector that already has capacity
    // keeps its own.
    if (v.capacity() == 0) v = spare.take();
}

// The bytes as the whole value of `out`. With libc++, sized and then copied in one block: its
// assign() built a reused vector's bytes one by one; libstdc++'s assign() copies in one block.
void set_bytes(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
#if defined(_LIBCPP_VERSION)
    out.resize(n);
    if (n != 0) std::memcpy(out.data(), p, n);
#else
    out.assign(p, p + n);
#endif
}

// Reads the length prefix and merges that many bytes into msg at the given budget.
bool merge_nested(const MessageDesc& d, void* msg, Reader& r, uint32_t budget, Ctx& c) {
    // Each nested message costs one unit of budget, and at zero the decode fails as recursion.
    if (budget == 0) return c.set(Fail::Recursion);
    uint64_t len;
    if (!read_len(r, len, c)) return false;
    // The body ends len bytes further on. merge_loop must stop exactly there, so a field that runs
    // past the end fails as LengthExceeded.
    const uint8_t* body_end = r.p + len;
    if (!merge_loop(d, msg, r, body_end, budget - 1, c)) return false;
    return true;
}

template <class T, class Read>
bool packed_run(std::vector<T>& out, Reader& r, Ctx& c, Read read) {
    uint64_t len;
    if (!read_len(r, len, c)) return false;
    const uint8_t* run_end = r.p + len;
    // Floats are exactly four bytes each, so len / 4 is their count: a 40-byte run reserves room
    // for 10 more. The count of a varint run cannot be known in advance.
    if constexpr (sizeof(T) == 4 && std::is_floating_point_v<T>) out.reserve(out.size() + len / 4);  // exact count
    while (r.p < run_end) {
        T v;
        if (!read(v)) return false;
        out.push_back(v);
    }
    // A last value that ran past the end of the run leaves p beyond it.
    if (r.p != run_end) return c.set(Fail::LengthExceeded);
    return true;
}

// Repeated int32, uint32 and enum: packed runs and single varints, each keeping the low 32 bits.
template <class T>
bool merge_rep_varint(std::vector<T>& out, WireType wt, Reader& r, Ctx& c) {
    // Keeps the low 32 bits. A varint of 2^32 + 5 stores 5, and a negative int32 written as ten
    // bytes comes back as the same value.
    auto one = [&](T& e) {
        uint64_t x;
        if (!read_varint(r, x, c)) return false;
        e = static_cast<T>(static_cast<uint32_t>(x));
        return true;
    };
    // Packed runs and single values may both appear for one field, and both append to out.
    if (wt == WireType::LengthDelimited) return packed_run(out, r, c, one);
    if (wt != WireType::Varint) return wrong_wire(wt, WireType::Varint, c);
    T e;
    if (!one(e)) return false;
    out.push_back(e);
    return true;
}

bool merge_value(const FieldDesc& f, void* member, WireType wt, Reader& r, uint32_t budget, Ctx& c) {
    auto expect = [&](WireType w) { return wt == w ? true : wrong_wire(wt, w, c); };
    uint64_t v;
    switch (f.kind) {
        case Kind::Int32:
        case Kind::Enum:
            if (!expect(WireType::Varint) || !read_varint(r, v, c)) return false;
            // A oneof stores which field number is set plus the value in a 64-bit slot. int32
            // values are sign-extended there, so encoding writes a negative value as the ten-byte
            // varint.
            if (f.oneof) {
                auto& o = *static_cast<Oneof*>(member);
                o.field = f.number;
                o.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
            } else {
                *static_cast<int32_t*>(member) = static_cast<int32_t>(static_cast<uint32_t>(v));
            }
            return true;
        case Kind::Uint32:
            if (!expect(WireType::Varint) || !read_varint(r, v, c)) return false;
            if (f.oneof) {
                auto& o = *static_cast<Oneof*>(member);
                o.field = f.number;
                // A uint32 in a oneof is zero-extended instead.
                o.bits = static_cast<uint32_t>(v);
            } else {
                *static_cast<uint32_t*>(member) = static_cast<uint32_t>(v);
            }
            return true;
        case Kind::Uint64:
            if (!expect(WireType::Varint) || !read_varint(r, v, c)) return false;
            *static_cast<uint64_t*>(member) = v;
            return true;
        case Kind::Bool:
            // Any nonzero varint reads as true.
            if (!expect(WireType::Varint) || !read_varint(r, v, c)) return false;
            *static_cast<bool*>(member) = v != 0;
            return true;
        case Kind::Float:
            return expect(WireType::ThirtyTwoBit) && read_f32(r, *static_cast<float*>(member), c);
        case Kind::String: {
            if (!expect(WireType::LengthDelimited) || !read_len(r, v, c)) return false;
            // The text is validated before it is copied, so an invalid string leaves the member
            // unchanged.
            if (!valid_utf8(r.p, v)) return c.set(Fail::Utf8);
            static_cast<std::string*>(member)->assign(reinterpret_cast<const char*>(r.p), v);
            r.p += v;
            return true;
        }
        case Kind::Bytes: {
            if (!expect(WireType::LengthDelimited) || !read_len(r, v, c)) return false;
            auto& out = *static_cast<std::vector<uint8_t>*>(member);
            // A member with no storage takes a spare block before its whole value is replaced.
            // When the field appears more than once, only the last occurrence is kept.
            take_spare(out, c.spare->bytes);
            set_bytes(out, r.p, v);
            r.p += v;
            return true;
        }
        case Kind::Message: {
            const MessageDesc& sub = f.sub();
            // merge_nested merges into the target, so when the field appears again, the fields of
            // the earlier occurrence stay unless the new body sets them.
            void* target = sub.opt_emplace(member);
            if (!expect(WireType::LengthDelimited)) return false;
            return merge_nested(sub, target, r, budget, c);
        }
        case Kind::RepMessage: {
            if (!expect(WireType::LengthDelimited)) return false;
            const MessageDesc& sub = f.sub();
            // Each occurrence appends one element and merges its body into that element.
            return merge_nested(sub, sub.vec_push(member), r, budget, c);
        }
        case Kind::RepBytes: {
            if (!expect(WireType::LengthDelimited) || !read_len(r, v, c)) return false;
            auto& list = *static_cast<std::vector<std::vector<uint8_t>>*>(member);
            take_spare(list, c.spare->lists);
            // A list new to this decode reserves eight entries, and each entry takes a spare byte
            // block before its bytes are copied in.
            if (list.empty()) list.reserve(8);  // sample channels come several at a time: no regrowth
            list.push_back(c.spare->bytes.take());
            set_bytes(list.back(), r.p, v);
            r.p += v;
            return true;
        }
        case Kind::RepInt32:
        case Kind::RepEnum:
            return merge_rep_varint(*static_cast<std::vector<int32_t>*>(member), wt, r, c);
        case Kind::RepUint32:
            return merge_rep_varint(*static_cast<std::vector<uint32_t>*>(member), wt, r, c);
        case Kind::RepFloat: {
            auto& out = *static_cast<std::vector<float>*>(member);
            // Accepts both a packed run and single fixed32 values.
            take_spare(out, c.spare->floats);
            auto one = [&](float& e) { return read_f32(r, e, c); };
            if (wt == WireType::LengthDelimited) return packed_run(out, r, c, one);
            if (!expect(WireType::ThirtyTwoBit)) return false;
            float e;
            if (!one(e)) return false;
            out.push_back(e);
            return true;
        }
    }
    return true;
}

bool merge_loop(const MessageDesc& d, void* msg, Reader& r, const uint8_t* body_end, uint32_t budget,
                Ctx& c) {
    // hint is the row after the last match, so fields that arrive in table order are found with
    // one comparison.
    size_t hint = 0;  // fields mostly arrive in table order
    while (r.p < body_end) {
        uint32_t number;
        WireType wt;
        if (!read_key(r, number, wt, c)) return false;
        const FieldDesc* const fields = d.fields.data();
        const size_t n = d.fields.size();
        const FieldDesc* f = nullptr;
        // A table with a row index finds numbers below 64 directly: entry 0 means no row, and k
        // means fields[k - 1]. Numbers of 64 and above, or tables without an index, try the hint
        // and then scan.
        if (d.rows_by_number && number < 64) {
            if (const uint8_t row = d.rows_by_number[number]) f = &fields[row - 1];
        } else if (hint < n && fields[hint].number == number) {
            f = &fields[hint];
        } else {
            for (size_t i = 0; i < n; ++i)
                if (fields[i].number == number) {
                    f = &fields[i];
                    break;
                }
        }
        if (f != nullptr) hint = static_cast<size_t>(f - fields) + 1;
        if (f == nullptr) {
            // Unknown fields are skipped, not kept, so encoding the message again leaves them out.
            if (!skip_field(wt, number, r, budget, c)) return false;
            continue;
        }
        if (!merge_value(*f, f->at(msg), wt, r, budget, c)) {
            // Each level adds its message name and field name while unwinding, so the stack runs
            // from the failing field outward. A oneof member is reported by its group's name.
            c.err->stack.emplace_back(d.name, f->oneof ? f->oneof->name : display_name(*f));
            return false;
        }
    }
    // A field that ends past body_end leaves p beyond it. This is where the overrun of a nested
    // body is caught.
    if (r.p != body_end) return c.set(Fail::LengthExceeded);
    return true;
}

// ---- encoding ---------------------------------------------------------------------------

size_t varint_len(uint64_t v) {
    // Seven bits per byte: 127 takes 1 byte, 128 and 300 take 2, and a sign-extended negative
    // int32 takes 10.
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        // Writes the low seven bits first, with the continuation bit set on every byte but the
        // last; 300 writes AC 02.
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

void put_key(std::vector<uint8_t>& out, uint32_t number, WireType wt) {
    put_varint(out, (uint64_t{number} << 3) | static_cast<uint8_t>(wt));
}

size_t key_len(uint32_t number) { return varint_len(uint64_t{number} << 3); }

// Negative int32 values go out as their 64-bit two's complement, as the protobuf wire format
// requires, so -1 takes ten bytes.
uint64_t sign_extend(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Writes the float's bits little-endian, the reverse of read_f32.
void put_f32(std::vector<uint8_t>& out, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Picks sign extension for int32 and the plain value for uint32, so packed runs measure and write
// each element as a single field would.
uint64_t wire_value(int32_t v) { return sign_extend(v); }
uint64_t wire_value(uint32_t v) { return v; }

template <class T>
size_t packed_varints_len(const std::vector<T>& v) {
    size_t n = 0;
    for (T e : v) n += varint_len(wire_value(e));
    return n;
}

// A repeated varint field is one packed run: key, run length, then the values; an empty field
// writes nothing. For example, {1, 300} on field 4 takes 1 + 1 + 3 = 5 bytes.
template <class T>
size_t rep_varint_len(size_t k, const std::vector<T>& v) {
    if (v.empty()) return 0;
    size_t n = packed_varints_len(v);
    return k + varint_len(n) + n;
}

template <class T>
void put_rep_varint(std::vector<uint8_t>& out, uint32_t number, const std::vector<T>& v);

// Length of one field as written (0 when the field is not written).
size_t field_len(const FieldDesc& f, const void* msg) {
    // Must match encode_field byte for byte, because a sub-message's length prefix is written from
    // this count before its body.
    const void* m = f.at(msg);
    const size_t k = key_len(f.number);
    if (f.oneof) {
        const auto& o = *static_cast<const Oneof*>(m);
        // A oneof member counts only while the oneof holds this field's number, and its value is
        // always measured as a varint of bits.
        return o.field == f.number ? k + varint_len(o.bits) : 0;
    }
    switch (f.kind) {
        // Zero values are not written, so a field holding 0 costs nothing.
        case Kind::Int32:
        case Kind::Enum: {
            auto v = *static_cast<const int32_t*>(m);
            return v ? k + varint_len(sign_extend(v)) : 0;
        }
        case Kind::Uint32: {
            auto v = *static_cast<const uint32_t*>(m);
            return v ? k + varint_len(v) : 0;
        }
        case Kind::Uint64: {
            auto v = *static_cast<const uint64_t*>(m);
            return v ? k + varint_len(v) : 0;
        }
        case Kind::Bool: return *static_cast<const bool*>(m) ? k + 1 : 0;
        case Kind::Float: return *static_cast<const float*>(m) != 0.0f ? k + 4 : 0;
        case Kind::String: {
            auto n = static_cast<const std::string*>(m)->size();
            return n ? k + varint_len(n) + n : 0;
        }
        case Kind::Bytes: {
            auto n = static_cast<const std::vector<uint8_t>*>(m)->size();
            return n ? k + varint_len(n) + n : 0;
        }
        case Kind::Message: {
            const MessageDesc& sub = f.sub();
            const void* p = sub.opt_get(m);
            if (!p) return 0;
            // A present sub-message costs key, length prefix and body even when its body is empty;
            // then it is written as the key and 00.
            size_t n = engine::encoded_len(sub, p);
            return k + varint_len(n) + n;
        }
        case Kind::RepMessage: {
            const MessageDesc& sub = f.sub();
            size_t total = 0;
            for (size_t i = 0, e = sub.vec_size(m); i < e; ++i) {
                size_t n = engine::encoded_len(sub, sub.vec_at(m, i));
                total += k + varint_len(n) + n;
            }
            return total;
        }
        case Kind::RepBytes: {
            size_t total = 0;
            for (const auto& b : *static_cast<const std::vector<std::vector<uint8_t>>*>(m))
                total += k + varint_len(b.size()) + b.size();
            return total;
        }
        case Kind::RepInt32:
        case Kind::RepEnum: return rep_varint_len(k, *static_cast<const std::vector<int32_t>*>(m));
        case Kind::RepUint32: return rep_varint_len(k, *static_cast<const std::vector<uint32_t>*>(m));
        case Kind::RepFloat: {
            const auto& v = *static_cast<const std::vector<float>*>(m);
            if (v.empty()) return 0;
            // Packed floats take four bytes each: 10 floats on field 5 cost 1 + 1 + 40 = 42 bytes.
            size_t n = 4 * v.size();
            return k + varint_len(n) + n;
        }
    }
    return 0;
}

template <class T>
void put_rep_varint(std::vector<uint8_t>& out, uint32_t number, const std::vector<T>& v) {
    if (v.empty()) return;
    put_key(out, number, WireType::LengthDelimited);
    put_varint(out, packed_varints_len(v));
    for (T e : v) put_varint(out, wire_value(e));
}

void encode_field(const FieldDesc& f, const void* msg, std::vector<uint8_t>& out) {
    const void* m = f.at(msg);
    if (f.oneof) {
        const auto& o = *static_cast<const Oneof*>(m);
        // Only the field whose number the oneof holds is written; the group's other fields write
        // nothing.
        if (o.field != f.number) return;
        put_key(out, f.number, WireType::Varint);
        put_varint(out, o.bits);
        return;
    }
    switch (f.kind) {
        case Kind::Int32:
        case Kind::Enum: {
            auto v = *static_cast<const int32_t*>(m);
            if (!v) return;
            put_key(out, f.number, WireType::Varint);
            put_varint(out, sign_extend(v));
            return;
        }
        case Kind::Uint32: {
            auto v = *static_cast<const uint32_t*>(m);
            if (!v) return;
            put_key(out, f.number, WireType::Varint);
            put_varint(out, v);
            return;
        }
        case Kind::Uint64: {
            auto v = *static_cast<const uint64_t*>(m);
            if (!v) return;
            put_key(out, f.number, WireType::Varint);
            put_varint(out, v);
            return;
        }
        case Kind::Bool:
            if (!*static_cast<const bool*>(m)) return;
            put_key(out, f.number, WireType::Varint);
            // true is always written as the single byte 1.
            out.push_back(1);
            return;
        case Kind::Float: {
            auto v = *static_cast<const float*>(m);
            if (v == 0.0f) return;  // also -0.0; NaN is written
            put_key(out, f.number, WireType::ThirtyTwoBit);
            put_f32(out, v);
            return;
        }
        case Kind::String: {
            const auto& s = *static_cast<const std::string*>(m);
            if (s.empty()) return;
            put_key(out, f.number, WireType::LengthDelimited);
            put_varint(out, s.size());
            out.insert(out.end(), s.begin(), s.end());
            return;
        }
        case Kind::Bytes: {
            const auto& b = *static_cast<const std::vector<uint8_t>*>(m);
            if (b.empty()) return;
            put_key(out, f.number, WireType::LengthDelimited);
            put_varint(out, b.size());
            out.insert(out.end(), b.begin(), b.end());
            return;
        }
        case Kind::Message: {
            const MessageDesc& sub = f.sub();
            const void* p = sub.opt_get(m);
            if (!p) return;
            put_key(out, f.number, WireType::LengthDelimited);
            // The prefix needs the body's length before the body, so the sub-message is measured
            // first and then encoded.
            put_varint(out, engine::encoded_len(sub, p));
            engine::encode(sub, p, out);
            return;
        }
        case Kind::RepMessage: {
            const MessageDesc& sub = f.sub();
            for (size_t i = 0, e = sub.vec_size(m); i < e; ++i) {
                const void* p = sub.vec_at(m, i);
                put_key(out, f.number, WireType::LengthDelimited);
                put_varint(out, engine::encoded_len(sub, p));
                engine::encode(sub, p, out);
            }
            return;
        }
        case Kind::RepBytes:
            for (const auto& b : *static_cast<const std::vector<std::vector<uint8_t>>*>(m)) {
                put_key(out, f.number, WireType::LengthDelimited);
                put_varint(out, b.size());
                out.insert(out.end(), b.begin(), b.end());
            }
            return;
        case Kind::RepInt32:
        case Kind::RepEnum:
            put_rep_varint(out, f.number, *static_cast<const std::vector<int32_t>*>(m));
            return;
        case Kind::RepUint32:
            put_rep_varint(out, f.number, *static_cast<const std::vector<uint32_t>*>(m));
            return;
        case Kind::RepFloat: {
            const auto& v = *static_cast<const std::vector<float>*>(m);
            if (v.empty()) return;
            put_key(out, f.number, WireType::LengthDelimited);
            put_varint(out, 4 * v.size());
            for (float e : v) put_f32(out, e);
            return;
        }
    }
}

}  // namespace

namespace engine {

// Merges body into msg: fields present overwrite or append, and absent fields keep their value. On
// failure, msg keeps what was merged before the failing field, and the error carries the
// description plus the stack of names.
std::expected<void, DecodeError> merge(const MessageDesc& d, void* msg, std::span<const uint8_t> body,
                                       uint32_t budget) {
    DecodeError err;
    Ctx c{&err, this_thread_spares()};
    Reader r{body.data(), body.data() + body.size()};
    if (merge_loop(d, msg, r, r.end, budget, c)) return {};
    // Formatted failures already hold their text. The other codes get their fixed description only
    // here, so a successful decode builds no string.
    switch (c.fail) {
        case Fail::Underflow: err.description = "buffer underflow"; break;
        case Fail::LengthExceeded: err.description = "delimited length exceeded"; break;
        case Fail::Varint: err.description = "invalid varint"; break;
        case Fail::Utf8: err.description = "invalid string value: data is not UTF-8 encoded"; break;
        case Fail::EndGroup: err.description = "unexpected end group tag"; break;
        case Fail::Recursion: err.description = "recursion limit reached"; break;
        case Fail::None:
        case Fail::Formatted: break;
    }
    return std::unexpected(std::move(err));
}

namespace {
// Gives the storage of bytes, float and byte-list fields, in this message and in every sub-message
// it holds, to the thread's pools. A vector that is taken is left empty; one that is declined is
// left as it was. Byte blocks go before their list, so they can be kept even when the list itself
// is not.
void recycle_into(const MessageDesc& d, void* msg, Spares& spare) {
    const auto one = [&](const FieldDesc& f) {
        void* m = f.at(msg);
        switch (f.kind) {
            case Kind::Bytes: spare.bytes.give(*static_cast<std::vector<uint8_t>*>(m)); break;
            case Kind::RepBytes: {
                auto& list = *static_cast<std::vector<std::vector<uint8_t>>*>(m);
                for (auto& b : list) spare.bytes.give(b);
                spare.lists.give(list);
                break;
            }
            case Kind::RepFloat: spare.floats.give(*static_cast<std::vector<float>*>(m)); break;
            case Kind::Message:
                if (const void* held = f.sub().opt_get(m)) recycle_into(f.sub(), const_cast<void*>(held), spare);
                break;
            case Kind::RepMessage:
                for (size_t i = 0, n = f.sub().vec_size(m); i < n; ++i)
                    recycle_into(f.sub(), const_cast<void*>(f.sub().vec_at(m, i)), spare);
                break;
            default: break;
        }
    };
    // held(msg) and storage are bitmasks over table rows, and the loop visits each set bit from
    // the lowest; for example, 0b1010 visits rows 1 and 3. Only tables of at most 64 rows fit this
    // path.
    if (d.held && d.fields.size() <= 64) {
        // Only the sub-messages held and the rows that own a block: large messages are mostly
        // absent sub-messages, and scalars own nothing.
        for (uint64_t rows = d.held(msg) | d.storage; rows; rows &= rows - 1)
            one(d.fields[static_cast<size_t>(std::countr_zero(rows))]);
        return;
    }
    for (const auto& f : d.fields) one(f);
}
}  // namespace

// Does nothing on a thread that has no pools of its own.
void recycle(const MessageDesc& d, void* msg) {
    if (Spares* spare = g_spares.get()) recycle_into(d, msg, *spare);
}

}  // namespace engine

// Frees every block in this thread's three pools; when no pools are found, nothing happens.
void release_spares() noexcept {
    Spares* s = g_spares.find();
    if (s == nullptr) return;
    s->bytes.release();
    s->floats.release();
    s->lists.release();
}

// The bytes held across the three pools, or 0 when the thread has none.
size_t spares_held() noexcept {
    Spares* s = g_spares.find();
    return s == nullptr ? 0 : s->bytes.held_bytes() + s->floats.held_bytes() + s->lists.held_bytes();
}

namespace engine {

// The sum of every field's written length, matching what encode appends for the same message.
size_t encoded_len(const MessageDesc& d, const void* msg) {
    size_t n = 0;
    for (const auto& f : d.fields) n += field_len(f, msg);
    return n;
}

void encode(const MessageDesc& d, const void* msg, std::vector<uint8_t>& out) {
    const auto by_number = [](const FieldDesc& a, const FieldDesc& b) { return a.number < b.number; };
    // A table already in ascending number order is written in a single pass.
    if (std::is_sorted(d.fields.begin(), d.fields.end(), by_number)) {
        for (const auto& f : d.fields) encode_field(f, msg, out);
        return;
    }
    // Fields go out in ascending number even where a table declares them otherwise (the texts
    // keep the declared order). Tables are short: pick the next number each time, allocating nothing.
    for (const FieldDesc* prev = nullptr;;) {
        // Each round picks the smallest number above the last one written: n rounds of n
        // comparisons, with no allocation. For example, rows declared 3, 1, 2 are written as 1, 2,
        // 3.
        const FieldDesc* next = nullptr;
        for (const auto& f : d.fields)
            if ((!prev || f.number > prev->number) && (!next || f.number < next->number)) next = &f;
        if (!next) return;
        encode_field(*next, msg, out);
        prev = next;
    }
}

}  // namespace engine
}  // namespace wv::pb
