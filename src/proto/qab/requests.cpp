/*
 * Builds the kit's request messages. Each *_request helper fills one configuration part of a
 * SensorRequest, converting its enumeration to the int32 that the message field holds.
 * to_app_sensor and to_app_to_control_box copy that same content, with the caller's id, into one
 * of the two module-3 message types. dongle_request builds the dongle message from an id and a
 * type alone.
 */
#include "proto/qab/requests.hpp"

namespace wv::proto::qab {

SensorRequest flex_config_request(SamplingRate fs) {
    SensorRequest r;
    // emplace() value-initializes the optional config, so every field except the rate stays at its
    // default.
    r.flex_config.emplace().sample_rate = static_cast<int32_t>(fs);
    return r;
}

SensorRequest afe_config_request(AfeSampleRate afe_sr, uint32_t channel_bits) {
    SensorRequest r;
    auto& c = r.afe_config.emplace();
    c.sample_rate = static_cast<int32_t>(afe_sr);
    c.channel_bits = channel_bits;
    return r;
}

SensorRequest imu_config_request(QabImuSampleRate imu_sr) {
    SensorRequest r;
    auto& c = r.imu_config.emplace();
    // The mode is fixed to accelerometer plus gyroscope; only the rate comes from the caller.
    c.imu_mode = static_cast<int32_t>(qab_proto::ImuMode::AccGyro);
    c.imu_sr = static_cast<int32_t>(imu_sr);
    return r;
}

namespace {
// Both module-3 forms carry the same fields under the same numbers.
template <class M>
M module3_message(uint32_t msg_id, const SensorRequest& r) {
    // Each optional part is copied as it stands, so a part absent in the request stays absent in
    // the message, whichever of the two forms M is.
    M m;
    m.msg_id = msg_id;
    m.msg_cmd = static_cast<int32_t>(r.msg_cmd);
    m.flex_config = r.flex_config;
    m.afe_config = r.afe_config;
    m.imu_config = r.imu_config;
    return m;
}
}  // namespace

qab_proto::AppSensor to_app_sensor(uint32_t msg_id, const SensorRequest& r) {
    return module3_message<qab_proto::AppSensor>(msg_id, r);
}

qab_proto::AppToControlBox to_app_to_control_box(uint32_t msg_id, const SensorRequest& r) {
    return module3_message<qab_proto::AppToControlBox>(msg_id, r);
}

qab_proto::AppDongle dongle_request(uint32_t msg_id, qab_proto::DongleMsgType type) {
    qab_proto::AppDongle m;
    m.msg_id = msg_id;
    m.msg_type = static_cast<int32_t>(type);
    return m;
}

}  // namespace wv::proto::qab
