#pragma once
// Kit request encoding: a request message becomes one header-version-2 frame of type Qab from
// the host (module 1) to the dongle (2) or the sensor / control box (3). Every request of the
// process takes its id from one counter.
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "protobuf/qab_proto.hpp"
#include "proto/qab/requests.hpp"

namespace wv::proto::qab {

// The next message id (first 1); taken with one fetch-and-add, wrapping after 4294967295 to 0.
std::atomic<uint32_t>& QAB_MSG_ID();
inline uint32_t next_msg_id() { return QAB_MSG_ID().fetch_add(1, std::memory_order_seq_cst); }

// (msg_id of the message, complete frame). Each logs the request's JSON at Info first (the JSON
// is built only when Info is enabled).
std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_dongle(qab_proto::AppDongle msg);
std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_sensor(qab_proto::AppSensor msg);
std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_mcu(qab_proto::AppToControlBox msg);

// The frame of a request to module 3 with the given id, in the form module 3 speaks now
// (sensor, or control box while the control-box flag is set).
std::vector<uint8_t> sensor_request_frame(uint32_t msg_id, const SensorRequest& r);
std::vector<uint8_t> dongle_request_frame(uint32_t msg_id, qab_proto::DongleMsgType type);

}  // namespace wv::proto::qab
