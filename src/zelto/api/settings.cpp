/*
 * Implements the one settings body: the auto-calibration write, addressed from the configured
 * firmware type, then the restart, which only follows a successful write.
 */
#include "zelto/api/settings.hpp"

#include "zelto/api/setup.hpp"
#include "zelto/config.hpp"

namespace wv::zelto::api {

// Lets get_button_event use the V1 address on either firmware type.
static_assert(reg(RegisterAddressV1::GetButtonStatus) == reg(RegisterAddressV2::GetButtonStatus));

asio::awaitable<Status> auto_calibration_body(ModbusCtx& bus, uint8_t slave, bool enabled) {
    auto write = bus.write_single_register(slave, turbo_registers(global_config().fw_type).auto_calibration,
                                           switch_word(enabled));
    auto written = co_await std::move(write);
    if (!written) co_return written;
    auto restart = send_reboot(bus, slave);
    co_return co_await std::move(restart);
}

}  // namespace wv::zelto::api
