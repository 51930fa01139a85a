#pragma once
// Text of single-precision floats from their shortest round-trip digits, laid out the two ways
// the messages need: the debug form of log lines and the JSON number form.
#include <cstddef>
#include <string>

namespace wv::utils {

// Debug form: plain with at least one fractional digit (1.0, 0.25) while 1e-4 <= |v| < 1e16 or
// v is zero; exponent form otherwise (1e-5, 2.5e16). NaN, inf, -inf.
void append_f32_debug(std::string& out, float v);
std::string f32_debug(float v);

// JSON form: plain when the decimal exponent kk of the shortest digits (10^(kk-1) <= |v| < 10^kk)
// lies in -5..13 (1.0, 0.000001), exponent form otherwise (1e-7, 1e13, 3.4028235e38).
// Non-finite values are written as null.
void append_f32_json(std::string& out, float v);
// The same at p, which has room for kF32JsonBound characters; returns the position after it.
inline constexpr size_t kF32JsonBound = 24;
char* put_f32_json(char* p, float v);
std::string f32_json(float v);

}  // namespace wv::utils
