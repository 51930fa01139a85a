/*
 * Encodes kit requests into frames. Each encode_* function logs the request's redacted JSON at
 * Info, serializes the message with the protobuf codec and hands the payload to the shared Qab
 * frame builder with a destination module byte. It returns the message's own msg_id beside the
 * frame. sensor_request_frame reads the control-box flag with acquire ordering to choose between
 * the sensor and control-box forms of the same content, and both forms go to module 3. The id
 * counter is a function-local static, so it starts at 1 on its first use from any thread.
 */
#include "proto/qab/msg_builder.hpp"

#include "proto/messages.hpp"
#include "proto/msg_builder.hpp"
#include "utils/log.hpp"

namespace wv::proto::qab {
namespace {
constexpr const char* kTarget = "wv_zelto_sdk::proto::qab::msg_builder::qab_msg_builder";
constexpr uint8_t kDongle = static_cast<uint8_t>(QabModuleId::Dongle);
constexpr uint8_t kSensor = static_cast<uint8_t>(QabModuleId::Sensor);

// The JSON of a request for its log line, keys redacted; a value that names no member costs only
// the text.
template <class M>
std::string log_json(const M& m) {
    auto j = pb::to_json(m, /*redact=*/true);
    return j ? std::move(*j) : std::string();
}

template <class M>
std::pair<uint32_t, std::vector<uint8_t>> frame(const M& msg, uint8_t destination) {
    // The shared builder is fetched on every call. Dongle and sensor frames differ only in the
    // destination byte passed in and in their payload.
    const MsgBuilder& builder = QAB_MSG_BUILDER();
    std::vector<uint8_t> payload = pb::encode_to_vec(msg);
    // msg_id is read back from the message as the caller filled it; no id is taken from the
    // counter here.
    return {msg.msg_id, builder.build(payload, destination)};
}
}  // namespace

std::atomic<uint32_t>& QAB_MSG_ID() {
    static std::atomic<uint32_t> id{1};
    return id;
}

std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_dongle(qab_proto::AppDongle msg) {
    WV_INFO(kTarget, "encode_app_to_dongle, msg: {}", log_json(msg));
    return frame(msg, kDongle);
}

std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_sensor(qab_proto::AppSensor msg) {
    WV_INFO(kTarget, "encode_app_to_sensor, {}", log_json(msg));
    return frame(msg, kSensor);
}

std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_mcu(qab_proto::AppToControlBox msg) {
    WV_INFO(kTarget, "encode_app_to_mcu, msg: {}", log_json(msg));
    // The control-box form goes to the same module-3 destination as the sensor form.
    return frame(msg, kSensor);
}

std::vector<uint8_t> sensor_request_frame(uint32_t msg_id, const SensorRequest& r) {
    // The caller's id goes into whichever form is chosen, and only the frame of the returned pair
    // is kept.
    if (QAB_USE_CTRL_BOX().load(std::memory_order_acquire))
        return encode_app_to_mcu(to_app_to_control_box(msg_id, r)).second;
    return encode_app_to_sensor(to_app_sensor(msg_id, r)).second;
}

std::vector<uint8_t> dongle_request_frame(uint32_t msg_id, qab_proto::DongleMsgType type) {
    return encode_app_to_dongle(dongle_request(msg_id, type)).second;
}

}  // namespace wv::proto::qab
