#include "zelto/api/touch_stream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "runtime/fork.hpp"
#include "runtime/outage.hpp"
#include "runtime/runtime.hpp"
#include "zelto/api/frame.hpp"
#include "zelto/api/touch.hpp"
#include "zelto/config.hpp"

namespace wv::zelto::api {
namespace {

struct StreamState {
    std::atomic<bool> stop{false};
};

// TOUCH_SENSOR_STREAMS. Held only to look up, insert or remove an entry, never across a wait.
struct Registry {
    std::mutex m;
    std::map<std::pair<StreamBus, uint8_t>, std::shared_ptr<StreamState>> streams;
};
// Never destroyed: tasks may still end during process exit. A child of fork() has its own: the
// parent's streams do not run there, and the parent's registry may be locked for good.
Registry& registry() {
    static wv::runtime::PerProcess<Registry> r;
    return r.get();
}

// Removes the stream's own entry when its task ends, whatever the way: stop, cancellation or an
// exception. An entry that a newer start has put in its place stays.
class EntryOwner {
public:
    EntryOwner(StreamBus bus, uint8_t slave, std::shared_ptr<StreamState> s)
        : key_{bus, slave}, state_(std::move(s)) {}
    EntryOwner(const EntryOwner&) = delete;
    EntryOwner& operator=(const EntryOwner&) = delete;
    ~EntryOwner() {
        auto& r = registry();
        std::lock_guard lk(r.m);
        auto it = r.streams.find(key_);
        if (it != r.streams.end() && it->second == state_) r.streams.erase(it);
    }

private:
    std::pair<StreamBus, uint8_t> key_;
    std::shared_ptr<StreamState> state_;
};

TouchResults to_items(const wv::algo::ContactResults& in) {
    TouchResults out;
    for (size_t i = 0; i < in.size(); ++i) out[i] = TouchSensorItem{in[i].state, in[i].force, in[i].sliding_mag};
    return out;
}

asio::awaitable<void> touch_sensor_stream_task(SharedModbusCtx ctx, TouchSensorHook* hook, uint8_t slave_id,
                                               uint64_t interval_read,
                                               std::unique_ptr<wv::algo::ContactDetector> detector,
                                               std::shared_ptr<StreamState> state) {
    // A local, so it is destroyed before the parameters: the entry goes before the context
    // handle, and the context's address cannot be reused while an entry names it.
    EntryOwner owner(stream_bus(ctx), slave_id, state);
    wv::runtime::Outage outage;
    const auto dropping = [slave_id] {
        WV_WARN(kApiTarget, "touch sensor stream of slave {}: out of memory, dropping polls until memory returns",
                slave_id);
    };
    const auto back = [slave_id](uint64_t polls) {
        WV_WARN(kApiTarget, "touch sensor stream of slave {}: memory returned, delivering again ({} polls dropped)",
                slave_id, polls);
    };
    while (!state->stop.load(std::memory_order_acquire)) {
        // A failed allocation costs the poll in hand: the stream pauses and polls on
        // (runtime/outage.hpp), whatever step it fell in, the pauses' own set-up included.
        bool out_of_memory = false;
        uint64_t in_hand = 0;  // the poll under way, until delivered
        try {
            if (outage.pause_due()) {
                co_await wv::runtime::sleep_for(wv::runtime::Outage::kPause);
                outage.paused();
                continue;  // the stop check first
            }
            in_hand = 1;
            auto locking = ctx.lock();
            std::optional<SharedModbusCtx::Locked> bus(co_await std::move(locking));
            auto regs = co_await (*bus)->read_input_registers(slave_id, kTouchStatusFirst, kTouchStatusCount);
            if (regs && regs->size() < kTouchStatusCount) regs = op_error("get_touch_sensor_status: invalid values length");
            if (!regs && regs.error().code == Error::Code::Closed) {
                WV_DEBUG(kApiTarget, "touch sensor stream of slave {} ends: {}", slave_id, regs.error().message);
                break;
            }
            if (!regs && regs.error().code == Error::Code::OutOfMemory) throw std::bad_alloc();
            if (!regs) {
                WV_ERROR(kApiTarget, "Error getting touch sensor data: {}", regs.error().message);
                co_await wv::runtime::sleep_for(std::chrono::milliseconds(100));
            } else {
                auto fingers = decode_touch_status_block(*regs);
                if (auto results = detector->push(touch_channels(fingers))) {
                    if (hook != nullptr) {
                        auto items = to_items(*results);
                        // The callback runs Python: keep it off the scheduler's threads.
                        auto call = [hook, slave_id, items] {
                            // Runs on a pool thread: no exception may escape it. No catch-all: a
                            // thread that the interpreter ends from inside the callback (at exit)
                            // must end (see the runtime's run_context).
                            try {
                                hook->deliver(slave_id, items);
                            } catch (const std::exception& e) {
                                // Without memory for the line the result is dropped all the same.
                                try {
                                    WV_ERROR(kApiTarget, "touch-sensor callback failed: {}", e.what());
                                } catch (const std::exception&) {
                                }
                            }
                            return true;
                        };
                        auto delivery = wv::runtime::run_blocking(std::move(call));
                        co_await std::move(delivery);
                    }
                }
                in_hand = 0;
                outage.delivered(dropping, back);
            }
            // The bus is free for the client's other operations during the pause.
            bus.reset();
            if (interval_read != 0) co_await wv::runtime::sleep_for(touch_stream_pause(interval_read));
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        // Only a runtime that stopped while the stream waited for memory ends it: nothing would
        // run it any more.
        if (out_of_memory && !outage.failed(in_hand, dropping)) break;
    }
}

}  // namespace

std::chrono::steady_clock::duration touch_stream_pause(uint64_t interval_read) {
    using std::chrono::milliseconds;
    constexpr auto kLongest = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::duration::max());
    return milliseconds(static_cast<milliseconds::rep>(std::min<uint64_t>(interval_read, kLongest.count())));
}

wv::algo::ChannelSample touch_channels(const std::array<TouchFingerItem, 5>& f) {
    const auto& thumb = f[0];
    const auto& index = f[1];
    const auto& middle = f[2];
    const auto& ring = f[3];
    const auto& pinky = f[4];
    return {thumb.normal_force1,  thumb.normal_force2,  index.normal_force1, index.normal_force2,
            index.normal_force3,  middle.normal_force1, middle.normal_force2, middle.normal_force3,
            ring.normal_force1,   ring.normal_force2,   ring.normal_force3,   pinky.normal_force1,
            pinky.normal_force2};
}

StreamBus stream_bus(const SharedModbusCtx& ctx) { return ctx.unsafe_get(); }

asio::awaitable<Status> start_touch_sensor_stream(TouchStreamLink link, uint8_t slave_id, uint64_t interval_read,
                                                  uint32_t interval_cb) {
    SharedModbusCtx& ctx = link.ctx;
    if (!ZeltoConfig::is_v1_touch()) {
        WV_WARN(kApiTarget, "start_touch_sensor_stream: deprecated for current firmware");
        co_return Status{};
    }
    if (interval_cb == 0) co_return op_error(kZeroIntervalCb);
    auto& r = registry();
    std::shared_ptr<StreamState> state;
    {
        std::lock_guard lk(r.m);
        auto key = std::make_pair(stream_bus(ctx), slave_id);
        if (!r.streams.contains(key)) {
            state = std::make_shared<StreamState>();
            r.streams.emplace(key, state);
        }
    }
    // Logged outside the registry lock: a log record may wait for the interpreter lock.
    if (!state) {
        WV_INFO(kApiTarget, "start_touch_sensor_stream: already exists, return");
        co_return Status{};
    }
    // On the worker of the context's port, as the client's own operations: the stream's reads
    // then complete where they were started, without a hop between threads each cycle.
    auto on = ctx.executor();
    const auto key = std::make_pair(stream_bus(ctx), slave_id);
    try {
        // Made here, not in the task: a stream that cannot set up its detector fails its start
        // instead of ending unseen after the start succeeded.
        auto detector = std::make_unique<wv::algo::ContactDetector>(interval_cb);
        auto task = touch_sensor_stream_task(std::move(ctx), link.hook, slave_id, interval_read, std::move(detector),
                                             state);
        if (on) wv::runtime::spawn(std::move(task), std::move(on));
        else wv::runtime::spawn(std::move(task));
    } catch (const std::bad_alloc&) {
        // Not started: the slot is free again, or every later start would find it taken.
        std::lock_guard lk(r.m);
        if (auto it = r.streams.find(key); it != r.streams.end() && it->second == state) r.streams.erase(it);
        throw;
    }
    co_return Status{};
}

asio::awaitable<Status> stop_touch_sensor_stream(StreamBus bus, uint8_t slave_id) {
    if (!ZeltoConfig::is_v1_touch()) {
        WV_WARN(kApiTarget, "stop_touch_sensor_stream: deprecated for current firmware");
        co_return Status{};
    }
    auto& r = registry();
    std::lock_guard lk(r.m);
    auto it = r.streams.find({bus, slave_id});
    if (it != r.streams.end()) {
        it->second->stop.store(true, std::memory_order_release);
        r.streams.erase(it);
    }
    co_return Status{};
}

void end_touch_streams(StreamBus bus) {
    auto& r = registry();
    std::lock_guard lk(r.m);
    for (auto it = r.streams.begin(); it != r.streams.end();) {
        if (it->first.first == bus) {
            it->second->stop.store(true, std::memory_order_release);
            it = r.streams.erase(it);
        } else {
            ++it;
        }
    }
}

bool touch_stream_registered(StreamBus bus, uint8_t slave_id) {
    auto& r = registry();
    std::lock_guard lk(r.m);
    return r.streams.contains({bus, slave_id});
}

size_t touch_stream_count() {
    auto& r = registry();
    std::lock_guard lk(r.m);
    return r.streams.size();
}

}  // namespace wv::zelto::api
