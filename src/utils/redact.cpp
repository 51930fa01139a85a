/*
 * Replaces every occurrence of a secret in a text with the marker.
 */
#include "utils/redact.hpp"

namespace wv::utils {

std::string redact_text(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    // The next search starts past the inserted marker, so the marker itself is never searched
    // again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
        text.replace(at, secret.size(), kRedacted);
    return text;
}

}  // namespace wv::utils
