#pragma once
// The kit device's requests as messages: which command or type, which configuration part. The
// message id is filled in by the encoder's caller (process-wide counter).
#include <cstdint>
#include <optional>

#include "protobuf/qab_proto.hpp"
#include "proto/qab/enums.hpp"

namespace wv::proto::qab {

// A request to module 3. The same content goes out as `AppSensor` or, when the kit speaks
// through a control box, as `AppToControlBox`.
struct SensorRequest {
    qab_proto::MsgCmd msg_cmd = qab_proto::MsgCmd::ReqNone;
    std::optional<qab_proto::FlexConfig> flex_config;
    std::optional<qab_proto::AfeConfig> afe_config;
    std::optional<qab_proto::ImuConfig> imu_config;
};

inline SensorRequest command_request(qab_proto::MsgCmd cmd) { return SensorRequest{cmd, {}, {}, {}}; }
SensorRequest flex_config_request(SamplingRate fs);
SensorRequest afe_config_request(AfeSampleRate afe_sr, uint32_t channel_bits);
// Accelerometer and gyroscope at the given rate; port, data type and calibration left out.
SensorRequest imu_config_request(QabImuSampleRate imu_sr);

qab_proto::AppSensor to_app_sensor(uint32_t msg_id, const SensorRequest& r);
qab_proto::AppToControlBox to_app_to_control_box(uint32_t msg_id, const SensorRequest& r);
qab_proto::AppDongle dongle_request(uint32_t msg_id, qab_proto::DongleMsgType type);

}  // namespace wv::proto::qab
