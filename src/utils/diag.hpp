#pragma once
// The second, separate channel: diagnostic events of our own stand-ins for platform libraries
// (Modbus RTU client, serial layer, runtime). The system's records never go here; they go to
// Python's logging through wv::log. `init_config` installs a console writer for this channel.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/error.hpp"
#include "utils/log.hpp"

namespace wv::diag {

using Level = wv::log::Level;

struct ConsoleOptions {
    Level level = Level::Info;
    bool colors = true;
    std::FILE* out = stdout;  // tests may point it elsewhere
};

// Installs the console writer once per process; a second call fails "Failed to set subscriber: ...".
Status install_console(const ConsoleOptions& opts);
// True when colours stay on: NO_COLOR absent, or present but empty.
bool colors_from_env();
bool enabled(Level level);
void emit(Level level, std::string_view target, const char* file, uint32_t line, std::string message);
// One formatted console line without the trailing newline (exposed for tests).
std::string format_line(Level level, std::string_view target, const char* file, uint32_t line,
                        std::string_view message, bool colors, std::string_view timestamp);

}  // namespace wv::diag

#define WV_DIAG(level, target, ...)                                                         \
    do {                                                                                    \
        if (::wv::diag::enabled(level)) [[unlikely]]                                        \
            ::wv::diag::emit(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    } while (0)
