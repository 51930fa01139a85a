/*
 * Routes each parsed message. Non-kit messages are only logged, sensor kit messages fill the
 * sample buffers, and every other kit message goes to the reply hook when one is set.
 */
#include "qab/data.hpp"

#include "qab/buffers.hpp"
#include "runtime/out_of_memory.hpp"
#include "utils/log.hpp"

namespace wv::qab {
namespace {
constexpr const char* kDataTarget = "wv_zelto_sdk::qab::data";

// Buffers a sensor message's samples; the kit message when it is for the application instead.
const proto::QabMessage* dispatch(const std::string& device_id, const proto::ParsedMessage& message) {
    const auto* kit = std::get_if<proto::QabMessage>(&message.value);
    if (kit == nullptr) {
        proto::log_received(device_id, message);
        return nullptr;
    }
    proto::log_received(device_id, *kit);
    const auto* sensor = std::get_if<proto::Box<qab_proto::SensorApp>>(&kit->value);
    if (sensor == nullptr) {
        WV_DEBUG(kDataTarget, "Received message: {}", kit->debug_text(false, /*redact=*/true));
        return kit;
    }
    // A sensor message that carries no sample part is passed on as a reply instead of being
    // dropped.
    return buffer_sensor_samples(**sensor) ? nullptr : kit;
}

}  // namespace

bool KitDispatch::deliver(const std::string& device_id, const proto::ParsedMessage& message) {
    // A std::bad_alloc inside the first lambda, whether from buffering, logging or the hook, makes
    // deliver return false instead of throwing.
    return runtime::unless_allocation_fails(
        [&] {
            const proto::QabMessage* reply = dispatch(device_id, message);
            if (reply != nullptr && replies_ != nullptr) replies_->deliver(device_id, *reply);
            return true;
        },
        [] { return false; });
}

}  // namespace wv::qab
