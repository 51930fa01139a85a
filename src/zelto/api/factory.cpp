/*
 * Coroutine forms of the factory operations. Each takes the shared context's lock and holds it to
 * the end, then tests the firmware gate and applies the value rule. It then makes one Modbus
 * exchange and passes the outcome through report with its sentence. write_text, write_table and
 * read_table hold that pattern; the public functions only choose the register, the parameter name
 * and the sentence. A failed gate or length rule is returned as it is, before anything is sent, so
 * it gets no sentence and no Info line.
 */
#include "zelto/api/factory.hpp"

#include "utils/enum_table.hpp"
#include "zelto/api/encoding.hpp"
#include "zelto/api/ops_common.hpp"
#include "zelto/config.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {
namespace {
using V1 = RegisterAddressV1;
// One address serves both generations; the assertion stops the build if the V1 and V2 maps differ
// on these three.
constexpr uint16_t kSkuType = reg(V1::SkuType);
constexpr uint16_t kFactoryKey = reg(V1::SetFactoryKey);
constexpr uint16_t kSn = reg(V1::SetSn);
static_assert(kSkuType == reg(RegisterAddressV2::SkuType) && kFactoryKey == reg(RegisterAddressV2::SetFactoryKey) &&
              kSn == reg(RegisterAddressV2::SetSn));

// Text registers: exactly ten, so a long text cannot run into the next area (the key into the
// serial number, the serial number into the finger currents).
asio::awaitable<Status> write_text(SharedModbusCtx ctx, uint8_t slave, uint16_t address, std::string text,
                                   const char* name, const char* sentence) {
    // The lock is held until the coroutine ends, so gate, encoding and write run with no other
    // exchange on this context in between.
    auto bus = co_await ctx.lock();
    // Any Modbus firmware passes; the gate's fatal error is returned unchanged.
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    // More than twenty bytes fails here with "invalid key length" or "invalid sn length", after
    // the lock but before sending.
    auto regs = text_registers(text, name);
    if (!regs) co_return std::unexpected(regs.error());
    auto task1 = bus->write_multiple_registers(slave, address, std::move(*regs));
    auto r = co_await std::move(task1);
    // A non-fatal failure gains the sentence and is logged at Info; success and fatal errors pass
    // through.
    co_return report(std::move(r), sentence);
}

// A V1 table of six registers, written from its first register.
asio::awaitable<Status> write_table(SharedModbusCtx ctx, uint8_t slave, uint16_t address,
                                    std::vector<uint16_t> values, const char* name, const char* sentence) {
    auto bus = co_await ctx.lock();
    // Only V1Basic and V1Touch pass this gate.
    if (auto g = ZeltoConfig::assert_modbus_v1(); !g) co_return std::unexpected(g.error());
    // One to six values pass; fewer than six write only the table's first registers, starting from
    // its first finger.
    if (auto ok = check_block_length(values.size(), kFingerCount, name); !ok) co_return ok;
    auto task2 = bus->write_multiple_registers(slave, address, std::move(values));
    auto r = co_await std::move(task2);
    co_return report(std::move(r), sentence);
}

asio::awaitable<Result<std::vector<uint16_t>>> read_table(SharedModbusCtx ctx, uint8_t slave, uint16_t address,
                                                          const char* sentence) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus_v1(); !g) co_return std::unexpected(g.error());
    // Always reads all six registers of the table, whatever length was last written.
    auto r = co_await bus->read_holding_registers(slave, address, static_cast<uint16_t>(kFingerCount));
    co_return report(std::move(r), sentence);
}
}  // namespace

asio::awaitable<Status> factory_set_key(SharedModbusCtx ctx, uint8_t slave_id, std::string key) {
    auto task3 = write_text(std::move(ctx), slave_id, kFactoryKey, std::move(key), "key", "Error setting key: ");
    auto task3_r = co_await std::move(task3);
    co_return task3_r;
}

asio::awaitable<Status> factory_set_device_sn(SharedModbusCtx ctx, uint8_t slave_id, std::string sn) {
    auto task4 = write_text(std::move(ctx), slave_id, kSn, std::move(sn), "sn", "Error setting sn: ");
    auto task4_r = co_await std::move(task4);
    co_return task4_r;
}

// One single-register write of the enumeration's value; no length rule applies.
asio::awaitable<Status> factory_set_sku_type(SharedModbusCtx ctx, uint8_t slave_id, SkuType sku_type) {
    auto bus = co_await ctx.lock();
    if (auto g = ZeltoConfig::assert_modbus(); !g) co_return std::unexpected(g.error());
    auto r = co_await bus->write_single_register(slave_id, kSkuType, enum_value(sku_type));
    co_return report(std::move(r), "Error setting sku type: ");
}

asio::awaitable<Status> factory_set_stall_durations(SharedModbusCtx ctx, uint8_t slave_id,
                                                    std::vector<uint16_t> durations) {
    auto task5 = write_table(std::move(ctx), slave_id, reg(V1::StallDuration), std::move(durations),
                                   "durations", "Error setting stall durations: ");
    auto task5_r = co_await std::move(task5);
    co_return task5_r;
}

asio::awaitable<Result<std::vector<uint16_t>>> factory_get_stall_durations(SharedModbusCtx ctx, uint8_t slave_id) {
    auto task6 = read_table(std::move(ctx), slave_id, reg(V1::StallDuration), "Error getting stall durations: ");
    auto task6_r = co_await std::move(task6);
    co_return task6_r;
}

asio::awaitable<Status> factory_set_stall_currents(SharedModbusCtx ctx, uint8_t slave_id, ForceLevel level,
                                                   std::vector<uint16_t> currents) {
    // level_block picks the table: level value 2 writes from StallCurrentSmall + 6.
    auto task7 = write_table(std::move(ctx), slave_id, level_block(reg(V1::StallCurrentSmall), level),
                                   std::move(currents), "currents", "Error setting stall currents: ");
    auto task7_r = co_await std::move(task7);
    co_return task7_r;
}

asio::awaitable<Result<std::vector<uint16_t>>> factory_get_stall_currents(SharedModbusCtx ctx, uint8_t slave_id,
                                                                          ForceLevel level) {
    // Reads back the same table that the setter writes for this level.
    auto task8 = read_table(std::move(ctx), slave_id, level_block(reg(V1::StallCurrentSmall), level),
                                  "Error getting stall currents: ");
    auto task8_r = co_await std::move(task8);
    co_return task8_r;
}

asio::awaitable<Status> factory_set_finger_pwms(SharedModbusCtx ctx, uint8_t slave_id, ForceLevel level,
                                                std::vector<uint16_t> pwms) {
    auto task9 = write_table(std::move(ctx), slave_id, level_block(reg(V1::PwmSmall), level), std::move(pwms),
                                   "pwms", "Error setting finger pwms: ");
    auto task9_r = co_await std::move(task9);
    co_return task9_r;
}

asio::awaitable<Result<std::vector<uint16_t>>> factory_get_finger_pwms(SharedModbusCtx ctx, uint8_t slave_id,
                                                                       ForceLevel level) {
    auto task10 = read_table(std::move(ctx), slave_id, level_block(reg(V1::PwmSmall), level),
                                  "Error getting finger pwms: ");
    auto task10_r = co_await std::move(task10);
    co_return task10_r;
}

}  // namespace wv::zelto::api
