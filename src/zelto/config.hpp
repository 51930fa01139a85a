#pragma once
// The process-wide hand configuration: firmware generation and link, chosen at most once.
#include <cstdint>
#include <string>

#include "utils/error.hpp"
#include "zelto/enums.hpp"

namespace wv::zelto {

struct ZeltoConfig {
    ZeltoFirmwareType fw_type;
    ZeltoProtocolType protocol_type;

    // Stores the triple in CONFIG_INIT (once per process). Fails when it is already filled, or when
    // GLOBAL_CONFIG was already fixed with other values (the call would otherwise have no effect).
    static Status init(ZeltoFirmwareType fw_type, ZeltoProtocolType protocol_type, uint64_t max_bytes);

    // True when GLOBAL_CONFIG is already fixed with other values, so `init` with these would fail.
    static bool would_come_too_late(ZeltoFirmwareType fw_type, ZeltoProtocolType protocol_type);

    // The configured link is CAN FD (fixes GLOBAL_CONFIG like every read).
    static bool is_canfd();
    static bool is_modbus();
    static bool is_modbus_v1();
    static bool is_modbus_v2();
    static bool is_v1_touch();
    static Status assert_modbus();
    static Status assert_modbus_v1();
    static Status assert_modbus_v2();

    // Tests only: forget CONFIG_INIT and GLOBAL_CONFIG.
    static void reset_for_testing();
};

// GLOBAL_CONFIG: built on first read from CONFIG_INIT or the defaults (V1Touch, Modbus).
const ZeltoConfig& global_config();

// "(V1Touch, Modbus, 1024)", the text form of a CONFIG_INIT triple.
std::string config_triple_text(ZeltoFirmwareType fw, ZeltoProtocolType proto, uint64_t max_bytes);

}  // namespace wv::zelto
