#pragma once
// The update's own port: the hand's serial port opened again at the update's speed (one
// SerialPort), read and written only by the update's task (on one runtime worker), closed with
// the object or by close(). It keeps the update's hold on the port in the port registry until
// it is closed. A read waits until a deadline, so that no wait of the update is unbounded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "modbus/modbus_ctx.hpp"
#include "modbus/port_registry.hpp"
#include "runtime/runtime.hpp"
#include "serial/port_io.hpp"
#include "serial/serialport.hpp"

#include "utils/error.hpp"

namespace wv::zelto::device_ota {

// Where an update runs: a runtime worker (the port's, when the client has one), never the thread
// of the event loop whose call started it. The update outlives that call, and on the loop's
// thread each of its steps would wait for the loop's next turn.
inline asio::any_io_executor update_worker(const wv::modbus::ModbusCtx& ctx) {
    return ctx.home ? ctx.home : wv::runtime::next_worker();
}

class UpdatePort {
public:
    // Opens `path` raw at `baud`, served by `ex` (the executor of the task that uses it).
    static Result<std::shared_ptr<UpdatePort>> open(const std::string& path, uint32_t baud, asio::any_io_executor ex,
                                                    std::unique_ptr<wv::modbus::PortUpdateHold> hold);
    UpdatePort(std::unique_ptr<wv::serial::SerialPort> port, std::unique_ptr<wv::modbus::PortUpdateHold> hold);

    // Closes the port and gives up the hold (the update has ended).
    void close();
    // What closes `port` (if it still exists) as the update ends, so that the device can be
    // opened again by the time the end is reported.
    static std::function<void()> closer(const std::shared_ptr<UpdatePort>& port);

    // Writes all bytes; the error's text otherwise.
    asio::awaitable<Status> write(std::vector<uint8_t> bytes);
    // The bytes of one read, nullopt when `until` passed first, or the error of a failed read
    // (end of stream included).
    asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> read_until(std::chrono::steady_clock::time_point until);

private:
    std::unique_ptr<wv::modbus::PortUpdateHold> hold_;  // given up after the port is closed
    std::unique_ptr<wv::serial::SerialPort> port_;
    wv::serial::PortIo io_;  // the update's writes and reads, and the deadline of each read
};

}  // namespace wv::zelto::device_ota
