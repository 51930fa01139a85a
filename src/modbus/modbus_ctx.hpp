#pragma once
// The bus context of one hand client and its register operations. Serial road: Modbus RTU with a
// per-attempt deadline and three attempts. CAN FD road: one exchange through the host's callables.
// The road is chosen per request from the configured protocol type.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "modbus/frame.hpp"
#include "modbus/rtu_client.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

inline constexpr const char* kCtxTarget = "wv_zelto_sdk::modbus::modbus_ctx";
inline constexpr int kAttempts = 3;

class ModbusCtx {
public:
    std::string port_name;
    std::unique_ptr<RtuClient> client;  // serial contexts only
    uint32_t canfd_bitrate_kbps = 0;
    std::optional<bool> canfd_driver;  // CAN FD contexts only
    uint8_t current_slave_id = 1;
    uint32_t baud_rate = 0;  // serial contexts: sets the per-attempt deadline
    // The runtime worker that serves this context's port; its operations run there too, so an
    // exchange never changes threads.
    asio::any_io_executor home;

    static Result<std::unique_ptr<ModbusCtx>> open_serial(const std::string& path, uint32_t baud_rate);
    static std::unique_ptr<ModbusCtx> canfd(uint32_t bitrate_kbps, uint8_t slave_id);

    asio::awaitable<Result<std::vector<uint16_t>>> read_holding_registers(uint8_t slave, uint16_t address,
                                                                          uint16_t count);
    asio::awaitable<Result<std::vector<uint16_t>>> read_input_registers(uint8_t slave, uint16_t address,
                                                                        uint16_t count);
    asio::awaitable<Status> write_single_register(uint8_t slave, uint16_t address, uint16_t value);
    asio::awaitable<Status> write_multiple_registers(uint8_t slave, uint16_t address, std::vector<uint16_t> values);

    asio::awaitable<Result<uint16_t>> read_holding_register(uint8_t slave, uint16_t address);
    asio::awaitable<Result<bool>> read_holding_register_bool(uint8_t slave, uint16_t address);
    asio::awaitable<Result<uint16_t>> read_input_register(uint8_t slave, uint16_t address);
    asio::awaitable<Result<std::string>> read_input_registers_as_string(uint8_t slave, uint16_t address,
                                                                        uint16_t count);

    // Raw CAN FD frame exchange (firmware update).
    asio::awaitable<Result<std::vector<uint8_t>>> canfd_send_raw(uint8_t slave, std::vector<uint8_t> bytes);

    Status close();

private:
    asio::awaitable<Result<std::vector<uint16_t>>> serial_road(uint8_t slave, Request req, std::string op);
    asio::awaitable<Result<std::vector<uint16_t>>> canfd_read(uint8_t slave, Request req);
    asio::awaitable<Status> canfd_write(uint8_t slave, Request req, std::string op);
    asio::awaitable<Result<std::vector<uint16_t>>> read(uint8_t slave, Request req);
    asio::awaitable<Status> write(uint8_t slave, Request req);
};

// A reference-counted handle to one context behind a FIFO lock with one permit.
class SharedModbusCtx {
    struct Inner {
        explicit Inner(std::unique_ptr<ModbusCtx> c) : ctx(std::move(c)) {}
        wv::runtime::AsyncMutex mutex;
        std::unique_ptr<ModbusCtx> ctx;
    };

public:
    class Locked {
    public:
        Locked(std::shared_ptr<Inner> in, wv::runtime::AsyncMutex::Guard g) : inner_(std::move(in)), guard_(std::move(g)) {}
        ModbusCtx& operator*() const { return *inner_->ctx; }
        ModbusCtx* operator->() const { return inner_->ctx.get(); }

    private:
        std::shared_ptr<Inner> inner_;
        wv::runtime::AsyncMutex::Guard guard_;
    };

    SharedModbusCtx() = default;
    explicit SharedModbusCtx(std::unique_ptr<ModbusCtx> ctx) : inner_(std::make_shared<Inner>(std::move(ctx))) {}

    // Waits for the permit, first come first served; throws operation_aborted when cancelled.
    asio::awaitable<Locked> lock() const;
    bool valid() const { return inner_ != nullptr; }
    // Where the context's operations should run (its port's worker).
    asio::any_io_executor executor() const { return inner_->ctx->home; }
    long use_count() const { return inner_.use_count(); }
    // Tests: the context without taking the lock.
    ModbusCtx* unsafe_get() const { return inner_ ? inner_->ctx.get() : nullptr; }

private:
    std::shared_ptr<Inner> inner_;
};

// Texts of the errors for a context that lacks what the configured link needs.
inline constexpr const char* kNoRtuClient =
    "no Modbus RTU client: this client was opened for CAN FD, but the configured protocol is Modbus";
inline constexpr const char* kNoCanFdDriver =
    "no CAN FD driver: this client was opened on a serial port, but the configured protocol is CanFd";

}  // namespace wv::modbus
