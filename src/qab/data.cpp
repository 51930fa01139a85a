#include "qab/data.hpp"

#include <vector>

#include "qab/buffers.hpp"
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
    return buffer_sensor_samples(**sensor) ? nullptr : kit;
}

}  // namespace

void KitDispatch::respond(const std::string& device_id, std::span<const proto::QabMessage* const> replies) {
    if (!replies.empty() && replies_ != nullptr) replies_->deliver(device_id, replies);
}

// Replies go to the application together: one entry into Python for all of a piece's.
bool KitDispatch::gathers(const proto::ParsedMessage& m) const {
    const auto* kit = std::get_if<proto::QabMessage>(&m.value);
    if (kit == nullptr) return false;
    const auto* sensor = std::get_if<proto::Box<qab_proto::SensorApp>>(&kit->value);
    return sensor == nullptr || !has_sensor_samples(**sensor);
}

void KitDispatch::deliver(const std::string& device_id, std::span<const proto::ParsedMessage> messages) {
    std::vector<const proto::QabMessage*> replies;
    for (const auto& m : messages)
        if (const auto* r = dispatch(device_id, m)) replies.push_back(r);
    respond(device_id, replies);
}

void KitDispatch::handle(const std::string& device_id, const proto::ParsedMessage& message) {
    if (const auto* r = dispatch(device_id, message)) respond(device_id, std::span(&r, 1));
}

}  // namespace wv::qab
