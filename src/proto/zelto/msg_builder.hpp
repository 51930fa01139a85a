#pragma once
// The hand's version-0 frames (MxDk, destination, source 3, big-endian length, payload, zero
// padding to a whole word, word-wise CRC-32 big-endian) carrying UAppToMtr requests. The
// firmware update of V1 hands is their only writer.
#include <cstdint>
#include <vector>

#include "protobuf/zelto_proto.hpp"

namespace wv::proto::zelto {

inline constexpr const char* kZeltoBuilderTarget = "wv_zelto_sdk::proto::zelto::msg_builder::zelto_msg_builder";

// Destinations below 10 address the motor board (module 2); 10 and above a motor board by its
// slave id.
std::vector<uint8_t> encode_app_to_mtr(zelto_proto::UAppToMtr msg, uint8_t destination);

// The three OTA requests of the update.
std::vector<uint8_t> encode_enter_ota_request();
std::vector<uint8_t> encode_fw_info_request(uint32_t ota_version, uint32_t image_size, uint32_t crc32);
std::vector<uint8_t> encode_fw_data_request(uint8_t slave_id, uint32_t offset, std::vector<uint8_t> data);

}  // namespace wv::proto::zelto
