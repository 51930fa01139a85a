#pragma once
// The firmware-update entry behind PyModbusClient.start_dfu.
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "utils/error.hpp"
#include "zelto/device_ota.hpp"

namespace wv::zelto::api {

inline constexpr const char* kDfuClientTarget = "wv_zelto_sdk::python::zelto::modbus_client";

// Holds the client's bus context for the whole start (over CAN FD: the whole update) and runs the
// update of the configured firmware type. A failure is logged at Info and returned as
// "Error starting DFU: ..." (a failed allocation keeps its code: MemoryError at the boundary); a
// fatal failure is returned unchanged.
asio::awaitable<Status> start_dfu(wv::modbus::SharedModbusCtx ctx, uint8_t slave_id, std::string dfu_file_path,
                                  uint64_t wait_secs, device_ota::DfuStateFn state_cb,
                                  device_ota::DfuProgressFn progress_cb);

}  // namespace wv::zelto::api
