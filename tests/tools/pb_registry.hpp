/*
 * Gives each protobuf message type a named entry that can create, describe and destroy an instance
 * without knowing its C++ type, and fills such instances with random values by walking their
 * descriptor tables. registry() builds its table once, on first call, and find_type searches it by
 * exact name. AnyMsg ties one entry to an owned instance, so the instance is always freed by the
 * same entry that created it. RandomFiller reads each field's kind from the descriptor and writes
 * through that field's address inside the message, recursing into nested messages. A given seed
 * always produces the same sequence of values.
 */
#pragma once
// Test-only lookup of message types by name, and a random filler over descriptor tables, shared
// by the C++ tests and the command-line tool that the Python cross-check drives.
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "protobuf/pb/pb.hpp"
#include "protobuf/qab_proto.hpp"
#if __has_include("protobuf/zelto_proto.hpp")
#include "protobuf/zelto_proto.hpp"
// Set only when the zelto header exists. It gates the zelto entries in registry().
#define WV_PB_HAVE_ZELTO 1
#endif

namespace wv::pb::testing {

// Plain function pointers keep each entry type-erased and buildable in a constexpr function; name
// is the key that find_type compares.
struct MsgType {
    std::string_view name;
    const MessageDesc& (*desc)();
    void* (*create)();
    void (*destroy)(void*);
};

// An owned, type-erased message.
struct AnyMsg {
    const MsgType* type;
    // The deleter is the entry's own destroy, so the matching delete of the concrete type runs
    // when an AnyMsg goes away.
    std::unique_ptr<void, void (*)(void*)> ptr;
    explicit AnyMsg(const MsgType& t) : type(&t), ptr(t.create(), t.destroy) {}
    void* get() const { return ptr.get(); }
    const MessageDesc& desc() const { return type->desc(); }
};

// Both lambdas capture nothing, so they convert to the function pointers that MsgType stores.
template <class M>
constexpr MsgType entry(std::string_view name) {
    return MsgType{name, &M::descriptor, [] { return static_cast<void*>(new M()); },
                   [](void* p) { delete static_cast<M*>(p); }};
}

// Built once, on first call, as a function-local static. Zelto names carry the "zelto." prefix, so
// they stay apart from the names of the other set.
inline const std::vector<MsgType>& registry() {
    namespace q = wv::qab_proto;
    static const std::vector<MsgType> all = {
        entry<q::AppDongle>("AppDongle"),
        entry<q::DongleApp>("DongleApp"),
        entry<q::AppSensor>("AppSensor"),
        entry<q::SensorApp>("SensorApp"),
        entry<q::AppToControlBox>("AppToControlBox"),
        entry<q::ControlBoxToApp>("ControlBoxToApp"),
        entry<q::ImuConfResp>("ImuConfResp"),
        entry<q::AccConfResp>("AccConfResp"),
        entry<q::FlexConfResp>("FlexConfResp"),
        entry<q::Xyz>("Xyz"),
        entry<q::ImuCalibration>("ImuCalibration"),
        entry<q::MagCalibration>("MagCalibration"),
        entry<q::DeviceSetupInfo>("DeviceSetupInfo"),
        entry<q::OtaData>("OtaData"),
        entry<q::OtaConfig>("OtaConfig"),
        entry<q::FlexData>("FlexData"),
        entry<q::ImuData>("ImuData"),
        entry<q::DeviceInfo>("DeviceInfo"),
        entry<q::PpgData>("PpgData"),
#ifdef WV_PB_HAVE_ZELTO
#define WV_PB_ZELTO_ENTRY(T) entry<wv::zelto_proto::T>("zelto." #T),
        WV_ZELTO_REGISTRY(WV_PB_ZELTO_ENTRY)
#undef WV_PB_ZELTO_ENTRY
#endif
    };
    return all;
}

// A linear scan over the table: if two entries share a name, the first one wins. An unknown name
// returns null.
inline const MsgType* find_type(std::string_view name) {
    for (const auto& t : registry())
        if (t.name == name) return &t;
    return nullptr;
}

// Fills every field with random values: enums also outside their lists, floats finite (so that
// records compare equal after a round trip), strings valid UTF-8, nested messages to a few
// levels.
class RandomFiller {
public:
    explicit RandomFiller(uint64_t seed) : rng_(seed) {}

    void fill(const MessageDesc& d, void* msg, int depth = 0) {
        for (const auto& f : d.fields) {
            // coin(3) is true when the draw modulo 3 is 0, so about one field in three is skipped.
            if (coin(3)) continue;  // leave about a third at the default
            void* m = f.at(msg);
            if (f.oneof) {
                auto& o = *static_cast<Oneof*>(m);
                o.field = f.number;
                // The oneof keeps 64 bits. A Uint32 value is zero-extended, so 0xFFFFFFFF stays
                // 0x00000000FFFFFFFF, while any other kind is sign-extended, so -1 becomes all
                // ones.
                o.bits = f.kind == Kind::Uint32 ? uint64_t{u32()}
                                                : static_cast<uint64_t>(int64_t{i32()});
                continue;
            }
            switch (f.kind) {
                case Kind::Int32: *static_cast<int32_t*>(m) = i32(); break;
                case Kind::Enum: *static_cast<int32_t*>(m) = enum_value(); break;
                case Kind::Uint32: *static_cast<uint32_t*>(m) = u32(); break;
                // Shifting right by 0 to 63 bits spreads the values over every magnitude, not just
                // near-full-width numbers.
                case Kind::Uint64: *static_cast<uint64_t*>(m) = rng_() >> (rng_() % 64); break;
                case Kind::Bool: *static_cast<bool*>(m) = coin(2); break;
                case Kind::Float: *static_cast<float*>(m) = f32(); break;
                case Kind::String: *static_cast<std::string*>(m) = text(); break;
                case Kind::Bytes: *static_cast<std::vector<uint8_t>*>(m) = bytes(); break;
                case Kind::Message:
                    // Below depth 4 the nested message is created in place and filled; at depth 4
                    // it is left unset, so nesting stops four levels below the top message.
                    if (depth < 4) fill(f.sub(), f.sub().opt_emplace(m), depth + 1);
                    break;
                case Kind::RepMessage:
                    if (depth < 4)
                        for (int i = 0, n = small(); i < n; ++i) fill(f.sub(), f.sub().vec_push(m), depth + 1);
                    break;
                case Kind::RepBytes: {
                    auto& v = *static_cast<std::vector<std::vector<uint8_t>>*>(m);
                    for (int i = 0, n = small(); i < n; ++i) v.push_back(bytes());
                    break;
                }
                case Kind::RepInt32: {
                    auto& v = *static_cast<std::vector<int32_t>*>(m);
                    for (int i = 0, n = small(); i < n; ++i) v.push_back(i32());
                    break;
                }
                case Kind::RepEnum: {
                    auto& v = *static_cast<std::vector<int32_t>*>(m);
                    for (int i = 0, n = small(); i < n; ++i) v.push_back(enum_value());
                    break;
                }
                case Kind::RepUint32: {
                    auto& v = *static_cast<std::vector<uint32_t>*>(m);
                    for (int i = 0, n = small(); i < n; ++i) v.push_back(u32());
                    break;
                }
                case Kind::RepFloat: {
                    auto& v = *static_cast<std::vector<float>*>(m);
                    // One repeated float in five is zero.
                    for (int i = 0, n = small(); i < n; ++i) v.push_back(coin(5) ? 0.0f : f32());
                    break;
                }
            }
        }
    }

    // The length is 0 to max inclusive, so 0 to 12 bytes by default.
    std::vector<uint8_t> bytes(size_t max = 12) {
        std::vector<uint8_t> b(rng_() % (max + 1));
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return b;
    }
    std::mt19937_64& rng() { return rng_; }

private:
    bool coin(int n) { return rng_() % n == 0; }
    int small() { return static_cast<int>(rng_() % 4); }
    uint32_t u32() {
        // Three bands of values: 0 to 199, the full 32-bit range, or 0xFFFFFFFD to 0xFFFFFFFF.
        switch (rng_() % 3) {
            case 0: return static_cast<uint32_t>(rng_() % 200);
            case 1: return static_cast<uint32_t>(rng_());
            default: return 0xFFFFFFFFu - static_cast<uint32_t>(rng_() % 3);
        }
    }
    // Reinterprets the unsigned value, so the top band becomes -3 to -1.
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // Gives -3 to 10, so values below zero and values past the enum's list both occur.
    int32_t enum_value() { return static_cast<int32_t>(rng_() % 14) - 3; }
    float f32() {
        for (;;) {
            uint32_t bits = static_cast<uint32_t>(rng_());
            // Half the time the exponent field is replaced with 110 to 149 while sign and mantissa
            // are kept. With a bias of 127, that gives magnitudes from about 2^-17 to 2^23. The
            // loop retries any infinity or NaN, and -0.0 is returned as +0.0.
            if (coin(2)) bits = (bits & 0x807FFFFFu) | (static_cast<uint32_t>(110 + rng_() % 40) << 23);
            float f;
            std::memcpy(&f, &bits, 4);
            if (std::isfinite(f)) return f == 0.0f ? 0.0f : f;
        }
    }
    std::string text() {
        // All 14 pieces are complete UTF-8 sequences, so any concatenation of them stays valid.
        // The quote, backslash and control characters exercise escaping.
        static const char* pieces[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\t", "\x01",
                                       "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "/", "\x7f"};
        std::string s;
        for (int i = 0, n = static_cast<int>(rng_() % 8); i < n; ++i) s += pieces[rng_() % 14];
        return s;
    }

    std::mt19937_64 rng_;
};

}  // namespace wv::pb::testing
