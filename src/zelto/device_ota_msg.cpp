// The message-protocol update of V1 hands.
#include "zelto/device_ota.hpp"

namespace wv::zelto::device_ota {

asio::awaitable<Status> start_ota_dfu(wv::modbus::ModbusCtx&, uint8_t, std::string, uint64_t, DfuStateFn,
                                      DfuProgressFn) {
    co_return op_error("firmware update over the message protocol is not built yet");
}

}  // namespace wv::zelto::device_ota
