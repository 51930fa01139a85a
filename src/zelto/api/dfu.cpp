#include "zelto/api/dfu.hpp"

#include "utils/log.hpp"

namespace wv::zelto::api {

asio::awaitable<Status> start_dfu(wv::modbus::SharedModbusCtx ctx, uint8_t slave_id, std::string dfu_file_path,
                                  uint64_t wait_secs, device_ota::DfuStateFn state_cb,
                                  device_ota::DfuProgressFn progress_cb) {
    auto locked = co_await ctx.lock();
    auto run = device_ota::start_dfu(*locked, slave_id, std::move(dfu_file_path), wait_secs, std::move(state_cb),
                                     std::move(progress_cb));
    Status st = co_await std::move(run);
    if (st || st.error().is_fatal()) co_return st;
    WV_INFO(kDfuClientTarget, "Error starting DFU: {}", st.error().message);
    // The code goes on with the start's own words: a failed allocation stays one (MemoryError).
    co_return op_error("Error starting DFU: " + st.error().message, st.error().code);
}

}  // namespace wv::zelto::api
