#pragma once
// The texts of an operating system error, as the serial files word them.
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace wv::serial {

inline std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

inline std::string errno_text(const char* what, int err) { return fmt::format("{}: {}", what, os_error_text(err)); }

}  // namespace wv::serial
