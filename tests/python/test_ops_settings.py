"""Device settings and indicators against the simulated hand, per firmware and per link: register
numbers, value encodings, decoding, soft and hard gates, and the restart after a setting."""
import sys

import pytest

import ops_harness
from ops_harness import FIRMWARES, LINKS, Row

SILENT = "silence"


def rows(fw, link):
    import wv_zelto_sdk as wv
    from sim.sim_hand import Fault

    z = wv.zelto
    v2 = fw == "V2Basic"
    v1 = not v2
    led = 1064 if v2 else 1022
    # V2 has its own turbo and calibration registers (1030..1034 belong to its motion blocks).
    turbo, interval, autocal, manual = (1065, 1066, 1068, 1069) if v2 else (1030, 1031, 1033, 1034)
    out = []

    for name, reg in (("led", 904), ("buzzer", 905), ("vibration", 906)):
        get, set_ = f"get_{name}_enabled", f"set_{name}_enabled"
        if v2:
            out += [
                Row(get, lambda c, g=get: getattr(c, g)(1), [(3, reg, 1)], result=True,
                    setup=lambda b, r=reg: b.set_holding(1, r, [2])),
                Row(set_, lambda c, s=set_: getattr(c, s)(1, False), [(6, reg, 0)], result=()),
                Row(set_, lambda c, s=set_: getattr(c, s)(1, True), [(6, reg, 1)], result=()),
            ]
        else:
            out += [
                Row(get, lambda c, g=get: getattr(c, g)(1), [], result=False,
                    warn=f"{get}: deprecated for current firmware, return false"),
                Row(set_, lambda c, s=set_: getattr(c, s)(1, True), [], result=(),
                    warn=f"{set_}: deprecated for current firmware"),
            ]

    out += [
        Row("get_led_info", lambda c: c.get_led_info(1), [(3, led, 1)],
            check=lambda v: (v.color, v.mode) == (z.LedColor.RGB, z.LedMode.Keep),
            setup=lambda b: b.set_holding(1, led, [519])),
        Row("get_led_info colour 8", lambda c: c.get_led_info(1), [(3, led, 1)],
            fatal="Invalid value for enum LedColor", setup=lambda b: b.set_holding(1, led, [0x0708])),
        Row("get_led_info mode 7", lambda c: c.get_led_info(1), [(3, led, 1)],
            fatal="Invalid value for enum LedMode", setup=lambda b: b.set_holding(1, led, [0x0701])),
        Row("set_led_info", lambda c: c.set_led_info(1, z.LedInfo(z.LedColor.G, z.LedMode.Blink)),
            [(6, led, 770)], result=()),
        Row("get_turbo_mode_enabled", lambda c: c.get_turbo_mode_enabled(1), [(3, turbo, 1)], result=True,
            setup=lambda b: b.set_holding(1, turbo, [1])),
        Row("set_turbo_mode_enabled", lambda c: c.set_turbo_mode_enabled(1, True), [(6, turbo, 1)], result=()),
        Row("get_turbo_config", lambda c: c.get_turbo_config(1), [(3, interval, 2)],
            check=lambda v: (v.interval, v.duration) == (100, 500),
            setup=lambda b: b.set_holding(1, interval, [100, 500])),
        Row("set_turbo_config", lambda c: c.set_turbo_config(1, z.TurboConfig(500, 100)),
            [(16, interval, [500, 100])], result=()),
        Row("get_auto_calibration_enabled", lambda c: c.get_auto_calibration_enabled(1), [(3, autocal, 1)],
            result=False, setup=lambda b: b.set_holding(1, autocal, [0])),
        # The setting is applied at restart: the reboot follows under the same lock.
        Row("set_position_auto_calibration", lambda c: c.set_position_auto_calibration(1, True),
            [(6, autocal, 1), (6, 1009, 1)], result=()),
        Row("calibrate_position", lambda c: c.calibrate_position(1), [(6, manual, 1)], result=()),
        Row("get_button_event", lambda c: c.get_button_event(1), [(4, 2025, 1)],
            check=lambda v: (v.timestamp, v.button_id, v.press_state) == (0, 0, z.PressState.Up),
            setup=lambda b: b.set_input(1, 2025, [258])),
        Row("get_button_event 3", lambda c: c.get_button_event(1), [(4, 2025, 1)],
            fatal="Invalid value for enum PressState", setup=lambda b: b.set_input(1, 2025, [3])),
        Row("set_position_auto_calibration without answer", lambda c: c.set_position_auto_calibration(1, False),
            [(6, autocal, 0)], serial_only=True,
            faults=lambda h: h.faults.rule(lambda r: True, Fault(SILENT)),
            error="Error setting position auto calibration: slave[1] write_single_register(address: "
                  f"{autocal}, value: 0) failed after 3 attempts"),
    ]
    if v1:
        out += [
            Row("get_force_level", lambda c: c.get_force_level(1), [(3, 1002, 1)], result=z.ForceLevel.Normal,
                setup=lambda b: b.set_holding(1, 1002, [258])),
            Row("get_force_level 0", lambda c: c.get_force_level(1), [(3, 1002, 1)],
                fatal="Invalid value for enum ForceLevel", setup=lambda b: b.set_holding(1, 1002, [0])),
            Row("set_force_level", lambda c: c.set_force_level(1, z.ForceLevel.Full), [(6, 1002, 3)], result=()),
            Row("get_voltage", lambda c: c.get_voltage(1), [(4, 2024, 1)], result=65535,
                setup=lambda b: b.set_input(1, 2024, [65535])),
            Row("get_voltage without answer", lambda c: c.get_voltage(1), [(4, 2024, 1)], serial_only=True,
                faults=lambda h: h.faults.rule(lambda r: True, Fault(SILENT)),
                error="Error getting voltage level: Failed, slave[1] read_input_registers(address: 2024, count: 1) "
                      "failed after 3 attempts"),
        ]
    else:
        out += [
            Row("get_force_level", lambda c: c.get_force_level(1), [], result=z.ForceLevel.Normal,
                warn="get_force_level: deprecated for current firmware, return normal"),
            Row("set_force_level", lambda c: c.set_force_level(1, z.ForceLevel.Full), [],
                fatal="assertion failed: Self::is_modbus_v1()"),
            Row("get_voltage", lambda c: c.get_voltage(1), [], result=0,
                warn="get_voltage: deprecated for current firmware, return 0"),
        ]
    return out


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("fw", FIRMWARES)
def test_settings_rows(fw, link):
    pytest.importorskip("wv_zelto_sdk")
    ops_harness.spawn(__file__, fw, link)


def test_argument_errors_at_the_call():
    wv = pytest.importorskip("wv_zelto_sdk")
    z = wv.zelto
    c = z.PyModbusClient("", 5000, 1, True)  # CAN FD: nothing is opened
    with pytest.raises(TypeError) as e:
        c.set_vibration_enabled(1, 1)
    assert str(e.value) == "argument 'enabled': 'int' object cannot be converted to 'PyBool'"
    with pytest.raises(TypeError) as e:
        c.set_led_info(1, 770)
    assert str(e.value) == "argument 'led_info': 'int' object cannot be converted to 'LedInfo'"
    with pytest.raises(TypeError) as e:
        c.set_force_level(1)
    assert str(e.value) == "PyModbusClient.set_force_level() missing 1 required positional argument: 'force_level'"
    with pytest.raises(OverflowError):
        c.get_voltage(256)
    assert z.PyModbusClient.set_turbo_config.__text_signature__ == "($self, slave_id, turbo_config)"


# Each method table lists its rows in the order of the class's method records.
METHOD_TABLES = [
    "touch_sensor_setup touch_sensor_reset touch_sensor_calibrate reset_default_gesture reset_default_settings "
    "factory_set_key factory_set_device_sn factory_set_sku_type factory_set_stall_durations "
    "factory_set_stall_currents factory_set_finger_pwms factory_get_stall_durations factory_get_stall_currents "
    "factory_get_finger_pwms",
    "get_finger_unit_mode set_thumb_aux_lock_current get_thumb_aux_lock_current set_finger_protect_current "
    "get_finger_protect_current get_finger_min_position get_finger_max_position get_finger_max_current "
    "get_finger_max_speed set_finger_min_position set_finger_max_position set_finger_max_current "
    "set_finger_max_speed set_finger_speed set_finger_current set_finger_pwm set_finger_speeds set_finger_currents "
    "set_finger_pwms",
    "reboot set_serialport_baudrate set_slave_id set_force_level set_position_auto_calibration calibrate_position "
    "set_turbo_mode_enabled set_turbo_config set_led_info set_finger_position set_finger_position_with_millis "
    "set_finger_position_with_speed set_finger_positions set_finger_positions_and_durations "
    "set_finger_positions_and_speeds set_finger_unit_mode",
    "get_auto_calibration_enabled get_turbo_mode_enabled get_turbo_config get_led_info get_button_event "
    "get_motor_state get_finger_positions get_finger_speeds get_finger_currents get_motor_status "
    "get_touch_sensor_raw_data start_touch_sensor_stream stop_touch_sensor_stream get_single_touch_sensor_status "
    "get_touch_sensor_status get_action_sequence run_action_sequence transfer_action_sequence",
    "get_device_sn get_device_fw_version get_touch_sensor_enabled get_touch_sensor_fw_versions get_sku_type "
    "get_serialport_cfg get_canfd_baudrate get_serialport_baudrate "
    "get_force_level get_voltage get_led_enabled get_buzzer_enabled get_vibration_enabled set_led_enabled "
    "set_buzzer_enabled set_vibration_enabled",
]


def test_method_records_in_table_order():
    wv = pytest.importorskip("wv_zelto_sdk")
    records = list(vars(wv.zelto.PyModbusClient))
    for table in METHOD_TABLES:
        names = table.split()
        assert [n for n in records if n in names] == names


if __name__ == "__main__":
    sys.path.insert(0, ops_harness.TESTS)
    ops_harness.main(rows)
