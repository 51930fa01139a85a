/*
 * Encodes UAppToMtr requests into the hand's version-0 frames and builds the three OTA requests on
 * top of that. encode_app_to_mtr is the one framer: it takes the header prefix from the shared
 * Zelto builder and adds destination, source, a 16-bit length and the payload. It then zero-pads
 * to whole words and appends a word-wise CRC-32. The OTA helpers fill an ota_operation_request
 * with a command code and its data, then frame it.
 */
#include "proto/zelto/msg_builder.hpp"

#include "proto/messages.hpp"
#include "proto/msg_builder.hpp"
#include "utils/crc.hpp"
#include "utils/log.hpp"

namespace wv::proto::zelto {
namespace zp = wv::zelto_proto;

namespace {
// The JSON text, or the error's message when rendering failed, so the debug line is written either
// way.
std::string json_or_error(const Result<std::string>& json) { return json ? *json : json.error().message; }
}  // namespace

std::vector<uint8_t> encode_app_to_mtr(zp::UAppToMtr msg, uint8_t destination) {
    // A factory operation key never in the clear.
    WV_DEBUG(kZeltoBuilderTarget, "encode_app_to_mtr: {}", json_or_error(wv::pb::to_json(msg, /*redact=*/true)));
    const std::vector<uint8_t> payload = wv::pb::encode_to_vec(msg);
    const auto& prefix = ZELTO_MSG_BUILDER().header_prefix;
    std::vector<uint8_t> out;
    // Reserves room for the prefix, the two address and two length bytes, the payload, up to three
    // pad bytes and the four CRC bytes, so the vector never regrows.
    out.reserve(prefix.size() + 4 + payload.size() + 3 + 4);
    out.insert(out.end(), prefix.begin(), prefix.end());
    // Destinations below 10 are replaced by the motor board's module id. For example, 3 goes out
    // as the Mtr id, while 12 goes out as 12.
    out.push_back(destination < 10 ? static_cast<uint8_t>(wv::proto::ZeltoModuleId::Mtr) : destination);
    out.push_back(static_cast<uint8_t>(wv::proto::ZeltoModuleId::App));
    // The length is the payload size cut to 16 bits and written high byte first: a 300-byte
    // payload gives 01 2C.
    const auto len = static_cast<uint16_t>(payload.size());
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
    while (out.size() % 4 != 0) out.push_back(0);
    // The zero padding above turns the frame into whole 32-bit words for crc32_words: a 13-byte
    // frame gains three zeros. The length field still counts only the payload.
    const uint32_t crc = wv::utils::crc32_words(out);
    // The CRC is appended high byte first, after the padding, and is not itself padded.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(crc >> shift));
    return out;
}

namespace {
zp::UAppToMtr ota_request(zp::OtaCmd cmd) {
    zp::UAppToMtr m;
    m.ota_operation_request.emplace();
    m.ota_operation_request->cmd_code = static_cast<int32_t>(cmd);
    return m;
}
}  // namespace

// The enter and info requests use destination 3, which the framer maps to the motor board's id.
std::vector<uint8_t> encode_enter_ota_request() { return encode_app_to_mtr(ota_request(zp::OtaCmd::OtacmdEnterOta), 3); }

std::vector<uint8_t> encode_fw_info_request(uint32_t ota_version, uint32_t image_size, uint32_t crc32) {
    auto m = ota_request(zp::OtaCmd::OtacmdSendFwInfo);
    auto& info = m.ota_operation_request->firmware_info.emplace();
    info.ota_version = ota_version;
    info.image_size = image_size;
    info.crc32 = crc32;
    return encode_app_to_mtr(std::move(m), 3);
}

std::vector<uint8_t> encode_fw_data_request(uint8_t slave_id, uint32_t offset, std::vector<uint8_t> data) {
    auto m = ota_request(zp::OtaCmd::OtacmdSendFwData);
    auto& d = m.ota_operation_request->firmware_data.emplace();
    d.offset = offset;
    // The caller's chunk is moved into the message rather than copied.
    d.data = std::move(data);
    return encode_app_to_mtr(std::move(m), slave_id);
}

}  // namespace wv::proto::zelto
