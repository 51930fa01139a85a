/*
 * Console writer for the diagnostic channel. install_console claims the single installation slot,
 * stores the options and only then publishes the level. enabled reads that level. emit checks
 * enabled, then formats a line with a UTC timestamp and writes and flushes it while holding one
 * mutex. Until installation the level is zero, so every event is dropped.
 */
#include "utils/diag.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>

namespace wv::diag {
namespace {
// A message passes when its level's numeric value is at most the stored one.
std::atomic<uint8_t> g_level{0};  // 0: no writer installed
// Kept apart from g_level so that checking for an earlier install and claiming the slot happen in
// one compare-exchange.
std::atomic<bool> g_installed{false};
ConsoleOptions g_opts;
std::mutex g_write_mutex;

// A runtime thread may be writing a line at a fork: the child gets the lock anew (it guards only
// the writing; the stream's own lock the C library resets in the child).
void renew_write_mutex() { new (&g_write_mutex) std::mutex(); }
[[maybe_unused]] const bool g_fork_handler = pthread_atfork(nullptr, nullptr, &renew_write_mutex) == 0;

std::string now_utc() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    // The fraction of the current second, printed as six digits after the seconds.
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string_view level_field(Level l) {
    // The shorter names carry a leading space, so every level field is five characters wide.
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        default: return "TRACE";
    }
}

std::string_view level_color(Level l) {
    switch (l) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        default: return "\x1b[35m";
    }
}
}  // namespace

bool colors_from_env() {
    const char* v = std::getenv("NO_COLOR");
    // Colours stay on unless NO_COLOR holds a non-empty value.
    return v == nullptr || *v == '\0';
}

Status install_console(const ConsoleOptions& opts) {
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true))
        return fatal_error("Failed to set subscriber: a global default writer has already been set");
    {
        std::lock_guard lk(g_write_mutex);
        g_opts = opts;
    }
    // Stored last, with release: an emit whose acquire load sees a non-zero level also sees the
    // options written above.
    g_level.store(static_cast<uint8_t>(opts.level), std::memory_order_release);
    return {};
}

bool enabled(Level level) {
    auto l = g_level.load(std::memory_order_acquire);
    return l != 0 && static_cast<uint8_t>(level) <= l;
}

std::string format_line(Level level, std::string_view target, const char* file, uint32_t line,
                        std::string_view message, bool colors, std::string_view timestamp) {
    if (colors) {
        return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}:{}: {}", timestamp, level_color(level),
                           level_field(level), target, file ? file : "", line, message);
    }
    return fmt::format("{} {} {}: {}:{}: {}", timestamp, level_field(level), target, file ? file : "", line, message);
}

void emit(Level level, std::string_view target, const char* file, uint32_t line, std::string message) {
    if (!enabled(level)) return;
    std::lock_guard lk(g_write_mutex);
    // The timestamp is taken while the lock is held, so lines reach the stream in timestamp order.
    auto text = format_line(level, target, file, line, message, g_opts.colors, now_utc());
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), g_opts.out);
    std::fflush(g_opts.out);
}

}  // namespace wv::diag
