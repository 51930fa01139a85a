#include "python/zelto/methods_ops.hpp"

#include <mutex>
#include <string_view>

namespace wv::python {
namespace ops {

const char* method_doc(const char* name, std::span<const char* const> params, const char* docstring) {
    static std::mutex m;
    static std::deque<std::string> texts;  // stable addresses: the method tables point into them
    std::string t = std::string(name) + "($self";
    for (const char* p : params) t += std::string(", ") + p;
    t += ")\n--\n\n";
    t += docstring;
    std::lock_guard lk(m);
    texts.push_back(std::move(t));
    return texts.back().c_str();
}

}  // namespace ops

namespace {
// The class's method records in the order users meet them: factory, reset and touch set-up;
// finger drive and limits; motion and configuration; state queries, touch and action
// sequences; switches and device queries. Rows of a family missing here keep their family order
// at the end.
constexpr std::string_view kRecordOrder[] = {
    "touch_sensor_setup", "touch_sensor_reset", "touch_sensor_calibrate", "reset_default_gesture",
    "reset_default_settings", "factory_set_key", "factory_set_device_sn", "factory_set_sku_type",
    "factory_set_stall_durations", "factory_set_stall_currents", "factory_set_finger_pwms",
    "factory_get_stall_durations", "factory_get_stall_currents", "factory_get_finger_pwms",

    "get_finger_unit_mode", "set_thumb_aux_lock_current", "get_thumb_aux_lock_current", "set_finger_protect_current",
    "get_finger_protect_current", "get_finger_min_position", "get_finger_max_position", "get_finger_max_current",
    "get_finger_max_speed", "set_finger_min_position", "set_finger_max_position", "set_finger_max_current",
    "set_finger_max_speed", "set_finger_speed", "set_finger_current", "set_finger_pwm", "set_finger_speeds",
    "set_finger_currents", "set_finger_pwms",

    "reboot", "set_serialport_baudrate", "set_slave_id", "set_force_level", "set_position_auto_calibration",
    "calibrate_position", "set_turbo_mode_enabled", "set_turbo_config", "set_led_info", "set_finger_position",
    "set_finger_position_with_millis", "set_finger_position_with_speed", "set_finger_positions",
    "set_finger_positions_and_durations", "set_finger_positions_and_speeds", "set_finger_unit_mode",

    "get_auto_calibration_enabled", "get_turbo_mode_enabled", "get_turbo_config", "get_led_info", "get_button_event",
    "get_motor_state", "get_finger_positions", "get_finger_speeds", "get_finger_currents", "get_motor_status",
    "get_touch_sensor_raw_data", "start_touch_sensor_stream", "stop_touch_sensor_stream",
    "get_single_touch_sensor_status", "get_touch_sensor_status", "get_action_sequence", "run_action_sequence",
    "transfer_action_sequence",

    "get_device_info", "get_device_sn", "get_device_fw_version", "get_touch_sensor_enabled",
    "get_touch_sensor_fw_versions", "get_sku_type", "get_serialport_cfg", "get_canfd_baudrate",
    "get_serialport_baudrate", "get_force_level", "get_voltage", "get_led_enabled",
    "get_buzzer_enabled", "get_vibration_enabled", "set_led_enabled", "set_buzzer_enabled", "set_vibration_enabled",

    "start_dfu",
};
}  // namespace

std::span<const PyMethodDef> ops_methods(std::span<const PyMethodDef> identity) {
    static const std::vector<PyMethodDef> all = [identity] {
        std::vector<PyMethodDef> rows(identity.begin(), identity.end());
        for (auto family : {settings_methods(), motion_methods(), link_methods(), factory_methods(), touch_methods(),
                            action_methods(), dfu_methods()})
            rows.insert(rows.end(), family.begin(), family.end());
        std::vector<PyMethodDef> v;
        std::vector<bool> taken(rows.size(), false);
        for (std::string_view name : kRecordOrder) {
            for (size_t i = 0; i < rows.size(); ++i) {
                if (!taken[i] && rows[i].ml_name == name) {
                    v.push_back(rows[i]);
                    taken[i] = true;
                }
            }
        }
        for (size_t i = 0; i < rows.size(); ++i)
            if (!taken[i]) v.push_back(rows[i]);
        v.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        return v;
    }();
    return all;
}

}  // namespace wv::python
