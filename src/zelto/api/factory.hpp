/*
 * Table rows of the factory operations. Each constexpr Op gives the Python method's name and
 * parameters and its firmware gate. It also gives a plan function that turns the arguments into
 * one read or write, with word_list decoding the reads. run_op calls the plan with the configured
 * firmware and slave after lock and gate, then makes the exchange. The factory_rows builders hold
 * the length rules, so a bad argument ends the run before the bus is touched.
 */
#pragma once
// Factory operations: factory key, serial number, SKU, and on V1 firmware the stall durations and
// the per-force-level stall-current and PWM tables. One exchange each.
#include <cstdint>
#include <string>
#include <vector>

#include "zelto/api/encoding.hpp"
#include "zelto/api/frame.hpp"
#include "zelto/register_maps.hpp"

namespace wv::zelto::api {

// The rows below address these three registers by their V1 names while gating only on Modbus, so
// the build fails if the V2 map disagrees.
static_assert(reg(RegisterAddressV1::SkuType) == reg(RegisterAddressV2::SkuType) &&
              reg(RegisterAddressV1::SetFactoryKey) == reg(RegisterAddressV2::SetFactoryKey) &&
              reg(RegisterAddressV1::SetSn) == reg(RegisterAddressV2::SetSn));

namespace factory_rows {
using V1 = RegisterAddressV1;
// Text registers: exactly ten, so a long text cannot run into the next area (the key into the
// serial number, the serial number into the finger currents).
inline Result<Plan> text_write(V1 area, std::string_view text, const char* name) {
    // A text above twenty bytes returns its fatal error and no plan.
    auto regs = text_registers(text, name);
    if (!regs) return std::unexpected(regs.error());
    // A WriteMultiple of the ten text registers, starting from the area's first one.
    return write_plan(reg(area), std::move(*regs));
}
// A V1 table of six registers, written from its first register.
inline Result<Plan> table_write(uint16_t address, std::vector<uint16_t> values, const char* name) {
    // The Status error is rewrapped so the builder returns Result<Plan>; one to six values pass.
    if (auto ok = check_block_length(values.size(), kFingerCount, name); !ok) return std::unexpected(ok.error());
    return write_plan(address, std::move(values));
}
// A plain ReadHolding of six, so the reply keeps all six words; the single-register access would
// trim it to one.
inline Plan table_read(uint16_t address) { return read_plan(Access::ReadHolding, address, kFingerCount); }
}  // namespace factory_rows

// The key never appears in any text: the bus layer redacts the values of 910..919.
inline constexpr Op<void, std::string> factory_set_key{
    .name = "factory_set_key", .params = {"key"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t, std::string key) {
        // Firmware and slave are ignored; the string_view lives only during text_registers, which
        // turns the bytes into register values before it returns.
        return factory_rows::text_write(RegisterAddressV1::SetFactoryKey, key, "key");
    },
    .sentence = "Error setting key: ", .doc = "Factory Functions"};

inline constexpr Op<void, std::string> factory_set_device_sn{
    .name = "factory_set_device_sn", .params = {"sn"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t, std::string sn) {
        // As with the key row, only the register area and the name used in the length error
        // differ.
        return factory_rows::text_write(RegisterAddressV1::SetSn, sn, "sn");
    },
    .sentence = "Error setting sn: "};

inline constexpr Op<void, SkuType> factory_set_sku_type{
    .name = "factory_set_sku_type", .params = {"sku_type"}, .gate = Gate::Modbus,
    .plan = [](ZeltoFirmwareType, uint8_t, SkuType sku_type) -> Result<Plan> {
        // The single-value write_plan overload, so this row makes a WriteSingle.
        return write_plan(reg(RegisterAddressV1::SkuType), enum_value(sku_type));
    },
    .sentence = "Error setting sku type: "};

inline constexpr Op<void, std::vector<uint16_t>> factory_set_stall_durations{
    .name = "factory_set_stall_durations", .params = {"durations"}, .gate = Gate::ModbusV1,
    .plan = [](ZeltoFirmwareType, uint8_t, std::vector<uint16_t> durations) {
        return factory_rows::table_write(reg(RegisterAddressV1::StallDuration), std::move(durations), "durations");
    },
    .sentence = "Error setting stall durations: "};

inline constexpr Op<void, ForceLevel, std::vector<uint16_t>> factory_set_stall_currents{
    .name = "factory_set_stall_currents", .params = {"level", "currents"}, .gate = Gate::ModbusV1,
    .plan = [](ZeltoFirmwareType, uint8_t, ForceLevel level, std::vector<uint16_t> currents) {
        // Level value 3 gives StallCurrentSmall + 12, the third six-register table.
        return factory_rows::table_write(level_block(reg(RegisterAddressV1::StallCurrentSmall), level),
                                         std::move(currents), "currents");
    },
    .sentence = "Error setting stall currents: "};

inline constexpr Op<void, ForceLevel, std::vector<uint16_t>> factory_set_finger_pwms{
    .name = "factory_set_finger_pwms", .params = {"level", "pwms"}, .gate = Gate::ModbusV1,
    .plan = [](ZeltoFirmwareType, uint8_t, ForceLevel level, std::vector<uint16_t> pwms) {
        return factory_rows::table_write(level_block(reg(RegisterAddressV1::PwmSmall), level), std::move(pwms),
                                         "pwms");
    },
    .sentence = "Error setting finger pwms: "};

inline constexpr Op<std::vector<uint16_t>> factory_get_stall_durations{
    .name = "factory_get_stall_durations", .params = {}, .gate = Gate::ModbusV1,
    .plan = [](ZeltoFirmwareType, uint8_t) -> Result<Plan> {
        // The whole six-register duration table; no parameters beyond the slave.
        return factory_rows::table_read(reg(RegisterAddressV1::StallDuration));
    },
    .decode = word_list, .sentence = "Error getting stall durations: "};

inline constexpr Op<std::vector<uint16_t>, ForceLevel> factory_get_stall_currents{
    .name = "factory_get_stall_currents", .params = {"level"}, .gate = Gate::ModbusV1,
    .plan = [](ZeltoFirmwareType, uint8_t, ForceLevel level) -> Result<Plan> {
        return factory_rows::table_read(level_block(reg(RegisterAddressV1::StallCurrentSmall), level));
    },
    .decode = word_list, .sentence = "Error getting stall currents: "};

inline constexpr Op<std::vector<uint16_t>, ForceLevel> factory_get_finger_pwms{
    .name = "factory_get_finger_pwms", .params = {"level"}, .gate = Gate::ModbusV1,
    .plan = [](ZeltoFirmwareType, uint8_t, ForceLevel level) -> Result<Plan> {
        // Same level_block arithmetic as the setter, so a get and a set at one level reach the
        // same registers.
        return factory_rows::table_read(level_block(reg(RegisterAddressV1::PwmSmall), level));
    },
    .decode = word_list, .sentence = "Error getting finger pwms: "};

}  // namespace wv::zelto::api
