#include "modbus/port_registry.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>

#include <fmt/format.h>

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
    std::weak_ptr<RegisteredLink> link;
    bool updating = false;  // a firmware update holds the port
    // A closed link's abandoned exchange may still be answered until then: the next link of the
    // device waits it out before its first request.
    std::chrono::steady_clock::time_point unsettled_until{};
};
struct PortRegistry {
    std::mutex m;
    std::map<wv::serial::DeviceId, PortEntry> serial;
    std::weak_ptr<RegisteredLink> canfd;
};
// One registry per process, never destroyed (clients may be released during exit). A child of
// fork() starts with an empty one: the parent's links are not the child's to share.
PortRegistry& registry() {
    static wv::runtime::PerProcess<PortRegistry> t;
    return t.get();
}

// find_serial_link with the lock held.
Result<std::shared_ptr<RegisteredLink>> live_link(PortRegistry& t, const wv::serial::DeviceId& id,
                                                  const std::string& path, uint32_t baud_rate) {
    auto it = t.serial.find(id);
    if (it == t.serial.end()) return nullptr;
    if (it->second.updating) return op_error(in_update_text(path));
    auto in = it->second.link.lock();
    if (!in || in->closed()) return nullptr;
    if (in->baud_rate() != baud_rate) return op_error(already_open_text(path, in->baud_rate()));
    return in;
}
}  // namespace

Result<std::shared_ptr<RegisteredLink>> find_serial_link(const wv::serial::DeviceId& id, const std::string& path,
                                                         uint32_t baud_rate) {
    auto& t = registry();
    std::lock_guard lk(t.m);
    return live_link(t, id, path, baud_rate);
}

Result<std::shared_ptr<RegisteredLink>> enter_serial_link(const wv::serial::DeviceId& id, const std::string& path,
                                                          std::shared_ptr<RegisteredLink> fresh) {
    auto& t = registry();
    std::lock_guard lk(t.m);
    auto found = live_link(t, id, path, fresh->baud_rate());
    if (!found || *found) return found;
    auto& entry = t.serial[id];
    entry.link = fresh;
    // Before anyone else can find the link.
    if (entry.unsettled_until > std::chrono::steady_clock::now()) fresh->settle_first(entry.unsettled_until);
    return fresh;
}

std::shared_ptr<RegisteredLink> canfd_link(const std::function<std::shared_ptr<RegisteredLink>()>& make) {
    auto& t = registry();
    std::lock_guard lk(t.m);
    // A closed link is replaced: its clients stay closed, the new one works.
    if (auto in = t.canfd.lock(); in && !in->closed()) return in;
    auto in = make();
    t.canfd = in;
    return in;
}

void note_unsettled(const wv::serial::DeviceId& id, std::chrono::steady_clock::time_point until) {
    auto& t = registry();
    std::lock_guard lk(t.m);
    auto& entry = t.serial[id];
    entry.unsettled_until = std::max(entry.unsettled_until, until);
}

bool device_in_update(const wv::serial::DeviceId& id) {
    auto& t = registry();
    std::lock_guard lk(t.m);
    auto it = t.serial.find(id);
    return it != t.serial.end() && it->second.updating;
}

Result<std::unique_ptr<PortUpdateHold>> hold_device_for_update(const wv::serial::DeviceId& id,
                                                               const std::string& path) {
    auto& t = registry();
    {
        std::lock_guard lk(t.m);
        auto& entry = t.serial[id];
        if (entry.updating) return op_error(in_update_text(path));
        entry.updating = true;
    }
    try {
        return std::make_unique<PortUpdateHold>(id);
    } catch (...) {
        // No hold to clear the mark: it goes here, or the port would stay in an update for good.
        std::lock_guard lk(t.m);
        t.serial.erase(id);
        throw;
    }
}

PortUpdateHold::~PortUpdateHold() {
    auto& t = registry();
    std::lock_guard lk(t.m);
    t.serial.erase(id_);
}

}  // namespace wv::modbus
