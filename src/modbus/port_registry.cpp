#include "modbus/port_registry.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "modbus/modbus_ctx.hpp"
#include "runtime/fork.hpp"

namespace wv::modbus {

std::string already_open_text(const std::string& port, uint32_t baud) {
    return fmt::format("port {} is already open at {} baud", port, baud);
}

std::string in_update_text(const std::string& port) {
    return fmt::format("port {} is in use by a firmware update", port);
}

namespace {
// The registry's lock is held only to look up or change an entry: never across an open (which
// logs) or any wait.
struct PortEntry {
    std::weak_ptr<SharedModbusCtx::Inner> link;
    bool updating = false;  // a firmware update holds the port
    // A closed link's abandoned exchange may still be answered until then: the next link of the
    // device waits it out before its first request.
    std::chrono::steady_clock::time_point unsettled_until{};
};
struct PortRegistry {
    std::mutex m;
    std::map<wv::serial::DeviceId, PortEntry> serial;
    std::weak_ptr<SharedModbusCtx::Inner> canfd;
};
// One registry per process, never destroyed (clients may be released during exit). A child of
// fork() starts with an empty one: the parent's links are not the child's to share.
PortRegistry& registry() {
    static wv::runtime::PerProcess<PortRegistry> t;
    return t.get();
}

// The open link of the device `id` for an open of `path` at `baud_rate` (the caller holds the
// lock): null when there is none, or the refusal.
Result<std::shared_ptr<SharedModbusCtx::Inner>> live_link(PortRegistry& t, const wv::serial::DeviceId& id,
                                                          const std::string& path, uint32_t baud_rate) {
    auto it = t.serial.find(id);
    if (it == t.serial.end()) return nullptr;
    if (it->second.updating) return op_error(in_update_text(path));
    auto in = it->second.link.lock();
    if (!in || in->ctx->closed()) return nullptr;
    if (in->ctx->baud_rate != baud_rate) return op_error(already_open_text(path, in->ctx->baud_rate));
    return in;
}
}  // namespace

void note_unsettled(ModbusCtx& ctx) {
    if (!ctx.port_id) return;
    auto until = ctx.exchanges.unsettled_until();
    if (!until) return;
    auto& t = registry();
    std::lock_guard lk(t.m);
    auto& entry = t.serial[*ctx.port_id];
    entry.unsettled_until = std::max(entry.unsettled_until, *until);
}

std::optional<Error> port_in_update(const ModbusCtx& ctx) {
    if (!ctx.port_id) return std::nullopt;
    auto& t = registry();
    std::lock_guard lk(t.m);
    auto it = t.serial.find(*ctx.port_id);
    if (it == t.serial.end() || !it->second.updating) return std::nullopt;
    return Error::op(in_update_text(ctx.port_name), Error::Code::Closed);
}

Result<std::unique_ptr<PortUpdateHold>> hold_port_for_update(ModbusCtx& ctx) {
    if (!ctx.port_id) return op_error(closed_text(ctx.port_name), Error::Code::Closed);
    {
        auto& t = registry();
        std::lock_guard lk(t.m);
        auto& entry = t.serial[*ctx.port_id];
        if (entry.updating) return op_error(in_update_text(ctx.port_name));
        entry.updating = true;
    }
    auto hold = std::make_unique<PortUpdateHold>(*ctx.port_id);
    if (auto st = ctx.close(); !st) return std::unexpected(st.error());
    return hold;
}

PortUpdateHold::~PortUpdateHold() {
    auto& t = registry();
    std::lock_guard lk(t.m);
    t.serial.erase(id_);
}

Result<SharedModbusCtx> SharedModbusCtx::open_serial(const std::string& path, uint32_t baud_rate,
                                                     CanFdConfigured configured) {
    auto& t = registry();
    // A path that cannot be examined is left to the open, which fails with the system's text.
    if (auto id = wv::serial::device_id_of(path)) {
        std::lock_guard lk(t.m);
        auto found = live_link(t, *id, path, baud_rate);
        if (!found) return std::unexpected(found.error());
        if (*found) return SharedModbusCtx(std::move(*found));
    }
    auto opened = ModbusCtx::open_serial(path, baud_rate, configured);
    if (!opened) return std::unexpected(opened.error());
    auto fresh = std::make_shared<Inner>(std::move(*opened));
    // The device the descriptor is decides (the name may have moved since it was examined).
    const auto id = fresh->ctx->port_id;
    if (!id) {
        (void)fresh->ctx->close();
        return op_error(fmt::format("{}: the opened port cannot be examined", path));
    }
    std::lock_guard lk(t.m);
    auto found = live_link(t, *id, path, baud_rate);
    if (!found || *found) {
        // An update holds the device, or another open of it won the race: drop ours.
        (void)fresh->ctx->close();
        if (!found) return std::unexpected(found.error());
        return SharedModbusCtx(std::move(*found));
    }
    auto& entry = t.serial[*id];
    entry.link = fresh;
    if (entry.unsettled_until > std::chrono::steady_clock::now())
        fresh->ctx->exchanges.settle_first(entry.unsettled_until);
    return SharedModbusCtx(std::move(fresh));
}

SharedModbusCtx SharedModbusCtx::canfd(uint32_t bitrate_kbps, uint8_t slave_id, CanFdHooks* hooks,
                                       CanFdConfigured configured) {
    auto& t = registry();
    std::lock_guard lk(t.m);
    // A closed link is replaced: its clients stay closed, the new one works.
    if (auto in = t.canfd.lock(); in && !in->ctx->closed()) return SharedModbusCtx(std::move(in));
    auto in = std::make_shared<Inner>(ModbusCtx::canfd(bitrate_kbps, slave_id, hooks, configured));
    t.canfd = in;
    return SharedModbusCtx(std::move(in));
}

}  // namespace wv::modbus
