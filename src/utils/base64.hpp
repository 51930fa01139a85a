#pragma once
// Standard base64 (RFC 4648 alphabet, padded with '=', no line breaks).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace wv::utils {

constexpr size_t base64_length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Writes the text of `data` at p, which has room for base64_length(data.size()) characters;
// returns the position after it.
char* put_base64(char* p, std::span<const uint8_t> data);
void append_base64(std::string& out, std::span<const uint8_t> data);
std::string base64_encode(std::span<const uint8_t> data);

namespace detail {
// put_base64's two paths, so the tests reach both on any machine: the portable one, and the
// vector one this machine runs (null where it has none).
using PutBase64 = char* (*)(char* p, std::span<const uint8_t> data);
char* put_base64_scalar(char* p, std::span<const uint8_t> data);
PutBase64 put_base64_vector();
}  // namespace detail

}  // namespace wv::utils
