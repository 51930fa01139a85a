/*
 * Non-template helpers that run_op calls in order: pass_gate after the lock, then
 * configured_firmware for the plan. request_of and registers_of run around the exchange, and
 * reported runs through report on a failure.
 */
#include "zelto/api/frame.hpp"

#include "zelto/config.hpp"

namespace wv::zelto::api {

ZeltoFirmwareType configured_firmware() { return global_config().fw_type; }

// Takes the plan by reference and moves a WriteMultiple plan's values out, so only access, address
// and count stay usable afterwards.
wv::modbus::Request request_of(Plan& plan) {
    using wv::modbus::Request;
    switch (plan.access) {
        case Access::ReadHolding: return Request::read_holding(plan.address, plan.count);
        case Access::ReadInput: return Request::read_input(plan.address, plan.count);
        case Access::ReadHoldingOne: return Request::read_holding(plan.address, 1);
        case Access::ReadInputOne: return Request::read_input(plan.address, 1);
        case Access::WriteSingle: return Request::write_single(plan.address, plan.values.at(0));
        case Access::WriteMultiple: return Request::write_multiple(plan.address, std::move(plan.values));
    }
    return Request::read_holding(plan.address, plan.count);
}

Result<std::vector<uint16_t>> registers_of(const Plan& plan, uint8_t slave, Result<std::vector<uint16_t>> words) {
    using wv::modbus::Function;
    // Multi-register reads and all writes pass through untouched.
    if (plan.access != Access::ReadHoldingOne && plan.access != Access::ReadInputOne) return words;
    if (words && !words->empty()) {
        // A reply of [5, 7] is cut to [5].
        words->erase(words->begin() + 1, words->end());
        return words;
    }
    const auto f = plan.access == Access::ReadInputOne ? Function::ReadInput : Function::ReadHolding;
    // On an empty or failed reply, first_register supplies the bus layer's text for this function
    // and address.
    return std::unexpected(ModbusCtx::first_register(std::move(words), slave, plan.address, f).error());
}

Error reported(const Error& e, std::string_view sentence) {
    // The error becomes an op error with the sentence in front, and it keeps its code.
    std::string text = std::string(sentence) + e.message;
    WV_INFO(kClientTarget, "{}", text);
    return Error::op(std::move(text), e.code);
}

// Hard gates fall through the switch to the check at the end, and soft gates return false after a
// warning. ModbusSoftTouch runs the hard Modbus test first.
Result<bool> pass_gate(Gate gate, const char* soft_text) {
    auto soft = [soft_text](bool supported) {
        if (!supported) WV_WARN(kApiTarget, "{}", soft_text);
        return supported;
    };
    Status hard;
    switch (gate) {
    case Gate::None: return true;
    case Gate::Modbus: hard = ZeltoConfig::assert_modbus(); break;
    case Gate::ModbusV1: hard = ZeltoConfig::assert_modbus_v1(); break;
    case Gate::ModbusV2: hard = ZeltoConfig::assert_modbus_v2(); break;
    case Gate::SoftV1: return soft(ZeltoConfig::is_modbus_v1());
    case Gate::SoftV2: return soft(ZeltoConfig::is_modbus_v2());
    case Gate::SoftTouch: return soft(ZeltoConfig::is_v1_touch());
    case Gate::ModbusSoftTouch:
        if (auto g = ZeltoConfig::assert_modbus(); !g) return std::unexpected(std::move(g.error()));
        return soft(ZeltoConfig::is_v1_touch());
    }
    if (!hard) return std::unexpected(std::move(hard.error()));
    return true;
}

}  // namespace wv::zelto::api
