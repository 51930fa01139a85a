#include "qab/data.hpp"

#include <atomic>

#include "proto/msg_parser.hpp"
#include "qab/buffers.hpp"
#include "utils/log.hpp"

namespace wv::qab {
namespace {
constexpr const char* kEnumsTarget = "wv_zelto_sdk::proto::enums";
constexpr const char* kDataTarget = "wv_zelto_sdk::qab::data";

std::atomic<MsgRespHook> g_resp_hook{nullptr};

template <class M>
std::string json_or_empty(const M& m) {
    auto j = m.to_json(/*redact=*/true);  // for log lines: no key in the clear
    return j ? std::move(*j) : std::string();
}

void respond(std::string device_id, const proto::QabMessage& msg) {
    if (MsgRespHook hook = g_resp_hook.load(std::memory_order_acquire)) hook(std::move(device_id), msg);
}
}  // namespace

void set_msg_resp_hook(MsgRespHook hook) { g_resp_hook.store(hook, std::memory_order_release); }

void handle_parsed_message(std::string device_id, const proto::ParsedMessage& message) {
    const auto* kit = std::get_if<proto::QabMessage>(&message.value);
    if (kit == nullptr) {
        WV_DEBUG(kEnumsTarget, "Received message, device_id: {}, message: {}", device_id, json_or_empty(message));
        return;
    }
    WV_DEBUG(kEnumsTarget, "Received message, device_id: {}, message: {}", device_id, json_or_empty(*kit));
    const auto* sensor = std::get_if<proto::Box<qab_proto::SensorApp>>(&kit->value);
    if (sensor == nullptr) {
        WV_DEBUG(kDataTarget, "Received message: {}", kit->debug_text(false, /*redact=*/true));
        respond(std::move(device_id), *kit);
        return;
    }
    if (buffer_sensor_samples(**sensor)) return;
    respond(std::move(device_id), *kit);
}

void install_kit_dispatch() { proto::set_parsed_message_handler(&handle_parsed_message); }

}  // namespace wv::qab
