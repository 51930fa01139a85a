#include "utils/log.hpp"

namespace wv::log {
namespace detail {
// Until the Python face (or a test) sets a level, everything up to Trace may pass to a sink.
std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(Level::Trace)};
std::atomic<Sink*> g_sink{nullptr};

void dispatch(Level level, std::string_view target, std::string message, const char* file, uint32_t line) {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr || !sink->enabled(level, target)) return;
    sink->write(Record{level, target, message, file, line});
}
}  // namespace detail

bool install_sink(Sink* sink) {
    Sink* expected = nullptr;
    return detail::g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

Sink* replace_sink_for_testing(Sink* sink) { return detail::g_sink.exchange(sink, std::memory_order_acq_rel); }

void set_max_level(Level level) { detail::g_max_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed); }
Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

}  // namespace wv::log
