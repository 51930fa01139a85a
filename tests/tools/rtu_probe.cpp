// Test-only tool: drives the Modbus RTU client of the bus context from the command line, so the
// Python interoperability test can pit it against an independent Modbus peer.
//   wv_rtu_probe <port> <baud> <slave> read-holding|read-input <address> <count>
//   wv_rtu_probe <port> <baud> <slave> write-single <address> <value>
//   wv_rtu_probe <port> <baud> <slave> write-multiple <address> <value>...
// Prints the registers read ("1 2 3"), or "ok"; errors go to stderr with exit status 1.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "modbus/modbus_ctx.hpp"
#include "runtime/runtime.hpp"

namespace {

using wv::modbus::ModbusCtx;
using wv::modbus::SharedModbusCtx;

struct Outcome {
    std::string text;
    bool ok = false;
};

asio::awaitable<Outcome> run(SharedModbusCtx ctx, uint8_t slave, std::string op, uint16_t address,
                             std::vector<uint16_t> args) {
    auto bus = co_await ctx.lock();
    if (op == "read-holding" || op == "read-input") {
        uint16_t count = args.empty() ? 1 : args[0];
        wv::Result<std::vector<uint16_t>> r;
        if (op == "read-holding")
            r = co_await bus->read_holding_registers(slave, address, count);
        else
            r = co_await bus->read_input_registers(slave, address, count);
        if (!r) co_return Outcome{r.error().message, false};
        std::string out;
        for (size_t i = 0; i < r->size(); ++i) out += (i ? " " : "") + std::to_string((*r)[i]);
        co_return Outcome{out, true};
    }
    wv::Status st;
    if (op == "write-single") {
        st = co_await bus->write_single_register(slave, address, args.empty() ? 0 : args[0]);
    } else if (op == "write-multiple") {
        auto w = bus->write_multiple_registers(slave, address, std::move(args));
        st = co_await std::move(w);
    } else {
        co_return Outcome{"unknown operation " + op, false};
    }
    if (!st) co_return Outcome{st.error().message, false};
    co_return Outcome{"ok", true};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s port baud slave op address [values...]\n", argv[0]);
        return 2;
    }
    auto ctx = ModbusCtx::open_serial(argv[1], static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().message.c_str());
        return 1;
    }
    SharedModbusCtx shared(std::move(*ctx));
    std::vector<uint16_t> args;
    for (int i = 6; i < argc; ++i) args.push_back(static_cast<uint16_t>(std::strtoul(argv[i], nullptr, 10)));
    std::promise<Outcome> done;
    auto fut = done.get_future();
    auto task = run(shared, static_cast<uint8_t>(std::strtoul(argv[3], nullptr, 10)), argv[4],
                    static_cast<uint16_t>(std::strtoul(argv[5], nullptr, 10)), std::move(args));
    asio::co_spawn(wv::runtime::next_worker(), std::move(task), [&done](std::exception_ptr e, Outcome o) {
        if (e) o = Outcome{"task failed", false};
        done.set_value(std::move(o));
    });
    Outcome o = fut.get();
    std::fprintf(o.ok ? stdout : stderr, "%s\n", o.text.c_str());
    std::fflush(nullptr);
    std::_Exit(o.ok ? 0 : 1);  // the runtime's threads run until the process ends
}
