#pragma once
// Standard base64 (RFC 4648 alphabet, padded with '=', no line breaks).
#include <cstdint>
#include <span>
#include <string>

namespace wv::utils {

void append_base64(std::string& out, std::span<const uint8_t> data);
std::string base64_encode(std::span<const uint8_t> data);

}  // namespace wv::utils
