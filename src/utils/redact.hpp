#pragma once
// The one way a value the device checks (a factory key, a confirmation value, a guard) is kept
// out of every text: log lines at any level, error texts, exception messages. A text that would
// show such a value shows "<redacted>" in its place, with the rest of its form unchanged.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace wv::utils {

inline constexpr std::string_view kRedacted = "<redacted>";

// The value's text, or "<redacted>" when it is secret.
template <class T>
std::string shown(const T& value, bool secret) {
    return secret ? std::string(kRedacted) : fmt::format("{}", value);
}

// "[1, 3, <redacted>, 7]": the items' texts, each secret one (hidden(index) true) redacted.
template <class T, class Hidden>
std::string list_text(std::span<const T> items, Hidden hidden) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += shown(items[i], static_cast<bool>(hidden(i)));
    }
    return out + "]";
}

// The text with every occurrence of `secret` replaced by "<redacted>", for texts whose form this
// code does not build (a device's or a library's message). An empty secret leaves it unchanged.
std::string redact_text(std::string text, std::string_view secret);

}  // namespace wv::utils
