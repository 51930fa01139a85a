#include "runtime/out_of_memory.hpp"

#include <typeinfo>

namespace wv::runtime {
namespace {
// Constant-initialised: a probe told while other units load is never overwritten by this one's
// initialisation.
constinit std::atomic<StoppedProbe> g_stopped_probe{nullptr};
constinit std::atomic<ContextProbe> g_context_probe{nullptr};
}  // namespace

void learn_runtime_stopped(StoppedProbe probe) noexcept { g_stopped_probe.store(probe, std::memory_order_release); }

bool runtime_gone() noexcept {
    const StoppedProbe stopped = g_stopped_probe.load(std::memory_order_acquire);
    if (stopped == nullptr) return false;  // no runtime in this program: none to stop
    try {
        return stopped();
    } catch (...) {
        return false;  // its first look in this process needs memory: asked again next time
    }
}

void learn_worker_context(ContextProbe probe) noexcept { g_context_probe.store(probe, std::memory_order_release); }

asio::io_context* worker_context(const asio::any_io_executor& ex) noexcept {
    if (!ex) return nullptr;
    // This Asio's target<T>() casts without looking at the type: ask first.
    if (ex.target_type() == typeid(asio::io_context::executor_type))
        return &ex.target<asio::io_context::executor_type>()->context();
    const ContextProbe probe = g_context_probe.load(std::memory_order_acquire);
    return probe != nullptr ? probe(ex) : nullptr;
}

}  // namespace wv::runtime
