#pragma once
// The port registry: the links open in this process, keyed by the device they are, and the
// ports that a firmware update holds. The bus context opens through it, so that every client of
// one device shares one link under any of its names; a firmware update takes its port from it.
// It sits below the context and knows a link only as a RegisteredLink.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "serial/serialport.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

// Text of the refusal to open a port that this process has open at another rate.
std::string already_open_text(const std::string& port, uint32_t baud);
// Text of the refusal to use a port while a firmware update holds it.
std::string in_update_text(const std::string& port);

// What the registry asks of an open link (the bus context's shared state is one).
class RegisteredLink {
public:
    virtual ~RegisteredLink() = default;
    virtual bool closed() const = 0;
    // Serial links: the rate the link runs at, which another open of the device must ask for.
    virtual uint32_t baud_rate() const = 0;
    // The link sends its first request only after `until`: an earlier link of the device may
    // still be answered until then.
    virtual void settle_first(std::chrono::steady_clock::time_point until) = 0;
};

// The open link of the device `id` for an open of `path` at `baud_rate`: null when there is none
// (or only a closed one), or the refusal: "port {path} is already open at {baud} baud" when the
// link runs at another rate, the in-use text while an update holds the device.
Result<std::shared_ptr<RegisteredLink>> find_serial_link(const wv::serial::DeviceId& id, const std::string& path,
                                                         uint32_t baud_rate);
// Enters `fresh`, just opened, as the link of the device `id`, and returns it; or returns the
// link that another open of the device entered first (then `fresh` is not entered), or the
// refusal of find_serial_link. An entered link waits out the device's unsettled window first.
Result<std::shared_ptr<RegisteredLink>> enter_serial_link(const wv::serial::DeviceId& id, const std::string& path,
                                                          std::shared_ptr<RegisteredLink> fresh);
// The one CAN FD link of the process: the open one, or the one `make` builds (with the
// registry's lock held), entered.
std::shared_ptr<RegisteredLink> canfd_link(const std::function<std::shared_ptr<RegisteredLink>()>& make);

// A firmware update's hold on its serial port in the port registry: while it lives, no link of
// that device is opened under any name, and the calls of the clients whose link it closed fail
// with the in-use text. Dropping it removes the port's entry.
class PortUpdateHold {
public:
    explicit PortUpdateHold(wv::serial::DeviceId id) : id_(id) {}
    ~PortUpdateHold();
    PortUpdateHold(const PortUpdateHold&) = delete;
    PortUpdateHold& operator=(const PortUpdateHold&) = delete;

private:
    wv::serial::DeviceId id_;
};

// Holds the device `id` (opened as `path`) for a firmware update. Fails with the in-use text
// when an update holds it already.
Result<std::unique_ptr<PortUpdateHold>> hold_device_for_update(const wv::serial::DeviceId& id,
                                                               const std::string& path);
// Whether a firmware update holds the device `id`.
bool device_in_update(const wv::serial::DeviceId& id);

// Until `until` a closed link's abandoned last exchange may still be answered: the device's
// next link waits it out before its first request.
void note_unsettled(const wv::serial::DeviceId& id, std::chrono::steady_clock::time_point until);

}  // namespace wv::modbus
