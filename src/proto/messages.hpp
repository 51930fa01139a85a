#pragma once
// Decoded messages of the framed protocol and payload decoding by module pair. The pair
// (source, destination) of a frame alone says which protobuf message its payload holds.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "protobuf/pb/pb.hpp"
#include "protobuf/qab_proto.hpp"
#include "protobuf/zelto_proto.hpp"
#include "proto/enums.hpp"
#include "utils/error.hpp"

namespace wv::proto {

namespace detail {
// Spare blocks for records of one size. A record over a kilobyte (the kit's SensorApp) misses
// the C allocator's per-thread cache, and its slow path cost about as much as decoding a small
// message; a few freed blocks wait here for the next record instead (at most kMax a size, so
// memory stays flat). Never destroyed: records may be freed during process exit.
template <size_t Size>
class SpareBlocks {
public:
    // Lock-free slots: a record is taken and freed once per message, often on two threads (the
    // reader decodes, the application frees), and a mutex cost more than the slot exchange.
    static void* take() {
        for (auto& slot : get().slots_)
            if (slot.load(std::memory_order_relaxed))
                if (void* b = slot.exchange(nullptr, std::memory_order_acquire)) return b;
        return ::operator new(Size);
    }
    static void give(void* p) {
        for (auto& slot : get().slots_) {
            void* empty = nullptr;
            if (!slot.load(std::memory_order_relaxed) &&
                slot.compare_exchange_strong(empty, p, std::memory_order_release, std::memory_order_relaxed))
                return;
        }
        ::operator delete(p);
    }

private:
    static constexpr int kMax = 8;
    static SpareBlocks& get() {
        static SpareBlocks* s = new SpareBlocks;
        return *s;
    }
    std::atomic<void*> slots_[kMax]{};
};
}  // namespace detail

// One heap allocation per held message, copied deeply: a decoded message stays one pointer wide
// inside variants and channel slots.
template <class T>
class Box {
public:
    Box() : p_(make()) {}
    explicit Box(T v) : p_(make(std::move(v))) {}
    Box(const Box& o) : p_(make(*o.p_)) {}
    Box(Box&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Box& operator=(const Box& o) {
        if (this != &o) {
            T* copy = make(*o.p_);
            drop();
            p_ = copy;
        }
        return *this;
    }
    Box& operator=(Box&& o) noexcept {
        if (this != &o) {
            drop();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Box() { drop(); }
    const T& operator*() const { return *p_; }
    T& operator*() { return *p_; }
    const T* operator->() const { return p_; }
    T* operator->() { return p_; }
    bool operator==(const Box& o) const { return *p_ == *o.p_; }

private:
    // Past the allocator's per-thread cache (1032 bytes on glibc): blocks are reused.
    static constexpr bool kSpare = sizeof(T) > 1024;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    template <class... A>
    static T* make(A&&... a) {
        if constexpr (kSpare) {
            void* b = detail::SpareBlocks<sizeof(T)>::take();
            try {
                // No arguments: default-initialised, every member has its initialiser (value
                // initialisation would first zero the whole block).
                if constexpr (sizeof...(A) == 0) return ::new (b) T;
                else return ::new (b) T(std::forward<A>(a)...);
            } catch (...) {
                detail::SpareBlocks<sizeof(T)>::give(b);
                throw;
            }
        } else {
            return new T(std::forward<A>(a)...);
        }
    }
    void drop() {
        if (!p_) return;
        if constexpr (kSpare) {
            p_->~T();
            detail::SpareBlocks<sizeof(T)>::give(p_);
        } else {
            delete p_;
        }
        p_ = nullptr;
    }
    T* p_;
};

// Module numbers of the hand (raw bytes 10..253 are motor boards addressed by slave id).
enum class ZeltoModuleId : uint8_t { Mcu = 1, Mtr = 2, App = 3, MtrSlave = 10 };
// Module numbers of the kit.
enum class QabModuleId : uint8_t { App = 1, Dongle = 2, Sensor = 3 };

// The decoded hand message; variant index = position in this list.
struct ZeltoMessage {
    using Value = std::variant<Box<zelto_proto::UAppToMtr>,       // App2Mtr
                               Box<zelto_proto::UAppToMainStd>,   // App2McuStd
                               Box<zelto_proto::UAppToMainPrem>,  // App2McuPrem
                               Box<zelto_proto::UMtrToApp>,       // Mtr2App
                               Box<zelto_proto::UMainToAppStd>,   // Mcu2AppStd
                               Box<zelto_proto::UMainToAppPrem>,  // Mcu2AppPrem
                               Box<zelto_proto::UMainToMtr>,      // Mcu2Mtr
                               Box<zelto_proto::UMtrToMain>>;     // Mtr2Mcu
    Value value;

    const char* variant_name() const;
    // {"Mcu2AppStd":{...}}. With `redact` (log lines) key and password fields show "<redacted>".
    Status serialize(std::string& out, bool redact = false) const;
    // Mcu2AppStd(UMainToAppStd { ... }); the alternate form puts each level on its own lines.
    std::string debug_text(bool alternate = false, bool redact = false) const;
    bool operator==(const ZeltoMessage&) const = default;
};

// The decoded kit message; variant index = position in this list.
struct QabMessage {
    using Value = std::variant<Box<qab_proto::AppDongle>,        // App2Dongle
                               Box<qab_proto::DongleApp>,        // Dongle2App
                               Box<qab_proto::AppSensor>,        // App2Sensor
                               Box<qab_proto::SensorApp>,        // Sensor2App
                               Box<qab_proto::AppToControlBox>,  // AppToCtrlBox
                               Box<qab_proto::ControlBoxToApp>>; // CtrlBoxToApp
    Value value;

    const char* variant_name() const;
    Status serialize(std::string& out, bool redact = false) const;
    // The JSON text, or the writer's failure.
    Result<std::string> to_json(bool redact = false) const;
    std::string debug_text(bool alternate = false, bool redact = false) const;
    bool operator==(const QabMessage&) const = default;
};

// One decoded frame as the parser publishes it.
struct ParsedMessage {
    std::variant<QabMessage, ZeltoMessage> value;
    // The frame's source module (of a hand: 2, or the slave id of a motor board addressed by it),
    // so that a reader can tell which device spoke; 0 for a message not cut from a frame.
    uint8_t source = 0;

    // {"Qab":{...}} or {"Zelto":{...}}, compact.
    Status serialize(std::string& out, bool redact = false) const;
    Result<std::string> to_json(bool redact = false) const;
    // Qab(Sensor2App(SensorApp { ... })) or Zelto(...).
    std::string debug_text(bool alternate = false, bool redact = false) const;
    bool operator==(const ParsedMessage&) const = default;
};

// The failure of one frame's decoding.
struct MsgParseError {
    struct UnknownProtoType { MsgType type; };
    struct UnsupportedHeaderVersion { MsgType type; uint8_t version; };
    struct UnsupportedPayloadVersion { MsgType type; uint8_t version; };
    struct InvalidSourceModule { MsgType type; uint8_t module; };
    struct InvalidDestinationModule { MsgType type; uint8_t module; };
    struct InvalidModule { MsgType type; uint8_t source; uint8_t destination; };
    struct DecodingError { pb::DecodeError error; };
    struct JsonError { std::string message; };
    std::variant<UnknownProtoType, UnsupportedHeaderVersion, UnsupportedPayloadVersion, InvalidSourceModule,
                 InvalidDestinationModule, InvalidModule, DecodingError, JsonError>
        value;

    // InvalidModule(Zelto, 3, 3), UnsupportedHeaderVersion(Kumrat, 1), ...
    std::string debug_text() const;
};

template <class T>
using ParseResult = std::expected<T, MsgParseError>;

// Payload decoding; the payload is borrowed and every decoded field is copied.
ParseResult<ZeltoMessage> decode_zelto_payload(uint8_t source, uint8_t destination, std::span<const uint8_t> payload);
ParseResult<QabMessage> decode_qab_payload(uint8_t source, uint8_t destination, std::span<const uint8_t> payload);
ParseResult<zelto_proto::UMtrToApp> decode_umtr_to_app(std::span<const uint8_t> payload);
ParseResult<zelto_proto::UMtrToMain> decode_umtr_to_main(std::span<const uint8_t> payload);

// The kit's control-box flag: module 3 is the control box while it is set. Nothing in the module
// sets it; tests do.
std::atomic<bool>& QAB_USE_CTRL_BOX();

}  // namespace wv::proto

template <>
struct fmt::formatter<wv::proto::MsgParseError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const wv::proto::MsgParseError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.debug_text(), ctx);
    }
};
