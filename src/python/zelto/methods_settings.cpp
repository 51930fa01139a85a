// PyModbusClient methods of the device settings and indicators.
#include "python/zelto/methods_ops.hpp"
#include "zelto/api/settings.hpp"

namespace wv::python {
namespace {
namespace api = wv::zelto::api;

// Each getter carries no parameter names; each setter names the single value it writes.
WV_OP_METHOD(get_led_enabled)
WV_OP_METHOD(set_led_enabled, "enabled")
WV_OP_METHOD(get_buzzer_enabled)
WV_OP_METHOD(set_buzzer_enabled, "enabled")
WV_OP_METHOD(get_vibration_enabled)
WV_OP_METHOD(set_vibration_enabled, "enabled")
WV_OP_METHOD(get_led_info)
WV_OP_METHOD(set_led_info, "led_info")
WV_OP_METHOD(get_turbo_mode_enabled)
WV_OP_METHOD(set_turbo_mode_enabled, "enabled")
WV_OP_METHOD(get_turbo_config)
WV_OP_METHOD(set_turbo_config, "turbo_config")
WV_OP_METHOD(get_auto_calibration_enabled)
WV_OP_METHOD(set_position_auto_calibration, "enabled")
WV_OP_METHOD(calibrate_position)
WV_OP_METHOD(get_force_level)
WV_OP_METHOD(set_force_level, "force_level")
WV_OP_METHOD(get_voltage)
WV_OP_METHOD(get_button_event)
}  // namespace

std::span<const PyMethodDef> settings_methods() {
    // Static and built on the first call, so the span below stays valid for the process's life.
    // Rows keep this order in the table, not the declaration order above.
    static const std::vector<PyMethodDef> rows{
        WV_OP_ROW(get_auto_calibration_enabled),
        WV_OP_ROW(get_turbo_mode_enabled),
        WV_OP_ROW(get_turbo_config),
        WV_OP_ROW(get_led_info),
        WV_OP_ROW(get_button_event),
        WV_OP_ROW(set_force_level),
        WV_OP_ROW(set_position_auto_calibration),
        WV_OP_ROW(calibrate_position),
        WV_OP_ROW(set_turbo_mode_enabled),
        WV_OP_ROW(set_turbo_config),
        WV_OP_ROW(set_led_info),
        WV_OP_ROW(get_force_level),
        WV_OP_ROW(get_voltage),
        WV_OP_ROW(get_led_enabled),
        WV_OP_ROW(get_buzzer_enabled),
        WV_OP_ROW(get_vibration_enabled),
        WV_OP_ROW(set_led_enabled),
        WV_OP_ROW(set_buzzer_enabled),
        WV_OP_ROW(set_vibration_enabled),
    };
    // Nineteen rows: one for each method declared above.
    return rows;
}

}  // namespace wv::python
