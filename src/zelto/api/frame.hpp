#pragma once
// The operation table's row types and the frame every hand operation runs in.
//
// A row says what one hand method is: its name and parameters (the Python method is made from
// them), its firmware gate, and either a plan (the one exchange it makes, with registers per
// firmware and the value layout) with the decoding of the reply, or a body for the operations
// of several steps. The frame runs a row once: lock the client's context for the whole run, test
// the gate after the lock is taken, run the plan or the body, decode, and report an error as
// the operation's sentence followed by the error's text (logged at Info under the hand client's
// target). Failed gates and enumeration values out of range are fatal failures: no Info line.
//
// g++ 12 may destroy coroutine arguments that own memory twice when the coroutine is called
// inside the co_await expression itself: every awaited operation here is a named local first, as
// it is wherever the core awaits such a call (the bus context, the client loop, the update).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "modbus/modbus_ctx.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "zelto/enums.hpp"

namespace wv::zelto::api {

inline constexpr const char* kApiTarget = "wv_zelto_sdk::zelto::api";
inline constexpr const char* kClientTarget = "wv_zelto_sdk::python::zelto::modbus_client";

using wv::modbus::ModbusCtx;
using wv::modbus::SharedModbusCtx;

// Errors of the core carry no chain of causes: the error's text is its whole long form.
// The failed operation's error, its sentence first (and logged).
[[gnu::cold, gnu::noinline]] Error reported(const Error& e, std::string_view sentence);
template <class T>
Result<T> report(Result<T> r, std::string_view sentence) {
    if (r || r.error().is_fatal()) [[likely]]
        return r;
    return std::unexpected(reported(r.error(), sentence));
}

// Debug form of an outcome in log lines: Ok(true), Ok(12) or Err(<text>).
template <class T>
std::string outcome_text(const Result<T>& r) {
    if (r) return fmt::format("Ok({})", *r);
    return fmt::format("Err({})", r.error().message);
}

// What the firmware must be for an operation. A hard gate fails with a fatal error and sends
// nothing; a soft gate warns with the row's text, sends nothing and returns the neutral value.
enum class Gate : uint8_t {
    None,
    Modbus,           // any Modbus firmware
    ModbusV1,         // V1Basic or V1Touch
    ModbusV2,         // V2Basic
    SoftV1,           // soft: V1 firmware
    SoftV2,           // soft: V2 firmware
    SoftTouch,        // soft: V1Touch
    ModbusSoftTouch,  // hard Modbus, then soft V1Touch
};

// Ok(true): go on; Ok(false): a soft gate closed (its warning logged); an error: a hard gate.
Result<bool> pass_gate(Gate gate, const char* soft_text);

// The Modbus access of a plan. The single-register reads keep the bus layer's own texts for
// an empty reply.
enum class Access : uint8_t {
    ReadHolding = 3,
    ReadInput = 4,
    WriteSingle = 6,
    WriteMultiple = 16,
    ReadHoldingOne = 103,
    ReadInputOne = 104,
};

// The one exchange of a planned operation: a read of `count` registers, or a write of `values`
// (one value for WriteSingle).
struct Plan {
    Access access;
    uint16_t address;
    uint16_t count = 0;
    std::vector<uint16_t> values = {};
};

inline Plan read_plan(Access access, uint16_t address, uint16_t count = 1) { return Plan{access, address, count}; }
inline Plan write_plan(uint16_t address, uint16_t value) { return Plan{Access::WriteSingle, address, 0, {value}}; }
inline Plan write_plan(uint16_t address, std::vector<uint16_t> values) {
    return Plan{Access::WriteMultiple, address, 0, std::move(values)};
}

// One hand operation of value R and parameters A (after the slave id). Exactly one of plan and
// body is set; decode is set for planned reads.
template <class R, class... A>
struct Op {
    using Value = R;
    using Args = std::tuple<A...>;
    const char* name;
    std::array<const char*, sizeof...(A)> params;
    Gate gate;
    const char* soft_text = nullptr;  // the warning of a soft gate
    // Registers per firmware and the value layout; an error here (a length rule) sends nothing.
    Result<Plan> (*plan)(ZeltoFirmwareType fw, uint8_t slave, A... args) = nullptr;
    Result<R> (*decode)(std::span<const uint16_t> words) = nullptr;
    // The operations of several steps, inside the frame's lock.
    asio::awaitable<Result<R>> (*body)(ModbusCtx& bus, uint8_t slave, A... args) = nullptr;
    // Said before the error's text when the operation fails.
    const char* sentence = "";
    // A line logged with the outcome, success or not, before the failure sentence.
    void (*outcome)(const Result<R>& r) = nullptr;
    // The value a closed soft gate returns, when it is not R{}.
    R (*neutral)() = nullptr;
    // The Python face: refuses arguments before the awaitable exists (nullptr to go on, or the
    // text to raise), and the method's docstring.
    const char* (*check)(const A&... args) = nullptr;
    const char* doc = "";

    // The operation itself: runs the row in the frame.
    asio::awaitable<Result<R>> operator()(SharedModbusCtx ctx, uint8_t slave, A... args) const;
};

// An operation with an entry of its own instead of the frame (the touch stream, the update),
// listed in the table so that its Python method takes its place among the others. `Link` is
// what the entry takes of the client: its context, or the link that names its touch streams.
template <class R, class Link, class... A>
struct Entry {
    using Value = R;
    using Args = std::tuple<A...>;
    const char* name;
    std::array<const char*, sizeof...(A)> params;
    asio::awaitable<Result<R>> (*fn)(Link link, uint8_t slave, A... args);
    const char* (*check)(const A&... args) = nullptr;
    const char* doc = "";
};

ZeltoFirmwareType configured_firmware();

// The request of a plan (its values moved out).
wv::modbus::Request request_of(Plan& plan);
// The registers of a plan's exchange as its access takes them: a single-register read keeps the
// first one, or fails with the bus layer's own text when there is none.
Result<std::vector<uint16_t>> registers_of(const Plan& plan, uint8_t slave, Result<std::vector<uint16_t>> words);

// The frame: runs `op` once for `slave` on `ctx`.
template <class R, class... A>
asio::awaitable<Result<R>> run_op(const Op<R, A...>* op, SharedModbusCtx ctx, uint8_t slave,
                                  std::type_identity_t<A>... args) {
    // A free lock is taken at once, without a coroutine of its own.
    auto bus = ctx.try_lock();
    if (!bus) {
        auto locking = ctx.lock();
        bus = co_await std::move(locking);
    }
    auto gate = pass_gate(op->gate, op->soft_text);
    if (!gate) co_return std::unexpected(std::move(gate.error()));
    if (!*gate) {
        if constexpr (std::is_void_v<R>) co_return Result<R>{};
        else co_return op->neutral != nullptr ? op->neutral() : R{};
    }
    Result<R> r;
    if (op->body != nullptr) {
        auto step = op->body(**bus, slave, std::move(args)...);
        r = co_await std::move(step);
    } else if (auto plan = op->plan(configured_firmware(), slave, std::move(args)...); !plan) {
        r = std::unexpected(std::move(plan.error()));
    } else {
        // The one exchange runs in the client loop's coroutine, right under this one.
        ModbusCtx& b = **bus;
        auto exchange = b.begin(slave, request_of(*plan));
        auto words = registers_of(*plan, slave, b.with_closed_text(co_await std::move(exchange)));
        if (!words) {
            r = std::unexpected(std::move(words.error()));
        } else {
            if constexpr (std::is_void_v<R>) r = {};
            else r = op->decode(*words);
        }
    }
    if (op->outcome != nullptr) op->outcome(r);
    co_return report(std::move(r), op->sentence);
}

template <class R, class... A>
asio::awaitable<Result<R>> Op<R, A...>::operator()(SharedModbusCtx ctx, uint8_t slave, A... args) const {
    return run_op(this, std::move(ctx), slave, std::move(args)...);
}

}  // namespace wv::zelto::api
