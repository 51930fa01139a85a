#pragma once
// The system's one logging facade. Records carry level, target (a module path such as
// "wv_zelto_sdk::zelto::api"), message and source site. A single process-wide sink receives
// them; the Python face installs the bridge to Python's `logging` at import.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace wv::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const char* file;
    uint32_t line;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Cheap pre-check, called without any lock held; may return true and still drop later.
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink. Returns false when one is installed already.
bool install_sink(Sink* sink);
// Tests only: swap the sink whatever is installed; returns the previous one.
Sink* replace_sink_for_testing(Sink* sink);

void set_max_level(Level level);
Level max_level();

namespace detail {
extern std::atomic<uint8_t> g_max_level;
extern std::atomic<Sink*> g_sink;
void dispatch(Level level, std::string_view target, std::string message, const char* file, uint32_t line);
}  // namespace detail

inline bool would_log(Level level) {
    return static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
           detail::g_sink.load(std::memory_order_acquire) != nullptr;
}

// Whether a record of this level and target would reach the sink (the sink's own cheap pre-check
// included).
inline bool enabled(Level level, std::string_view target) {
    if (static_cast<uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
    Sink* sink = detail::g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(level, target);
}

template <class... Args>
void write(Level level, std::string_view target, const char* file, uint32_t line,
           fmt::format_string<Args...> f, Args&&... args) {
    detail::dispatch(level, target, fmt::format(f, std::forward<Args>(args)...), file, line);
}

}  // namespace wv::log

// The level (and the sink's pre-check) is tested before the arguments are evaluated or
// formatted: a disabled line costs nothing, whatever its arguments build.
#define WV_LOG(level, target, ...)                                                  \
    do {                                                                            \
        if (::wv::log::enabled(level, target)) [[unlikely]]                         \
            ::wv::log::write(level, target, __FILE__, __LINE__, __VA_ARGS__);       \
    } while (0)
#define WV_ERROR(target, ...) WV_LOG(::wv::log::Level::Error, target, __VA_ARGS__)
#define WV_WARN(target, ...) WV_LOG(::wv::log::Level::Warn, target, __VA_ARGS__)
#define WV_INFO(target, ...) WV_LOG(::wv::log::Level::Info, target, __VA_ARGS__)
#define WV_DEBUG(target, ...) WV_LOG(::wv::log::Level::Debug, target, __VA_ARGS__)
#define WV_TRACE(target, ...) WV_LOG(::wv::log::Level::Trace, target, __VA_ARGS__)
