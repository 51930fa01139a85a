#include "modbus/modbus_ctx.hpp"

#include <fmt/format.h>

#include "modbus/serial_link.hpp"
#include "runtime/out_of_memory.hpp"
#include "runtime/runtime.hpp"
#include "serial/serialport.hpp"
#include "utils/convert.hpp"
#include "utils/log.hpp"

namespace wv::modbus {

Result<std::unique_ptr<ModbusCtx>> ModbusCtx::open_serial(const std::string& path, uint32_t baud_rate,
                                                          CanFdConfigured configured) {
    WV_INFO(kCtxTarget, "open serial port: {}, baudrate: {}", path, baud_rate);
    auto ctx = std::make_unique<ModbusCtx>();
    ctx->home = wv::runtime::next_worker();
    auto port = wv::serial::SerialPort::open(path, baud_rate, ctx->home);
    if (!port) return std::unexpected(port.error());
    WV_INFO(kCtxTarget, "serial port opened: {}", path);
    ctx->port_name = path;
    ctx->port_id = (*port)->device_id();
    ctx->link = std::make_unique<SerialLink>(std::move(*port));
    ctx->current_slave_id = 1;
    ctx->baud_rate = baud_rate;
    ctx->canfd_configured = configured;
    return ctx;
}

std::unique_ptr<ModbusCtx> ModbusCtx::canfd(uint32_t bitrate_kbps, uint8_t slave_id, CanFdHooks* hooks,
                                            CanFdConfigured configured) {
    auto ctx = std::make_unique<ModbusCtx>();
    ctx->home = wv::runtime::next_worker();
    ctx->canfd_bitrate_kbps = bitrate_kbps;
    ctx->link = std::make_unique<CanFdLink>(hooks, ctx->home);
    ctx->current_slave_id = slave_id;
    ctx->canfd_configured = configured;
    return ctx;
}

namespace {
// A register operation whose link is not the road the configuration names: nothing is sent.
[[gnu::cold, gnu::noinline]] asio::awaitable<Result<std::vector<uint16_t>>> refused(Error e) {
    co_return std::unexpected(std::move(e));
}
}  // namespace

// The road is the configured protocol's (the link's, when the opener passed no question). Reads
// log their operation text only on the serial road (and build it only then, or when a line or an
// error needs it); writes always build and log it, before the road is looked at. A link that is
// not the road's then refuses the operation.
asio::awaitable<Result<std::vector<uint16_t>>> ModbusCtx::begin(uint8_t slave, Request req) {
    const Link::Kind road = this->road();
    std::string op;
    if (!req.is_read()) {
        op = operation_text(slave, req);
        WV_TRACE(kCtxTarget, "{}", op);
    } else if (road == Link::Kind::Serial) {
        WV_TRACE(kCtxTarget, "{}", operation_text(slave, req));
    }
    if (road != link->kind()) [[unlikely]]
        return refused(Error::op(road == Link::Kind::CanFd ? kNoCanFdDriver : kNoRtuClient));
    if (link->dialect().addressed && !link->closed()) current_slave_id = slave;
    return exchanges.run(link.get(), slave, std::move(req), std::move(op));
}

Result<std::vector<uint16_t>> ModbusCtx::with_closed_text(Result<std::vector<uint16_t>> r) const {
    // A closed link's error says how to open it again, or that an update holds its port.
    if (!r && r.error().code == Error::Code::Closed) [[unlikely]]
        return closed_error();
    return r;
}

Result<uint16_t> ModbusCtx::first_register(Result<std::vector<uint16_t>> r, uint8_t slave, uint16_t address,
                                           Function function) {
    if (r && !r->empty()) [[likely]]
        return r->front();
    if (!r && r.error().code == Error::Code::Closed) return std::unexpected(std::move(r.error()));
    if (!r) return op_error(fmt::format("Failed, {}", r.error().message), r.error().code);
    if (function == Function::ReadInput)
        return op_error(fmt::format("No values returned when reading register at address {:#04x} from slave {}",
                                    address, slave), Error::Code::Decode);
    return op_error(fmt::format("No values returned when reading register at address {} from slave {}", address,
                                slave), Error::Code::Decode);
}

asio::awaitable<Result<std::vector<uint16_t>>> ModbusCtx::read_holding_registers(uint8_t slave, uint16_t address,
                                                                                 uint16_t count) {
    auto call = begin(slave, Request::read_holding(address, count));
    auto r = co_await std::move(call);
    co_return with_closed_text(std::move(r));
}

asio::awaitable<Result<std::vector<uint16_t>>> ModbusCtx::read_input_registers(uint8_t slave, uint16_t address,
                                                                               uint16_t count) {
    auto call = begin(slave, Request::read_input(address, count));
    auto r = co_await std::move(call);
    co_return with_closed_text(std::move(r));
}

asio::awaitable<Status> ModbusCtx::write(uint8_t slave, Request req) {
    auto call = begin(slave, std::move(req));
    auto r = co_await std::move(call);
    if (!r) co_return std::unexpected(with_closed_text(std::move(r)).error());
    co_return Status{};
}

asio::awaitable<Status> ModbusCtx::write_single_register(uint8_t slave, uint16_t address, uint16_t value) {
    return write(slave, Request::write_single(address, value));
}

asio::awaitable<Status> ModbusCtx::write_multiple_registers(uint8_t slave, uint16_t address,
                                                            std::vector<uint16_t> values) {
    return write(slave, Request::write_multiple(address, std::move(values)));
}

asio::awaitable<Result<uint16_t>> ModbusCtx::read_holding_register(uint8_t slave, uint16_t address) {
    auto call = begin(slave, Request::read_holding(address, 1));
    auto r = co_await std::move(call);
    co_return first_register(with_closed_text(std::move(r)), slave, address, Function::ReadHolding);
}

asio::awaitable<Result<uint16_t>> ModbusCtx::read_input_register(uint8_t slave, uint16_t address) {
    auto call = begin(slave, Request::read_input(address, 1));
    auto r = co_await std::move(call);
    co_return first_register(with_closed_text(std::move(r)), slave, address, Function::ReadInput);
}

asio::awaitable<Result<std::string>> ModbusCtx::read_input_registers_as_string(uint8_t slave, uint16_t address,
                                                                               uint16_t count) {
    auto call = begin(slave, Request::read_input(address, count));
    auto r = co_await std::move(call);
    if (!r) co_return std::unexpected(with_closed_text(std::move(r)).error());
    co_return wv::utils::registers_to_string(*r);
}

Link::Kind ModbusCtx::road() const {
    if (canfd_configured == nullptr) return link->kind();
    return canfd_configured() ? Link::Kind::CanFd : Link::Kind::Serial;
}

CanFdHooks* ModbusCtx::canfd_hooks() const {
    return is_canfd() ? static_cast<const CanFdLink&>(*link).hooks() : nullptr;
}

namespace {
// Leaves the window in which a closed link's abandoned last exchange may still be answered with
// the port registry: the device's next link waits it out before its first request.
void leave_unsettled_window(const ModbusCtx& ctx) {
    if (!ctx.port_id) return;
    if (auto until = ctx.exchanges.unsettled_until()) note_unsettled(*ctx.port_id, *until);
}
}  // namespace

Status ModbusCtx::close() {
    if (!link) return {};
    auto st = link->close();
    leave_unsettled_window(*this);
    return st;
}

std::optional<SharedModbusCtx::Locked> SharedModbusCtx::try_lock() const {
    auto g = inner_->mutex.try_lock();
    if (!g.owns_lock()) return std::nullopt;
    return Locked(inner_, std::move(g));
}

asio::awaitable<SharedModbusCtx::Locked> SharedModbusCtx::lock() const {
    // A free lock is taken at once (nobody waits when it is free); otherwise wait in line.
    if (auto free = try_lock()) co_return std::move(*free);
    auto inner = inner_;
    auto g = co_await inner->mutex.lock();
    co_return Locked(std::move(inner), std::move(g));
}

ModbusCtx::~ModbusCtx() {
    if (link && !link->closed()) (void)link->close();
    // Without memory for the registry's entry the window goes unnoted: never out of here.
    wv::runtime::unless_allocation_fails([this] { leave_unsettled_window(*this); }, [] {});
}

std::optional<Error> port_in_update(const ModbusCtx& ctx) {
    if (!ctx.port_id || !device_in_update(*ctx.port_id)) return std::nullopt;
    return Error::op(in_update_text(ctx.port_name), Error::Code::Closed);
}

Result<std::unique_ptr<PortUpdateHold>> hold_port_for_update(ModbusCtx& ctx) {
    if (!ctx.port_id) return op_error(closed_text(ctx.port_name), Error::Code::Closed);
    auto hold = hold_device_for_update(*ctx.port_id, ctx.port_name);
    if (!hold) return hold;
    if (auto st = ctx.close(); !st) return std::unexpected(st.error());
    return hold;
}

Result<SharedModbusCtx> SharedModbusCtx::open_serial(const std::string& path, uint32_t baud_rate,
                                                     CanFdConfigured configured) {
    // A path that cannot be examined is left to the open, which fails with the system's text.
    if (auto id = wv::serial::device_id_of(path)) {
        auto found = find_serial_link(*id, path, baud_rate);
        if (!found) return std::unexpected(found.error());
        if (*found) return SharedModbusCtx(std::static_pointer_cast<Inner>(std::move(*found)));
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
    auto entered = enter_serial_link(*id, path, fresh);
    if (!entered || *entered != fresh) {
        // An update holds the device, or another open of it won the race: drop ours.
        (void)fresh->ctx->close();
        if (!entered) return std::unexpected(entered.error());
    }
    return SharedModbusCtx(std::static_pointer_cast<Inner>(std::move(*entered)));
}

SharedModbusCtx SharedModbusCtx::canfd(uint32_t bitrate_kbps, uint8_t slave_id, CanFdHooks* hooks,
                                       CanFdConfigured configured) {
    auto in = canfd_link(
        [&] { return std::make_shared<Inner>(ModbusCtx::canfd(bitrate_kbps, slave_id, hooks, configured)); });
    return SharedModbusCtx(std::static_pointer_cast<Inner>(std::move(in)));
}

std::unexpected<Error> ModbusCtx::closed_error() const {
    if (auto busy = port_in_update(*this)) return std::unexpected(std::move(*busy));
    return op_error(link ? link->closed_text() : closed_text(port_name), Error::Code::Closed);
}

}  // namespace wv::modbus
