#include "zelto/api/frame.hpp"

#include "zelto/config.hpp"

namespace wv::zelto::api {

ZeltoFirmwareType configured_firmware() { return global_config().fw_type; }

Error reported(const Error& e, std::string_view sentence) {
    std::string text = std::string(sentence) + e.message;
    WV_INFO(kClientTarget, "{}", text);
    return Error::op(std::move(text), e.code);
}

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
