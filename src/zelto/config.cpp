/*
 * Holds the process-wide hand configuration. `init` stores a requested triple under `g_mutex`. The
 * first `global_config` read builds `g_global` from that triple, or from the defaults (V1Touch,
 * Modbus), and then publishes it through `g_built` so that later reads skip the lock. Because
 * `init` and the build take the same mutex, an `init` that races the first build either lands
 * before it or is checked against the values it fixed. The `is_*` and `assert_*` predicates read
 * through `global_config`, so each of them fixes the configuration as well.
 */
#include "zelto/config.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "utils/log.hpp"

namespace wv::zelto {
namespace {
constexpr std::string_view kTarget = "wv_zelto_sdk::zelto::config";

struct Triple {
    ZeltoFirmwareType fw;
    ZeltoProtocolType proto;
    uint64_t max_bytes;
};

// One guard for CONFIG_INIT and the build of GLOBAL_CONFIG, so that a late init and the first
// build can never both pass.
std::mutex g_mutex;
// Empty until an `init` succeeds; a second `init` finds it filled and fails.
std::optional<Triple> g_config_init;
ZeltoConfig g_global{ZeltoFirmwareType::V1Touch, ZeltoProtocolType::Modbus};
// Stored true only under the lock and with release, so a reader whose acquire load sees true also
// sees the values written to `g_global`.
std::atomic<bool> g_built{false};

// Held around fork(): a runtime thread may be building GLOBAL_CONFIG at that moment.
void lock_for_fork() { g_mutex.lock(); }
void unlock_after_fork() { g_mutex.unlock(); }
// Prepare locks the mutex, and both parent and child unlock it, so the child never starts with the
// mutex held by a thread that does not exist there.
[[maybe_unused]] const bool g_fork_handlers = pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork) == 0;

// Any value other than Modbus prints as "CanFd".
std::string_view protocol_text(ZeltoProtocolType p) { return p == ZeltoProtocolType::Modbus ? "Modbus" : "CanFd"; }
}  // namespace

std::string config_triple_text(ZeltoFirmwareType fw, ZeltoProtocolType proto, uint64_t max_bytes) {
    return fmt::format("({}, {}, {})", enum_name(fw), protocol_text(proto), max_bytes);
}

const ZeltoConfig& global_config() {
    if (g_built.load(std::memory_order_acquire)) [[likely]]
        return g_global;
    bool defaults = false;
    {
        std::lock_guard lk(g_mutex);
        // Checked again under the lock: another thread may have built the configuration between
        // the acquire load and taking the lock.
        if (!g_built.load(std::memory_order_relaxed)) {
            if (g_config_init) g_global = ZeltoConfig{g_config_init->fw, g_config_init->proto};
            else g_global = ZeltoConfig{ZeltoFirmwareType::V1Touch, ZeltoProtocolType::Modbus};
            // Taken inside the lock, so only the thread that did the build warns, and only when no
            // `init` came first.
            defaults = !g_config_init;
            g_built.store(true, std::memory_order_release);
        }
    }
    // Said once, by the read that fixed them: a hand of another generation would otherwise be
    // driven with the wrong register map without a word. Logged without the lock held (a record
    // may wait for the interpreter lock).
    if (defaults)
        WV_WARN(kTarget, "init_config was not called before the first hand call: using fw_type {}, protocol {}",
                enum_name(g_global.fw_type), protocol_text(g_global.protocol_type));
    return g_global;
}

Status ZeltoConfig::init(ZeltoFirmwareType fw_type, ZeltoProtocolType protocol_type, uint64_t max_bytes) {
    WV_INFO(kTarget, "ZeltoSDK initialized, fw_type: {}, protocol_type: {}", enum_name(fw_type),
            protocol_text(protocol_type));
    std::lock_guard lk(g_mutex);
    if (g_config_init) {
        return fatal_error("ZeltoConfig::init must be called before accessing GLOBAL_CONFIG: " +
                           config_triple_text(fw_type, protocol_type, max_bytes));
    }
    // The same values as those already built are accepted and stored. For example, after a default
    // build, init(V1Touch, Modbus, 1024) succeeds, while init(V2Basic, …) fails.
    if (g_built.load(std::memory_order_relaxed) &&
        (g_global.fw_type != fw_type || g_global.protocol_type != protocol_type)) {
        return fatal_error(fmt::format(
            "ZeltoConfig::init came too late: GLOBAL_CONFIG is already in force with fw_type: {}, protocol_type: {}; "
            "rejected {}",
            enum_name(g_global.fw_type), protocol_text(g_global.protocol_type),
            config_triple_text(fw_type, protocol_type, max_bytes)));
    }
    g_config_init = Triple{fw_type, protocol_type, max_bytes};
    return {};
}

bool ZeltoConfig::would_come_too_late(ZeltoFirmwareType fw_type, ZeltoProtocolType protocol_type) {
    // Takes no lock, and reads `g_global` only after the acquire load has seen it built; before
    // any build the answer is false.
    if (!g_built.load(std::memory_order_acquire)) return false;
    return g_global.fw_type != fw_type || g_global.protocol_type != protocol_type;
}

bool ZeltoConfig::is_canfd() { return global_config().protocol_type == ZeltoProtocolType::CanFd; }
// True for every firmware type except RS485Protobuf.
bool ZeltoConfig::is_modbus() { return global_config().fw_type != ZeltoFirmwareType::RS485Protobuf; }
bool ZeltoConfig::is_modbus_v1() {
    // The subtraction wraps in uint8_t, so only enum values 1 and 2 pass: 0 becomes 255, and 3
    // becomes 2, which is not below 2.
    return static_cast<uint8_t>(static_cast<uint8_t>(global_config().fw_type) - 1) < 2;
}
bool ZeltoConfig::is_modbus_v2() { return global_config().fw_type == ZeltoFirmwareType::V2Basic; }
bool ZeltoConfig::is_v1_touch() { return global_config().fw_type == ZeltoFirmwareType::V1Touch; }

Status ZeltoConfig::assert_modbus() {
    if (!is_modbus()) return fatal_error("assertion failed: Self::is_modbus()");
    return {};
}
Status ZeltoConfig::assert_modbus_v1() {
    if (!is_modbus_v1()) return fatal_error("assertion failed: Self::is_modbus_v1()");
    return {};
}
Status ZeltoConfig::assert_modbus_v2() {
    if (!is_modbus_v2()) return fatal_error("assertion failed: Self::is_modbus_v2()");
    return {};
}

// `g_global` keeps its old values, but with `g_built` false the next read rebuilds it from
// whatever `init` stores next.
void ZeltoConfig::reset_for_testing() {
    std::lock_guard lk(g_mutex);
    g_config_init.reset();
    g_built.store(false, std::memory_order_release);
}

}  // namespace wv::zelto
