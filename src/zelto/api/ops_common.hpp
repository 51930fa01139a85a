#pragma once
// Small pieces shared by the setting, motion, link and factory operations (all within the
// operation frame of frame.hpp).
//
// Convention in these files: a coroutine called with arguments that own memory (vectors,
// strings, context handles) is first made into a named task and then awaited, never called
// inside the co_await expression itself; g++ 12 may destroy such arguments twice otherwise.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/error.hpp"
#include "utils/log.hpp"
#include "zelto/api/frame.hpp"

namespace wv::zelto::api {

// Soft gate: when the firmware lacks the feature the operation warns, sends nothing and returns
// its neutral value. True when the operation may go on.
inline bool soft_gate(bool supported, std::string_view deprecation_text) {
    if (!supported) WV_WARN(kApiTarget, "{}", deprecation_text);
    return supported;
}

// Debug form of an outcome in log lines: Ok(true), Ok(12) or Err(<text>).
template <class T>
std::string outcome_text(const Result<T>& r) {
    if (r) return fmt::format("Ok({})", *r);
    return fmt::format("Err({})", r.error().message);
}

}  // namespace wv::zelto::api
