#pragma once
// One bus call each, made under the bus lock as the operations make them, for the tests of the
// serial and CAN FD links.
#include <cstdint>
#include <utility>
#include <vector>

#include "modbus/modbus_ctx.hpp"

namespace wvtest {

inline asio::awaitable<wv::Result<std::vector<uint16_t>>> read_holding(wv::modbus::SharedModbusCtx ctx, uint8_t slave,
                                                                       uint16_t a, uint16_t n) {
    auto bus = co_await ctx.lock();
    co_return co_await bus->read_holding_registers(slave, a, n);
}

inline asio::awaitable<wv::Status> write_one(wv::modbus::SharedModbusCtx ctx, uint8_t slave, uint16_t a, uint16_t v) {
    auto bus = co_await ctx.lock();
    co_return co_await bus->write_single_register(slave, a, v);
}

inline asio::awaitable<wv::Status> write_many(wv::modbus::SharedModbusCtx ctx, uint8_t slave, uint16_t a,
                                              std::vector<uint16_t> v) {
    auto bus = co_await ctx.lock();
    co_return co_await bus->write_multiple_registers(slave, a, std::move(v));
}

}  // namespace wvtest
