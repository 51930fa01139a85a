#pragma once
// The operation table: every hand method, in the order of the Python class's method records
// (factory, reset and touch set-up; finger drive and limits; motion and configuration; state
// queries, touch and action sequences; switches and device queries; the update). The Python
// methods, their order and their text signatures are made from it.
#include <tuple>

#include "zelto/api/action_sequence.hpp"
#include "zelto/api/dfu.hpp"
#include "zelto/api/factory.hpp"
#include "zelto/api/frame.hpp"
#include "zelto/api/identity.hpp"
#include "zelto/api/setup.hpp"
#include "zelto/api/motion.hpp"
#include "zelto/api/settings.hpp"
#include "zelto/api/touch.hpp"
#include "zelto/api/touch_stream.hpp"

namespace wv::zelto::api {

// The stream names its link, so stop works from any client of the same port; 0 polls between
// callbacks is refused before the awaitable exists.
inline constexpr Entry<void, TouchStreamLink, uint64_t, uint32_t> start_touch_sensor_stream_entry{
    .name = "start_touch_sensor_stream", .params = {"interval_read", "interval_cb"},
    .fn = start_touch_sensor_stream,
    .check = [](const uint64_t&, const uint32_t& interval_cb) { return interval_cb == 0 ? kZeroIntervalCb : nullptr; }};
inline constexpr Entry<void, StreamBus> stop_touch_sensor_stream_entry{
    .name = "stop_touch_sensor_stream", .params = {}, .fn = stop_touch_sensor_stream};
inline constexpr Entry<void, SharedModbusCtx, std::string, uint64_t, device_ota::DfuStateFn,
                       device_ota::DfuProgressFn>
    start_dfu_entry{.name = "start_dfu",
                    .params = {"dfu_file_path", "wait_secs", "dfu_state_cb", "dfu_progress_cb"},
                    .fn = start_dfu};

inline constexpr auto kHandOps = std::tie(
    touch_sensor_setup, touch_sensor_reset, touch_sensor_calibrate, reset_default_gesture, reset_default_settings,
    factory_set_key, factory_set_device_sn, factory_set_sku_type, factory_set_stall_durations,
    factory_set_stall_currents, factory_set_finger_pwms, factory_get_stall_durations, factory_get_stall_currents,
    factory_get_finger_pwms,

    get_finger_unit_mode, set_thumb_aux_lock_current, get_thumb_aux_lock_current, set_finger_protect_current,
    get_finger_protect_current, get_finger_min_position, get_finger_max_position, get_finger_max_current,
    get_finger_max_speed, set_finger_min_position, set_finger_max_position, set_finger_max_current,
    set_finger_max_speed, set_finger_speed, set_finger_current, set_finger_pwm, set_finger_speeds,
    set_finger_currents, set_finger_pwms,

    reboot, set_serialport_baudrate, set_slave_id, set_force_level, set_position_auto_calibration,
    calibrate_position, set_turbo_mode_enabled, set_turbo_config, set_led_info, set_finger_position,
    set_finger_position_with_millis, set_finger_position_with_speed, set_finger_positions,
    set_finger_positions_and_durations, set_finger_positions_and_speeds, set_finger_unit_mode,

    get_auto_calibration_enabled, get_turbo_mode_enabled, get_turbo_config, get_led_info, get_button_event,
    get_motor_state, get_finger_positions, get_finger_speeds, get_finger_currents, get_motor_status,
    get_touch_sensor_raw_data, start_touch_sensor_stream_entry, stop_touch_sensor_stream_entry,
    get_single_touch_sensor_status, get_touch_sensor_status, get_action_sequence, run_action_sequence,
    transfer_action_sequence,

    get_device_info, get_device_sn, get_device_fw_version, get_touch_sensor_enabled,
    get_touch_sensor_fw_versions, get_sku_type, get_serialport_cfg, get_canfd_baudrate,
    get_serialport_baudrate, get_force_level, get_voltage, get_led_enabled,
    get_buzzer_enabled, get_vibration_enabled, set_led_enabled, set_buzzer_enabled, set_vibration_enabled,

    start_dfu_entry);

inline constexpr size_t kHandOpCount = std::tuple_size_v<std::remove_cvref_t<decltype(kHandOps)>>;

// Every name once.
static_assert([] {
    std::array<std::string_view, kHandOpCount> names{};
    std::apply([&](const auto&... row) {
        size_t i = 0;
        ((names[i++] = row.name), ...);
    }, kHandOps);
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j)
            if (names[i] == names[j]) return false;
    return true;
}());

}  // namespace wv::zelto::api
