#pragma once
// The port registry: the links open in this process, keyed by the device they are, and the
// ports that a firmware update holds. SharedModbusCtx opens through it, so that every client of
// one device shares one link under any of its names; a firmware update takes its port from it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "serial/serialport.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

class ModbusCtx;

// Text of the refusal to open a port that this process has open at another rate.
std::string already_open_text(const std::string& port, uint32_t baud);
// Text of the refusal to use a port while a firmware update holds it.
std::string in_update_text(const std::string& port);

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

// Closes the serial link of `ctx` and holds its port for a firmware update. Fails with the
// in-use text when an update holds the port already.
Result<std::unique_ptr<PortUpdateHold>> hold_port_for_update(ModbusCtx& ctx);
// The in-use error when a firmware update holds the port of `ctx`, else nothing.
std::optional<Error> port_in_update(const ModbusCtx& ctx);

// Leaves the window in which a closed link's abandoned last exchange may still be answered with
// the registry: the device's next link waits it out before its first request.
void note_unsettled(ModbusCtx& ctx);

}  // namespace wv::modbus
