/*
 * Builds the records' text forms, DeviceInfo's JSON and the motor-position checks. Each
 * description() turns fields into "name: value" entries through text_of, then lays them out on one
 * line or as a block. ActionSequence nests each row's own block inside a bracketed list. The
 * MotorStatusData checks compare positions with kClosedPositions or with zero, and states with
 * MotorState::Idle.
 */
#include "zelto/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "utils/json.hpp"

namespace wv::zelto {
namespace {

// Values inside the text forms: integers in decimal (bytes too), enumeration members by name,
// lists in square brackets separated by ", ".
template <class T>
std::string text_of(const T& v) {
    // Integers pass through long long so uint8_t and int8_t print as numbers, not characters: a
    // position byte 55 gives "55". Enumerations are not integral types, so they take the else
    // branch and their fmt formatter.
    if constexpr (std::is_integral_v<T>) return fmt::format("{}", static_cast<long long>(v));
    else return fmt::format("{}", v);
}
// Vectors take this overload, and their elements go back through text_of: {1, 2} gives "[1, 2]",
// and an empty list gives "[]".
template <class T>
std::string text_of(const std::vector<T>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += text_of(list[i]);
    }
    out += ']';
    return out;
}

template <class T>
std::string entry(std::string_view name, const T& v) {
    return fmt::format("{}: {}", name, text_of(v));
}

// "Name { a: 1, b: 2 }"
std::string one_line(std::string_view name, std::initializer_list<std::string> entries) {
    // Doubled braces print one brace each, so a default SerialPortCfg gives "SerialPortCfg {
    // slave_id: 0, baudrate: Baud115200 }".
    return fmt::format("{} {{ {} }}", name, fmt::join(entries, ", "));
}

// Block form: each line on its own, indented by ten spaces, a tab and a space; the closing brace
// on a line of its own indented by six spaces. `comma_after_last` puts "," after the last line too.
std::string block(std::string_view name, std::initializer_list<std::string> lines, bool comma_after_last) {
    std::string out = fmt::format("{} {{", name);
    size_t i = 0;
    for (const auto& line : lines) {
        out += "\n          \t ";
        out += line;
        // i counts the lines already written, so every line but the last gets a comma unless
        // comma_after_last is set. All four MotorStatusData lines end in ",", while TouchRawData's
        // fifth line does not.
        if (++i < lines.size() || comma_after_last) out += ',';
    }
    out += "\n      }";
    return out;
}

// Puts several entries on one block line, as TouchFingerItem groups its forces, directions and
// proximities three to a line.
std::string joined(std::initializer_list<std::string> entries) { return fmt::format("{}", fmt::join(entries, ", ")); }

}  // namespace

std::string SerialPortCfg::description() const {
    return one_line("SerialPortCfg", {entry("slave_id", slave_id), entry("baudrate", baudrate)});
}

std::string DeviceInfo::description() const {
    return one_line("DeviceInfo", {entry("sku_type", sku_type), "serial_number: " + serial_number,
                                   "firmware_version: " + firmware_version});
}

std::string DeviceInfo::serialize() const {
    std::string out;
    utils::json::ObjectWriter obj(out);
    // sku_type is written as its member name, not its number.
    utils::json::append_string(obj.key("sku_type"), enum_name(sku_type));
    utils::json::append_string(obj.key("serial_number"), serial_number);
    utils::json::append_string(obj.key("firmware_version"), firmware_version);
    obj.close();
    return out;
}

bool MotorStatusData::is_closed() const {
    // Only the first n positions count, bounded by the six thresholds. {60, 55, 99, 99, 99, 95} is
    // closed, but 54 in second place makes it not closed. An empty list counts as both closed and
    // opened.
    size_t n = std::min(positions.size(), kClosedPositions.size());
    for (size_t i = 0; i < n; ++i)
        if (positions[i] < kClosedPositions[i]) return false;
    return true;
}

bool MotorStatusData::is_opened() const {
    size_t n = std::min(positions.size(), kClosedPositions.size());
    for (size_t i = 0; i < n; ++i)
        if (positions[i] != 0) return false;
    return true;
}

bool MotorStatusData::is_idle() const {
    // Unlike is_closed and is_opened, any length other than six makes the hand not idle.
    if (currents.size() != 6 || states.size() != 6) return false;
    for (int8_t c : currents)
        if (c != 0) return false;
    for (MotorState s : states)
        if (s != MotorState::Idle) return false;
    return true;
}

std::string MotorStatusData::description() const {
    return block("MotorStatusData",
                 {entry("positions", positions), entry("speeds", speeds), entry("currents", currents),
                  entry("states", states)},
                 true);
}

Result<std::vector<MotorState>> motor_states_from_bytes(std::span<const uint8_t> bytes) {
    std::vector<MotorState> out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) {
        // The first byte without a MotorState member returns its error and drops the states
        // already made, so {0, 1, 4} fails at 4. An empty span gives an empty list.
        auto s = enum_from<MotorState>(b);
        if (!s) return std::unexpected(s.error());
        out.push_back(*s);
    }
    return out;
}

std::string LedInfo::description() const {
    return one_line("LedInfo", {entry("color", color), entry("mode", mode)});
}

std::string ButtonPressEvent::description() const {
    return one_line("ButtonPressEvent",
                    {entry("timestamp", timestamp), entry("button_id", button_id), entry("press_state", press_state)});
}

std::string TurboConfig::description() const {
    return one_line("TurboConfig", {entry("interval", interval), entry("duration", duration)});
}

std::string TouchFingerItem::description() const {
    return block("TouchFingerItem",
                 {joined({entry("normal_force1", normal_force1), entry("normal_force2", normal_force2),
                          entry("normal_force3", normal_force3)}),
                  joined({entry("tangential_force1", tangential_force1), entry("tangential_force2", tangential_force2),
                          entry("tangential_force3", tangential_force3)}),
                  joined({entry("tangential_direction1", tangential_direction1),
                          entry("tangential_direction2", tangential_direction2),
                          entry("tangential_direction3", tangential_direction3)}),
                  joined({entry("self_proximity1", self_proximity1), entry("self_proximity2", self_proximity2),
                          entry("mutual_proximity", mutual_proximity)}),
                  entry("status", status)},
                 false);
}

std::string TouchRawData::description() const {
    return block("TouchRawData",
                 {entry("thumb", thumb), entry("index", index), entry("middle", middle), entry("ring", ring),
                  entry("pinky", pinky)},
                 false);
}

std::string ActionSequenceItem::description() const {
    return block("ActionSequenceItem",
                 {entry("index", index), entry("duration", duration), entry("mode", mode),
                  entry("positions", positions), entry("durations", durations), entry("speeds", speeds),
                  entry("currents", currents)},
                 false);
}

std::string ActionSequence::description() const {
    // Rows appear as their own block descriptions inside brackets, so each row block sits within
    // the sequence's "data" line. No rows give "data: []".
    std::string rows = "[";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) rows += ", ";
        rows += data[i].description();
    }
    rows += ']';
    return block("ActionSequence", {entry("action_id", action_id), "data: " + rows}, false);
}

}  // namespace wv::zelto
