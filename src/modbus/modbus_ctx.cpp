#include "modbus/modbus_ctx.hpp"

#include <fmt/format.h>

#include "modbus/canfd_ctx.hpp"
#include "runtime/runtime.hpp"
#include "serial/serialport.hpp"
#include "utils/convert.hpp"
#include "utils/log.hpp"
#include "zelto/config.hpp"

namespace wv::modbus {
namespace {
bool canfd_configured() {
    return wv::zelto::global_config().protocol_type == wv::zelto::ZeltoProtocolType::CanFd;
}

bool request_touches_secret(const Request& req) {
    if (req.function == Function::WriteSingle) return is_secret_register(req.address);
    if (req.function == Function::WriteMultiple)
        for (size_t i = 0; i < req.values.size(); ++i)
            if (req.address + i <= 0xFFFF && is_secret_register(static_cast<uint16_t>(req.address + i))) return true;
    return false;
}
}  // namespace

Result<std::unique_ptr<ModbusCtx>> ModbusCtx::open_serial(const std::string& path, uint32_t baud_rate) {
    WV_INFO(kCtxTarget, "open serial port: {}, baudrate: {}", path, baud_rate);
    auto fd = wv::serial::open_raw_fd(path, baud_rate);
    if (!fd) return std::unexpected(fd.error());
    WV_INFO(kCtxTarget, "serial port opened: {}", path);
    auto ctx = std::make_unique<ModbusCtx>();
    ctx->home = wv::runtime::new_strand();
    ctx->port_name = path;
    ctx->client = std::make_unique<RtuClient>(*fd, baud_rate, ctx->home);
    ctx->client->set_slave(1);
    ctx->current_slave_id = 1;
    ctx->baud_rate = baud_rate;
    return ctx;
}

std::unique_ptr<ModbusCtx> ModbusCtx::canfd(uint32_t bitrate_kbps, uint8_t slave_id) {
    auto ctx = std::make_unique<ModbusCtx>();
    ctx->home = wv::runtime::new_strand();
    ctx->canfd_bitrate_kbps = bitrate_kbps;
    ctx->canfd_driver = true;
    ctx->current_slave_id = slave_id;
    return ctx;
}

asio::awaitable<Result<std::vector<uint16_t>>> ModbusCtx::serial_road(uint8_t slave, Request req, std::string op) {
    if (!client) co_return op_error(kNoRtuClient);
    if (slave != current_slave_id) {
        client->set_slave(slave);
        current_slave_id = slave;
    }
    const bool is_write = !req.is_read();
    const bool once = is_write && is_no_retry_register(req.address);
    const auto deadline = client->attempt_deadline(req);
    for (int n = 0; n < kAttempts; ++n) {
        co_await client->prepare(n == 0);
        auto call = client->call(req, deadline);
        auto reply = co_await std::move(call);
        co_await wv::runtime::throw_if_cancelled();
        std::optional<RtuReply> attempt;
        if (reply.kind != RtuReply::Kind::Timeout) attempt = std::move(reply);
        if (once) {
            // The device may restart before it answers: no reply in time counts as sent.
            if (!attempt) {
                WV_WARN(kCtxTarget, "{} no reply within {} ms, counted as sent", op,
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count());
                co_return std::vector<uint16_t>{};
            }
            if (attempt->kind == RtuReply::Kind::Data) co_return std::vector<uint16_t>{};
            if (attempt->kind == RtuReply::Kind::Exception) {
                if (attempt->exception_code == kExceptionAcknowledge) co_return std::vector<uint16_t>{};
                co_return op_error(fmt::format("{} failed with exception: {}", op,
                                               exception_description(attempt->exception_code)));
            }
            co_return op_error(attempt->error.message);  // a transport error, as the client gave it
        }
        if (!attempt) {
            WV_WARN(kCtxTarget, "{} timeout, retry {}/{}", op, n, kAttempts);
            continue;
        }
        switch (attempt->kind) {
            case RtuReply::Kind::Data: co_return std::move(attempt->registers);
            case RtuReply::Kind::Exception:
                WV_WARN(kCtxTarget, "{} failed with exception: {}, retry {}/{}", op,
                        exception_name(attempt->exception_code), n, kAttempts);
                if (req.function == Function::WriteMultiple)
                    co_return op_error(exception_description(attempt->exception_code));
                break;
            case RtuReply::Kind::Timeout:
            case RtuReply::Kind::Transport:
                WV_WARN(kCtxTarget, "{} failed: {}, retry {}/{}", op, attempt->error.debug(), n, kAttempts);
                break;
        }
    }
    co_return op_error(fmt::format("{} failed after {} attempts", op, kAttempts));
}

asio::awaitable<Result<std::vector<uint16_t>>> ModbusCtx::canfd_read(uint8_t slave, Request req) {
    if (!canfd_driver) co_return op_error(kNoCanFdDriver);
    const bool driver = *canfd_driver;
    // The host's callables may block: keep them off the scheduler threads.
    auto exchange = [driver, slave, req]() { return canfd_modbus_request(driver, slave, req); };
    auto op = wv::runtime::run_blocking(std::move(exchange));
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<Status> ModbusCtx::canfd_write(uint8_t slave, Request req, std::string op) {
    if (!canfd_driver) co_return op_error(kNoCanFdDriver);
    const bool driver = *canfd_driver;
    const bool redact = request_touches_secret(req);
    auto exchange = [driver, slave, req, redact]() {
        auto payload = encode_modbus_request_canfd(req, slave);
        CanFdExchange how{CanFdMode::Write, &req, redact};
        return canfd_transact(driver, slave, payload, how);
    };
    auto op_task = wv::runtime::run_blocking(std::move(exchange));
    auto r = co_await std::move(op_task);
    if (r) co_return Status{};
    if (is_no_retry_register(req.address) && r.error().message == kNoResponse) {
        WV_WARN(kCtxTarget, "{} no reply, counted as sent", op);
        co_return Status{};
    }
    co_return std::unexpected(r.error());
}

// Reads choose the road first: the operation text is built and logged on the serial road only.
asio::awaitable<Result<std::vector<uint16_t>>> ModbusCtx::read(uint8_t slave, Request req) {
    if (canfd_configured()) {
        auto road = canfd_read(slave, std::move(req));
        auto r = co_await std::move(road);
        co_return r;
    }
    auto op = operation_text(slave, req);
    WV_TRACE(kCtxTarget, "{}", op);
    auto road = serial_road(slave, std::move(req), std::move(op));
    auto r = co_await std::move(road);
    co_return r;
}

asio::awaitable<Result<std::vector<uint16_t>>> ModbusCtx::read_holding_registers(uint8_t slave, uint16_t address,
                                                                                 uint16_t count) {
    auto op = read(slave, Request::read_holding(address, count));
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<Result<std::vector<uint16_t>>> ModbusCtx::read_input_registers(uint8_t slave, uint16_t address,
                                                                               uint16_t count) {
    auto op = read(slave, Request::read_input(address, count));
    auto r = co_await std::move(op);
    co_return r;
}

// Writes build and log their operation text before they choose the road.
asio::awaitable<Status> ModbusCtx::write(uint8_t slave, Request req) {
    auto op = operation_text(slave, req);
    WV_TRACE(kCtxTarget, "{}", op);
    if (canfd_configured()) {
        auto road = canfd_write(slave, std::move(req), std::move(op));
        auto st = co_await std::move(road);
        co_return st;
    }
    auto road = serial_road(slave, std::move(req), std::move(op));
    auto r = co_await std::move(road);
    if (!r) co_return std::unexpected(r.error());
    co_return Status{};
}

asio::awaitable<Status> ModbusCtx::write_single_register(uint8_t slave, uint16_t address, uint16_t value) {
    auto op = write(slave, Request::write_single(address, value));
    auto st = co_await std::move(op);
    co_return st;
}

asio::awaitable<Status> ModbusCtx::write_multiple_registers(uint8_t slave, uint16_t address,
                                                            std::vector<uint16_t> values) {
    auto op = write(slave, Request::write_multiple(address, std::move(values)));
    auto st = co_await std::move(op);
    co_return st;
}

asio::awaitable<Result<uint16_t>> ModbusCtx::read_holding_register(uint8_t slave, uint16_t address) {
    auto r = co_await read_holding_registers(slave, address, 1);
    if (!r) co_return op_error(fmt::format("Failed, {}", r.error().message));
    if (r->empty())
        co_return op_error(fmt::format("No values returned when reading register at address {} from slave {}",
                                       address, slave));
    co_return r->front();
}

asio::awaitable<Result<bool>> ModbusCtx::read_holding_register_bool(uint8_t slave, uint16_t address) {
    auto r = co_await read_holding_register(slave, address);
    if (!r) co_return std::unexpected(r.error());
    co_return *r != 0;
}

asio::awaitable<Result<uint16_t>> ModbusCtx::read_input_register(uint8_t slave, uint16_t address) {
    auto r = co_await read_input_registers(slave, address, 1);
    if (!r) co_return op_error(fmt::format("Failed, {}", r.error().message));
    if (r->empty())
        co_return op_error(fmt::format("No values returned when reading register at address {:#04x} from slave {}",
                                       address, slave));
    co_return r->front();
}

asio::awaitable<Result<std::string>> ModbusCtx::read_input_registers_as_string(uint8_t slave, uint16_t address,
                                                                               uint16_t count) {
    auto r = co_await read_input_registers(slave, address, count);
    if (!r) co_return std::unexpected(r.error());
    co_return wv::utils::registers_to_string(*r);
}

asio::awaitable<Result<std::vector<uint8_t>>> ModbusCtx::canfd_send_raw(uint8_t slave, std::vector<uint8_t> bytes) {
    if (!canfd_driver) co_return op_error(kNoCanFdDriver);
    const bool driver = *canfd_driver;
    auto exchange = [driver, slave, bytes = std::move(bytes)]() {
        return canfd_transact(driver, slave, bytes, CanFdExchange{CanFdMode::Raw, nullptr, false});
    };
    auto op = wv::runtime::run_blocking(std::move(exchange));
    auto r = co_await std::move(op);
    co_return r;
}

Status ModbusCtx::close() {
    if (!client) return {};
    return client->disconnect();
}

asio::awaitable<SharedModbusCtx::Locked> SharedModbusCtx::lock() const {
    auto inner = inner_;
    // A free lock is taken at once (nobody waits when it is free); otherwise wait in line.
    auto g = inner->mutex.try_lock();
    if (!g.owns_lock()) g = co_await inner->mutex.lock();
    co_return Locked(std::move(inner), std::move(g));
}

}  // namespace wv::modbus
