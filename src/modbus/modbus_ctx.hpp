#pragma once
// The hand client's bus context: one link (serial RTU or CAN FD, chosen when the client is opened),
// the client loop above it (client_loop.hpp: attempts, quiet line, reply checks), and the register
// operations built on them. The CAN FD link reaches the host's callables, which the opener passes
// in.
//
// The road of a register operation is the configured protocol's: the opener may pass the
// configuration's question whether CAN FD is the configured protocol, which each register
// operation asks as it starts (after its own checks and log lines), since the configuration is
// fixed at its first read, which may come after the open. A register operation whose link is not
// the road's fails without traffic (kNoRtuClient, kNoCanFdDriver); without the question the road
// is the link's.
//
// Clients opened on the same port in one process share one context, so one link and one bus lock:
// their exchanges never interleave, and closing any of them closes the link for all. Every CAN FD
// client shares the one CAN FD context.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "modbus/canfd_link.hpp"
#include "modbus/client_loop.hpp"
#include "modbus/frame.hpp"
#include "modbus/link.hpp"
#include "modbus/port_registry.hpp"
#include "runtime/async_mutex.hpp"
#include "serial/serialport.hpp"
#include "utils/error.hpp"

namespace wv::modbus {

inline constexpr const char* kCtxTarget = "wv_zelto_sdk::modbus::modbus_ctx";

// True when the configuration names CAN FD as the protocol.
using CanFdConfigured = bool (*)();

class ModbusCtx {
public:
    std::string port_name;
    std::optional<wv::serial::DeviceId> port_id;  // serial contexts: the device opened
    std::unique_ptr<Link> link;  // the transport
    ClientLoop exchanges;        // the client loop, which runs each operation over it
    uint32_t canfd_bitrate_kbps = 0;
    uint8_t current_slave_id = 1;
    uint32_t baud_rate = 0;  // serial contexts: the link's rate (another open must ask for the same)
    CanFdConfigured canfd_configured = nullptr;  // none: any configuration takes the link
    // The runtime worker that serves this context's port and its timers. Operations of a task on
    // a worker run there; a hand call awaited by an event loop runs on the loop's thread, which
    // then watches the port for its replies itself.
    asio::any_io_executor home;

    ModbusCtx() = default;
    ModbusCtx(const ModbusCtx&) = delete;
    ModbusCtx& operator=(const ModbusCtx&) = delete;
    // A serial context leaves the answer window of an abandoned last exchange with the port
    // registry, for the device's next link.
    ~ModbusCtx();

    static Result<std::unique_ptr<ModbusCtx>> open_serial(const std::string& path, uint32_t baud_rate,
                                                          CanFdConfigured configured = nullptr);
    // `hooks`: the host's callables, which must outlive the context.
    static std::unique_ptr<ModbusCtx> canfd(uint32_t bitrate_kbps, uint8_t slave_id, CanFdHooks* hooks,
                                            CanFdConfigured configured = nullptr);

    asio::awaitable<Result<std::vector<uint16_t>>> read_holding_registers(uint8_t slave, uint16_t address,
                                                                          uint16_t count);
    asio::awaitable<Result<std::vector<uint16_t>>> read_input_registers(uint8_t slave, uint16_t address,
                                                                        uint16_t count);
    asio::awaitable<Status> write_single_register(uint8_t slave, uint16_t address, uint16_t value);
    asio::awaitable<Status> write_multiple_registers(uint8_t slave, uint16_t address, std::vector<uint16_t> values);

    asio::awaitable<Result<uint16_t>> read_holding_register(uint8_t slave, uint16_t address);
    asio::awaitable<Result<uint16_t>> read_input_register(uint8_t slave, uint16_t address);
    asio::awaitable<Result<std::string>> read_input_registers_as_string(uint8_t slave, uint16_t address,
                                                                        uint16_t count);

    // One register operation, started without a coroutine of its own: the awaitable of the
    // client loop's run (the operation's trace line is logged here). Its result goes through
    // with_closed_text(), which gives a closed link's error its final text; single-register reads
    // then through first_register(). The operations above are these three steps.
    asio::awaitable<Result<std::vector<uint16_t>>> begin(uint8_t slave, Request req);
    Result<std::vector<uint16_t>> with_closed_text(Result<std::vector<uint16_t>> r) const;
    // The one register of a single-register read of `address`, or its error.
    static Result<uint16_t> first_register(Result<std::vector<uint16_t>> r, uint8_t slave, uint16_t address,
                                           Function function);

    Status close();
    bool closed() const { return link && link->closed(); }
    // The road the configuration names for a register operation (the link's kind, when the
    // opener passed no question). A register operation whose link is not that road fails with
    // kNoRtuClient or kNoCanFdDriver.
    Link::Kind road() const;
    // The error of a call on this context once its link is closed: the closed text, or while a
    // firmware update holds the port, the in-use text.
    std::unexpected<Error> closed_error() const;

    // Whether the link is CAN FD, and then the host's callables it reaches (the firmware update
    // sends its own frames through them).
    bool is_canfd() const { return link && link->kind() == Link::Kind::CanFd; }
    CanFdHooks* canfd_hooks() const;

private:
    asio::awaitable<Status> write(uint8_t slave, Request req);
};

// A reference-counted handle to one context behind a FIFO lock with one permit.
class SharedModbusCtx {
public:
    // What the handles share (and the port registry points at).
    struct Inner final : RegisteredLink {
        explicit Inner(std::unique_ptr<ModbusCtx> c) : ctx(std::move(c)) {}
        wv::runtime::AsyncMutex mutex;
        std::unique_ptr<ModbusCtx> ctx;
        std::atomic<long> clients{0};

        bool closed() const override { return ctx->closed(); }
        uint32_t baud_rate() const override { return ctx->baud_rate; }
        void settle_first(std::chrono::steady_clock::time_point until) override { ctx->exchanges.settle_first(until); }
    };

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

    // The context of the open link of the device `path` names in this process (whatever name it
    // was opened by), or a newly opened one. Fails with "port {port} is already open at {baud}
    // baud" when the link runs at another rate, and with "port {port} is in use by a firmware
    // update" while an update holds the device. A closed link is replaced: its clients stay
    // closed, the new one works.
    static Result<SharedModbusCtx> open_serial(const std::string& path, uint32_t baud_rate,
                                               CanFdConfigured configured = nullptr);
    // The one CAN FD context of the process: created on first use, and anew once it was closed
    // (the clients of the closed one stay closed).
    static SharedModbusCtx canfd(uint32_t bitrate_kbps, uint8_t slave_id, CanFdHooks* hooks,
                                 CanFdConfigured configured = nullptr);

    // Waits for the permit, first come first served; throws operation_aborted when cancelled.
    asio::awaitable<Locked> lock() const;
    // The permit when it is free now (nobody waits for a free one), else nothing.
    std::optional<Locked> try_lock() const;
    bool valid() const { return inner_ != nullptr; }
    // Where the context's operations should run (its port's worker).
    asio::any_io_executor executor() const { return inner_->ctx->home; }
    long use_count() const { return inner_.use_count(); }
    // The context without taking the lock: for what stays fixed from the open on (its port's
    // name, its kind, its identity as a touch stream's bus), and for tests.
    ModbusCtx* unsafe_get() const { return inner_ ? inner_->ctx.get() : nullptr; }

    // Client objects holding this context: the Python face counts its clients here, so what
    // belongs to the link (its touch streams) can end with the last of them.
    void add_client() const { inner_->clients.fetch_add(1, std::memory_order_acq_rel); }
    // The clients left after this one.
    long release_client() const { return inner_->clients.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    explicit SharedModbusCtx(std::shared_ptr<Inner> in) : inner_(std::move(in)) {}
    std::shared_ptr<Inner> inner_;
};

// Closes the serial link of `ctx` and holds its port for a firmware update. Fails with the
// in-use text when an update holds the port already.
Result<std::unique_ptr<PortUpdateHold>> hold_port_for_update(ModbusCtx& ctx);
// The in-use error when a firmware update holds the port of `ctx`, else nothing.
std::optional<Error> port_in_update(const ModbusCtx& ctx);

// Texts of the errors for a context that lacks what the configured link needs.
inline constexpr const char* kNoRtuClient =
    "no Modbus RTU client: this client was opened for CAN FD, but the configured protocol is Modbus";
inline constexpr const char* kNoCanFdDriver =
    "no CAN FD driver: this client was opened on a serial port, but the configured protocol is CanFd";

}  // namespace wv::modbus
