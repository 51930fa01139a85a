/*
 * Decodes frame payloads into Zelto or Qab message variants, chosen by the source and destination
 * module bytes, and renders those messages as JSON and as debug text. The routing picks a
 * generated record type and a variant index, and the payload is merged straight into that record's
 * box; a failed merge logs one Error line. JSON nests two tags: ParsedMessage writes {"Zelto":…}
 * or {"Qab":…}, and the inner message writes {"<variant name>":<record>}. Qab routing between
 * sensor and control-box records follows the process-wide QAB_USE_CTRL_BOX flag, which is read on
 * each decode.
 */
#include "proto/messages.hpp"

#include <array>

#include "utils/log.hpp"
#include "utils/json.hpp"

namespace wv::proto {
namespace {

constexpr const char* kTarget = "wv_zelto_sdk::proto::enums";

// Indexed by the variant's index. The decoders below place UAppToMtr at 0, UAppToMainStd at 1,
// UMtrToApp at 3, UMainToAppStd at 4, UMainToMtr at 6 and UMtrToMain at 7, matching these names.
constexpr std::array<const char*, 8> kZeltoNames = {"App2Mtr",    "App2McuStd",  "App2McuPrem", "Mtr2App",
                                                    "Mcu2AppStd", "Mcu2AppPrem", "Mcu2Mtr",     "Mtr2Mcu"};
// Same rule for Qab: AppDongle 0, DongleApp 1, AppSensor 2, SensorApp 3, AppToControlBox 4,
// ControlBoxToApp 5.
constexpr std::array<const char*, 6> kQabNames = {"App2Dongle", "Dongle2App",   "App2Sensor",
                                                  "Sensor2App", "AppToCtrlBox", "CtrlBoxToApp"};

// Indents every line after the first by four blanks (the inner text of a multi-line debug form).
std::string indent(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 16);
    for (char c : s) {
        out += c;
        // Each newline gains four blanks after it, so inner lines sit one level deeper. The first
        // line is indented by wrap's own four blanks.
        if (c == '\n') out += "    ";
    }
    return out;
}

// Name(inner) or, in the alternate form, Name(\n    inner,\n)
std::string wrap(const char* name, const std::string& inner, bool alternate) {
    if (!alternate) return fmt::format("{}({})", name, inner);
    // Example: wrap("Qab", "X(\n    y,\n)", true) gives "Qab(\n    X(\n        y,\n    ),\n)".
    return fmt::format("{}(\n    {},\n)", name, indent(inner));
}

template <class Variant>
std::string held_debug(const Variant& v, bool alternate, bool redact) {
    pb::DebugStyle style;
    style.alternate = alternate;
    style.redact = redact;
    // Whichever alternative is held, its boxed record is formatted with the same style.
    return std::visit([&](const auto& box) { return pb::debug_text(*box, style); }, v);
}

// Room for a typical message's text at once (the writer makes room for 512 characters ahead).
constexpr size_t kJsonStart = 640;

// {"name":<inner>}; fails as the inner JSON does (the caller discards what was written).
template <class Inner>
Status tagged_json(std::string& out, std::string_view name, Inner inner) {
    // The tags are identifiers (variant names): nothing to escape, one append.
    char head[40];
    // The head holds the tag plus four characters, so names of up to 36 characters fit. Example:
    // "Qab" writes {"Qab": as 7 bytes.
    head[0] = '{';
    head[1] = '"';
    name.copy(head + 2, name.size());
    head[name.size() + 2] = '"';
    head[name.size() + 3] = ':';
    out.append(head, name.size() + 4);
    // On failure the closing brace is not written and the partial text stays in out.
    auto r = inner(out);
    if (!r) return r;
    out += "}";
    return {};
}

template <class M>
Result<std::string> json_text(const M& m, bool redact) {
    std::string s;
    s.reserve(kJsonStart);
    auto r = m.serialize(s, redact);
    // The writer's error is passed on and the partial text is discarded with s.
    if (!r) return std::unexpected(std::move(r.error()));
    return s;
}

template <class Variant>
Status held_json(const Variant& v, std::string& out, bool redact) {
    // The record's JSON is appended to out after the tag written by tagged_json.
    return std::visit([&](const auto& box) { return pb::serialize(*box, out, redact); }, v);
}

// Merges the payload into m (a default record); one Error line names M's full type path on failure.
template <class M>
std::expected<void, MsgParseError> merge_as(M& m, std::span<const uint8_t> payload, const char* set, const char* name) {
    auto r = pb::merge(m, payload);
    if (!r) {
        // The payload is logged in decimal, so a failed decode can be replayed from the log.
        WV_ERROR(kTarget, "Decoding error for type wv_zelto_sdk::generated::{}::{}: {}", set, name,
                 bytes_dec(payload));
        return std::unexpected(MsgParseError{MsgParseError::DecodingError{std::move(r.error())}});
    }
    return {};
}

template <class M>
ParseResult<M> decode_zelto(std::span<const uint8_t> payload, const char* name) {
    // Value-initialised, so every field the payload omits keeps its default.
    M m{};
    if (auto r = merge_as(m, payload, "zelto_proto", name); !r) return std::unexpected(std::move(r.error()));
    return m;
}

// Decodes straight into the message's box, at its variant index I: a large record (the kit's
// SensorApp is over a kilobyte) is neither moved nor destroyed on the way.
template <size_t I, class Out, class M>
ParseResult<Out> decode_boxed(std::span<const uint8_t> payload, const char* set, const char* name) {
    Box<M> box;
    if (auto r = merge_as(*box, payload, set, name); !r) return std::unexpected(std::move(r.error()));
    return Out{typename Out::Value(std::in_place_index<I>, std::move(box))};
}

template <size_t I, class M>
ParseResult<ZeltoMessage> zelto_as(std::span<const uint8_t> payload, const char* name) {
    return decode_boxed<I, ZeltoMessage, M>(payload, "zelto_proto", name);
}
template <size_t I, class M>
ParseResult<QabMessage> qab_as(std::span<const uint8_t> payload, const char* name) {
    return decode_boxed<I, QabMessage, M>(payload, "qab_proto", name);
}

enum class HandClass { Invalid, Mcu, Mtr, App, MtrSlave };

// 1, 2 and 3 are the fixed modules; 10 to 253 count as motor slaves; 0, 4 to 9, 254 and 255 are
// invalid.
HandClass classify(uint8_t b) {
    switch (b) {
        case 1: return HandClass::Mcu;
        case 2: return HandClass::Mtr;
        case 3: return HandClass::App;
        default: return (b >= 10 && b <= 253) ? HandClass::MtrSlave : HandClass::Invalid;
    }
}

}  // namespace

// The held alternative's index picks the name, so the table order must follow the variant's
// alternatives.
const char* ZeltoMessage::variant_name() const { return kZeltoNames[value.index()]; }
const char* QabMessage::variant_name() const { return kQabNames[value.index()]; }

Status ZeltoMessage::serialize(std::string& out, bool redact) const {
    return tagged_json(out, variant_name(), [&](std::string& o) { return held_json(value, o, redact); });
}

Status QabMessage::serialize(std::string& out, bool redact) const {
    return tagged_json(out, variant_name(), [&](std::string& o) { return held_json(value, o, redact); });
}

Result<std::string> QabMessage::to_json(bool redact) const { return json_text(*this, redact); }

std::string ZeltoMessage::debug_text(bool alternate, bool redact) const {
    return wrap(variant_name(), held_debug(value, alternate, redact), alternate);
}
std::string QabMessage::debug_text(bool alternate, bool redact) const {
    return wrap(variant_name(), held_debug(value, alternate, redact), alternate);
}

Status ParsedMessage::serialize(std::string& out, bool redact) const {
    // Qab is tested first; any other value is read as a ZeltoMessage.
    if (const auto* q = std::get_if<QabMessage>(&value))
        return tagged_json(out, "Qab", [&](std::string& o) { return q->serialize(o, redact); });
    return tagged_json(out, "Zelto",
                       [&](std::string& o) { return std::get<ZeltoMessage>(value).serialize(o, redact); });
}

Result<std::string> ParsedMessage::to_json(bool redact) const { return json_text(*this, redact); }

std::string ParsedMessage::debug_text(bool alternate, bool redact) const {
    if (const auto* q = std::get_if<QabMessage>(&value))
        return wrap("Qab", q->debug_text(alternate, redact), alternate);
    return wrap("Zelto", std::get<ZeltoMessage>(value).debug_text(alternate, redact), alternate);
}

std::string MsgParseError::debug_text() const {
    using E = MsgParseError;
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::UnknownProtoType>)
                return fmt::format("UnknownProtoType({})", e.type);
            else if constexpr (std::is_same_v<T, E::UnsupportedHeaderVersion>)
                return fmt::format("UnsupportedHeaderVersion({}, {})", e.type, e.version);
            else if constexpr (std::is_same_v<T, E::UnsupportedPayloadVersion>)
                return fmt::format("UnsupportedPayloadVersion({}, {})", e.type, e.version);
            else if constexpr (std::is_same_v<T, E::InvalidSourceModule>)
                return fmt::format("InvalidSourceModule({}, {})", e.type, e.module);
            else if constexpr (std::is_same_v<T, E::InvalidDestinationModule>)
                return fmt::format("InvalidDestinationModule({}, {})", e.type, e.module);
            else if constexpr (std::is_same_v<T, E::InvalidModule>)
                return fmt::format("InvalidModule({}, {}, {})", e.type, e.source, e.destination);
            else if constexpr (std::is_same_v<T, E::DecodingError>)
                return fmt::format("DecodingError({})", e.error.debug_text());
            else {
                // The message is quoted and escaped by the JSON string writer; line and column are
                // always printed as 0.
                std::string quoted;
                wv::utils::json::append_string(quoted, e.message);
                return fmt::format("JsonError(Error({}, line: 0, column: 0))", quoted);
            }
        },
        value);
}

std::atomic<bool>& QAB_USE_CTRL_BOX() {
    // The function-local static is initialised once, on first call. Writers set it and
    // decode_qab_payload reads it with acquire ordering on each decode.
    static std::atomic<bool> flag{false};
    return flag;
}

ParseResult<zelto_proto::UMtrToApp> decode_umtr_to_app(std::span<const uint8_t> payload) {
    return decode_zelto<zelto_proto::UMtrToApp>(payload, "UMtrToApp");
}

ParseResult<zelto_proto::UMtrToMain> decode_umtr_to_main(std::span<const uint8_t> payload) {
    return decode_zelto<zelto_proto::UMtrToMain>(payload, "UMtrToMain");
}

ParseResult<ZeltoMessage> decode_zelto_payload(uint8_t source, uint8_t destination, std::span<const uint8_t> payload) {
    using namespace zelto_proto;
    const auto invalid = [&] {
        return std::unexpected(MsgParseError{MsgParseError::InvalidModule{MsgType::Zelto, source, destination}});
    };
    // Example: source 12 (motor slave) to destination 3 (App) decodes as UMtrToApp at index 3.
    // Source 3 to destination 3 passes every test and ends invalid.
    const HandClass s = classify(source), d = classify(destination);
    // Either byte outside the classes rejects the pair before any routing, with both bytes
    // reported.
    if (s == HandClass::Invalid || d == HandClass::Invalid) return invalid();
    if (s == HandClass::App && d == HandClass::Mcu)
        return zelto_as<1, UAppToMainStd>(payload, "UAppToMainStd");
    if (s == HandClass::App && d == HandClass::Mtr)
        return zelto_as<0, UAppToMtr>(payload, "UAppToMtr");
    if (s == HandClass::Mcu && d == HandClass::Mtr)
        return zelto_as<6, UMainToMtr>(payload, "UMainToMtr");
    if (s == HandClass::Mcu && d == HandClass::App)
        return zelto_as<4, UMainToAppStd>(payload, "UMainToAppStd");
    // A motor slave is routed like the motor, but only as a source; as a destination it matches no
    // rule.
    const bool from_motor = s == HandClass::Mtr || s == HandClass::MtrSlave;
    if (from_motor && d == HandClass::Mcu) return zelto_as<7, UMtrToMain>(payload, "UMtrToMain");
    if (from_motor && d == HandClass::App) return zelto_as<3, UMtrToApp>(payload, "UMtrToApp");
    return invalid();
}

ParseResult<QabMessage> decode_qab_payload(uint8_t source, uint8_t destination, std::span<const uint8_t> payload) {
    using namespace qab_proto;
    // Both bytes must be 1 to 3 before they are cast to QabModuleId; the source is checked first,
    // so a pair failing both reports only the source.
    if (source < 1 || source > 3)
        return std::unexpected(MsgParseError{MsgParseError::InvalidSourceModule{MsgType::Qab, source}});
    if (destination < 1 || destination > 3)
        return std::unexpected(MsgParseError{MsgParseError::InvalidDestinationModule{MsgType::Qab, destination}});
    const auto src = static_cast<QabModuleId>(source);
    const auto dst = static_cast<QabModuleId>(destination);
    if (src == QabModuleId::App) {
        if (dst == QabModuleId::App)
            return std::unexpected(MsgParseError{MsgParseError::InvalidDestinationModule{MsgType::Qab, 1}});
        if (dst == QabModuleId::Dongle)
            return qab_as<0, AppDongle>(payload, "AppDongle");
        // From App to the module that is neither App nor Dongle: a clear flag decodes AppSensor, a
        // set flag decodes AppToControlBox.
        if (!QAB_USE_CTRL_BOX().load(std::memory_order_acquire))
            return qab_as<2, AppSensor>(payload, "AppSensor");
        return qab_as<4, AppToControlBox>(payload, "AppToControlBox");
    }
    // Past this point the source is not App, so only messages addressed to App are decoded; any
    // other pair reports both bytes.
    if (dst != QabModuleId::App)
        return std::unexpected(MsgParseError{MsgParseError::InvalidModule{MsgType::Qab, source, destination}});
    if (src == QabModuleId::Dongle)
        return qab_as<1, DongleApp>(payload, "DongleApp");
    // The same flag picks SensorApp or ControlBoxToApp for the reply direction, so both directions
    // switch together.
    if (!QAB_USE_CTRL_BOX().load(std::memory_order_acquire))
        return qab_as<3, SensorApp>(payload, "SensorApp");
    return qab_as<5, ControlBoxToApp>(payload, "ControlBoxToApp");
}

}  // namespace wv::proto
