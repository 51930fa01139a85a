#pragma once
// The touch-sensor stream: one background task per hand that polls the 68-register touch status
// block, runs contact detection over the last five polls and hands every interval_cb-th result
// (thirteen channels) to the application's touch-sensor callback.
//
// Streams are registered per (link, slave id): clients opened on one port share one link, so a
// stop from any of them stops the stream, while two hands with the same slave id on two ports
// stream independently. A stream ends when its link is closed (modbus_close, a firmware update
// taking the port, the device gone) or the last client of its link is released: it never keeps a
// port open on its own. It removes its own registry entry however it ends, so a later start for
// the same hand always starts a stream.
#include <array>
#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "algo/contact_detection.hpp"
#include "modbus/modbus_ctx.hpp"
#include "utils/error.hpp"
#include "zelto/records.hpp"

namespace wv::zelto::api {

using wv::modbus::SharedModbusCtx;

using TouchResults = std::array<TouchSensorItem, wv::algo::CONTACT_CHANNELS>;

// Where the results go: the application's touch-sensor callback, which the Python face supplies.
// deliver() may block (it runs Python code); the stream calls it on the runtime's blocking pool.
// It must not fail: a failure of the callback is the hook's to report.
class TouchSensorHook {
public:
    virtual ~TouchSensorHook() = default;
    virtual void deliver(uint8_t slave_id, const TouchResults& results) = 0;
};

// What a stream takes of its client: the bus context, and the hook its results go to (null:
// they are dropped), which outlives the stream.
struct TouchStreamLink {
    SharedModbusCtx ctx;
    TouchSensorHook* hook = nullptr;
};

// The thirteen evaluated channels of one poll (thumb, index, middle, ring, pinky records).
wv::algo::ChannelSample touch_channels(const std::array<TouchFingerItem, 5>& fingers);

// The pause after each cycle for interval_read milliseconds. Values beyond what the clock can
// hold (about 292 years) give that longest pause rather than wrapping round to no pause at all.
std::chrono::steady_clock::duration touch_stream_pause(uint64_t interval_read);

// The identity of a client's bus context in the registry. Stable while any handle lives.
using StreamBus = const void*;
StreamBus stream_bus(const SharedModbusCtx& ctx);

// Text of the refusal of interval_cb 0 (the detector evaluates every interval_cb-th poll).
inline constexpr const char* kZeroIntervalCb = "start_touch_sensor_stream: interval_cb must be at least 1";

// Starts the stream of (link.ctx, slave_id) unless it runs already. Takes neither the context
// lock nor the bus. Fails only for interval_cb 0.
asio::awaitable<Status> start_touch_sensor_stream(TouchStreamLink link, uint8_t slave_id, uint64_t interval_read,
                                                  uint32_t interval_cb);
// Signals the stream of (bus, slave_id) to end after its current cycle; nothing when none runs.
asio::awaitable<Status> stop_touch_sensor_stream(StreamBus bus, uint8_t slave_id);

// Signals every stream of `bus` to end after its current cycle (its last client was released).
void end_touch_streams(StreamBus bus);

// Tests: whether the registry holds an entry for (bus, slave_id), and how many entries it holds.
bool touch_stream_registered(StreamBus bus, uint8_t slave_id);
size_t touch_stream_count();

}  // namespace wv::zelto::api
