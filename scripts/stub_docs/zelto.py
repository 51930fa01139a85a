"""Docstrings of the type stubs of wv_zelto_sdk.zelto: editors show them on hover, and help() on
the stubs prints them. scripts/gen_stubs.py writes each entry as the docstring of the class,
function or method it names ("Class" or "Class.method"), in Google style: a summary line, then
Args:, Returns: and Raises: sections."""
import textwrap

# ---- the hand calls: one shape, told once -------------------------------------------------------

# What each argument of a hand call means, by its name (a call may say more in its own entry).
ARGS = {
    "slave_id": "The hand's Modbus slave address on this link, 0 to 255.",
    "finger_id": "The finger motor (FingerId; Thumb is 1, Pinky 6).",
    "bits": "Finger mask, 0 to 255: bit 0 Thumb, 1 Index, 2 Middle, 3 Ring, 4 Pinky; bits 5 to 7 "
            "select nothing.",
    "level": "The force level (ForceLevel) whose table to use.",
    "enabled": "True to switch it on, False to switch it off (a bool; an int is refused).",
    "position": "Target position, 0 to 65535, in the hand's unit mode.",
    "positions": "One position per finger motor in FingerId order (Thumb first), each 0 to 65535.",
    "speeds": "One speed per finger motor in FingerId order, each -32768 to 32767.",
    "currents": "One current per finger motor in FingerId order, each -32768 to 32767.",
    "pwms": "One PWM value per finger motor in FingerId order, each -32768 to 32767.",
    "durations": "One duration per finger motor in FingerId order, each 0 to 65535.",
    "action_id": "The action-sequence slot (ActionSequenceId).",
}

BAD_TYPE = "TypeError: At the call, when an argument has the wrong type (the message names it)."
BAD_INT = "OverflowError: At the call, when an integer is outside its range."
NO_LOOP = ("RuntimeError: At the call, when no asyncio event loop is running in this thread: make "
           "hand calls inside a coroutine, for example one run by asyncio.run.")

# The firmware a call needs, as init_config named it, and what it does on another one.
GATES = {
    "modbus": ("a Modbus firmware", "RS485Protobuf", "Self::is_modbus()"),
    "v1": ("V1Basic or V1Touch", "V2Basic or RS485Protobuf", "Self::is_modbus_v1()"),
    "v2": ("V2Basic", "any other firmware", "Self::is_modbus_v2()"),
}


# Lines of at most 92 characters: the stubs indent a method's docstring by eight spaces.
def entry(text):
    """One entry of a section, wrapped: four spaces in, continuation lines eight."""
    return textwrap.fill(text, 92, initial_indent="    ", subsequent_indent="        ")


def para(text, indent=""):
    return textwrap.fill(text, 92, initial_indent=indent, subsequent_indent=indent)


def call(summary, args, returns, failure=None, gate=None, more="", raises=()):
    """The docstring of one hand call.

    summary: what it does; args: (name, text or None for ARGS[name]); returns: what the awaitable
    resolves to; failure: the start of the RuntimeError text when an exchange fails; gate: a key
    of GATES (a hard check of the configured firmware); more: a paragraph under the summary;
    raises: further entries of Raises:."""
    lines = [summary, ""]
    if more:
        lines += [para(more), ""]
    lines.append("Args:")
    lines += [entry(f"{name}: {text or ARGS[name]}") for name, text in args]
    lines += ["", "Returns:", para(f"An awaitable (asyncio.Future) that resolves to {returns}", "    "), "",
              "Raises:", entry(BAD_TYPE), entry(BAD_INT), entry(NO_LOOP)]
    if failure:
        lines.append(entry(f'RuntimeError: From the awaitable, "{failure}: ..." with the cause, when an '
                           "exchange with the hand fails (no answer after the retries, or an error "
                           "reply)."))
    if gate:
        needs, other, check = GATES[gate]
        lines.append(entry(f"wv_zelto_sdk.TaskFailedError: From the awaitable (a RuntimeError), "
                           f'"task failed: assertion failed: {check}" when the configured firmware is '
                           f"{other}: the call needs {needs}. Nothing is sent."))
    lines += [entry(r) for r in raises]
    return "\n".join(lines)


def soft(name, neutral, needs):
    """The sentence of a call that a firmware lacks but that does not fail there."""
    return (f'On firmware other than {needs} nothing is sent: the warning "{name}: deprecated for '
            f'current firmware" is logged and the call resolves to {neutral}.')


def enum_raise(enum):
    return (f'wv_zelto_sdk.TaskFailedError: From the awaitable, "task failed: Invalid value for enum '
            f'{enum}" when the hand answers a value outside {enum}.')


UNIT = "() (an empty tuple) once the hand has taken the write."
# The 13 readings of a TouchFingerItem: (name, what it is, its range).
FINGER_FIELDS = [
    *[(f"normal_force{i}", f"normal force of sensing point {i}", "0 to 65535") for i in (1, 2, 3)],
    *[(f"tangential_force{i}", f"tangential force of sensing point {i}", "0 to 65535") for i in (1, 2, 3)],
    *[(f"tangential_direction{i}", f"direction of the tangential force of sensing point {i}", "0 to 65535")
      for i in (1, 2, 3)],
    *[(f"self_proximity{i}", f"self-proximity value {i}", "0 to 2**32-1") for i in (1, 2)],
    ("mutual_proximity", "mutual-proximity value", "0 to 2**32-1"),
    ("status", "sensor's status", "0 normal, 1 abnormal")]
SWITCHES = (("led", "LED"), ("buzzer", "buzzer"), ("vibration", "vibration motor"))
# The per-finger limits: (name, what it is, the setter's argument).
LIMITS = (("min_position", "lowest allowed position", "position"),
          ("max_position", "highest allowed position", "position"),
          ("max_current", "highest allowed current", "current"),
          ("max_speed", "highest allowed speed", "speed"))
S = ("slave_id", None)
F = ("finger_id", None)

CLIENT = {
    # ---- identity and link queries
    "get_device_info": call(
        "Reads the hand's model, serial number and firmware version.",
        [S], "a DeviceInfo.", "Error getting device info", "modbus",
        more='An empty serial number or firmware version fails the call ("SN is empty", '
             '"Firmware version is empty").',
        raises=[enum_raise("SkuType")]),
    "get_device_sn": call(
        "Reads the hand's serial number.", [S],
        'a str of at most 20 characters ("" when the hand has none).',
        "Error getting device sn", "modbus"),
    "get_device_fw_version": call(
        "Reads the hand's firmware version text.", [S], "a str of at most 20 characters.",
        "Error getting device fw version", "modbus"),
    "get_sku_type": call(
        "Reads the hand's model (size and side).", [S], "a SkuType.",
        "Error getting sku type", "modbus", raises=[enum_raise("SkuType")]),
    "get_serialport_cfg": call(
        "Reads the hand's RS-485 slave address and baud rate setting.", [S], "a SerialPortCfg.",
        "Error getting serialport cfg", "modbus", raises=[enum_raise("Baudrate")]),
    "get_serialport_baudrate": call(
        "Reads the hand's RS-485 baud rate setting.", [S],
        "a Baudrate (the code, not bits per second).",
        "Error getting serialport baudrate", "modbus", raises=[enum_raise("Baudrate")]),
    "get_canfd_baudrate": call(
        "Reads the hand's CAN FD bit rate setting.", [S], "a BaudrateCAN.",
        "Error getting canfd baudrate", "v2", raises=[enum_raise("BaudrateCAN")]),
    "get_force_level": call(
        "Reads the hand's grip force level.", [S], "a ForceLevel.",
        "Error getting force level",
        more=soft("get_force_level", "ForceLevel.Normal", "V1Basic and V1Touch"),
        raises=[enum_raise("ForceLevel")]),
    "get_voltage": call(
        "Reads the hand's supply voltage as its raw register value (not scaled).", [S],
        "an int, 0 to 65535.", "Error getting voltage level",
        more=soft("get_voltage", "0", "V1Basic and V1Touch")),
    # ---- switches
    **{f"get_{what}_enabled": call(
        f"Tells whether the hand's {label} is switched on.", [S], "a bool.",
        f"Error getting {what} enabled status",
        more=soft(f"get_{what}_enabled", "False", "V2Basic"))
       for what, label in SWITCHES},
    **{f"set_{what}_enabled": call(
        f"Switches the hand's {label} on or off.", [S, ("enabled", None)], UNIT,
        f"Error setting {what} enabled status",
        more=soft(f"set_{what}_enabled", "()", "V2Basic"))
       for what, label in SWITCHES},
    "get_auto_calibration_enabled": call(
        "Tells whether the hand calibrates its finger positions by itself.", [S], "a bool.",
        "Error getting auto calibration enabled", "modbus"),
    "get_turbo_mode_enabled": call(
        "Tells whether turbo mode is switched on.", [S], "a bool.",
        "Error getting turbo mode enabled", "modbus"),
    "get_turbo_config": call(
        "Reads the turbo mode's interval and duration.", [S], "a TurboConfig.",
        "Error getting turbo config", "modbus"),
    "get_led_info": call(
        "Reads the LED's colour and mode.", [S], "a LedInfo.", "Error getting led info", "modbus",
        raises=[enum_raise("LedColor"), enum_raise("LedMode")]),
    "get_button_event": call(
        "Reads the state of the hand's button.", [S],
        "a ButtonPressEvent; only press_state comes from the hand, timestamp and button_id are 0.",
        "Error getting button event", "modbus", raises=[enum_raise("PressState")]),
    # ---- finger state
    "get_motor_state": call(
        "Reads the state of the six finger motors as raw values.", [S],
        "a list of six ints, 0 to 65535, in FingerId order (not MotorState members).",
        "Error getting motor state", "modbus"),
    "get_finger_positions": call(
        "Reads the positions of the six finger motors.", [S],
        "a list of six ints, 0 to 65535, in FingerId order.", "Error getting finger positions",
        "modbus"),
    "get_finger_speeds": call(
        "Reads the speeds of the six finger motors.", [S],
        "a list of six ints, -32768 to 32767, in FingerId order.", "Error getting finger speeds",
        "modbus"),
    "get_finger_currents": call(
        "Reads the currents of the six finger motors.", [S],
        "a list of six ints, -32768 to 32767, in FingerId order.", "Error getting finger currents",
        "modbus"),
    "get_motor_status": call(
        "Reads positions, speeds, currents and states of the six finger motors in one exchange.",
        [S], "a MotorStatusData.", "Error getting finger status", "modbus",
        raises=[enum_raise("MotorState")]),
    # ---- finger motion
    "set_finger_position": call(
        "Moves one finger motor to a position.", [S, F, ("position", None)], UNIT,
        "Error setting finger position", "modbus",
        more="On V2Basic the move takes 1000 ms (as set_finger_position_with_millis)."),
    "set_finger_position_with_millis": call(
        "Moves one finger motor to a position within a given time.",
        [S, F, ("position", None), ("milliseconds", "Time the move is to take, in ms, 0 to 65535.")],
        UNIT, "Error setting finger position_with_millis", "v2"),
    "set_finger_position_with_speed": call(
        "Moves one finger motor to a position at a given speed.",
        [S, F, ("position", None), ("speed", "Speed of the move, 0 to 65535.")],
        UNIT, "Error setting finger position_with_speed", "v2"),
    "set_finger_positions": call(
        "Moves all finger motors to their positions at once.",
        [S, ("positions", "One position per finger motor in FingerId order (Thumb first), each 0 to "
                          "65535 (on V2Basic 0 to 255, six of them).")],
        UNIT, "Error setting finger positions", "modbus",
        raises=['wv_zelto_sdk.TaskFailedError: From the awaitable on V2Basic, "task failed: invalid '
                'positions length" for other than six positions, "task failed: invalid positions '
                'value: N (at most 255)" for a position above 255. Nothing is sent.']),
    **{f"set_finger_positions_and_{second}": call(
        f"Moves all finger motors, each to its position {how}.",
        [S, ("positions", None), (second, f"One {what} per finger motor in FingerId order, each 0 to "
                                          "65535.")],
        UNIT, f"Error setting finger positions and {second}", "v2",
        raises=[f'RuntimeError: At the call, "Positions and {second} must have the same length".',
                'wv_zelto_sdk.TaskFailedError: From the awaitable, "task failed: invalid positions '
                'length" when the lists do not hold six values each.'])
       for second, how, what in (("durations", "within its own time", "time in ms"),
                                 ("speeds", "at its own speed", "speed"))},
    "set_finger_speed": call(
        "Sets the speed of one finger motor.",
        [S, F, ("speed", "Speed, -32768 to 32767.")], UNIT, "Error setting finger speed", "modbus"),
    "set_finger_speeds": call(
        "Sets the speeds of the finger motors, Thumb first.", [S, ("speeds", None)], UNIT,
        "Error setting finger speeds", "modbus",
        more="The list is written as given, also when it does not hold six values."),
    "set_finger_current": call(
        "Sets the current of one finger motor.",
        [S, F, ("current", "Current, -32768 to 32767.")], UNIT, "Error setting finger current",
        more="Any firmware: V1Basic and V1Touch take the V1 registers, the others the V2 ones."),
    "set_finger_currents": call(
        "Sets the currents of the finger motors, Thumb first.", [S, ("currents", None)], UNIT,
        "Error setting finger currents",
        more="The list is written as given, also when it does not hold six values. Any firmware: "
             "V1Basic and V1Touch take the V1 registers, the others the V2 ones."),
    "set_finger_pwm": call(
        "Sets the PWM value of one finger motor.", [S, F, ("pwm", "PWM value, -32768 to 32767.")],
        UNIT, "Error setting finger pwm", "v2"),
    "set_finger_pwms": call(
        "Sets the PWM values of the finger motors, Thumb first.", [S, ("pwms", None)], UNIT,
        "Error setting finger pwms", "v2",
        more="The list is written as given, also when it does not hold six values."),
    "get_finger_unit_mode": call(
        "Reads the unit in which finger values are given.", [S], "a FingerUnitMode.",
        "Error getting finger unit mode", "v2", raises=[enum_raise("FingerUnitMode")]),
    "set_finger_unit_mode": call(
        "Sets the unit in which finger values are given.",
        [S, ("mode", "Normalized or Physical (FingerUnitMode).")], UNIT,
        "Error setting finger unit mode", "v2"),
    # ---- finger limits
    **{f"get_finger_{what}": call(
        f"Reads the {label} of one finger motor.", [S, F], "an int, 0 to 65535.",
        f"Error getting finger {what.replace('_', ' ')}", "v2")
       for what, label, _ in LIMITS},
    **{f"set_finger_{what}": call(
        f"Sets the {label} of one finger motor.", [S, F, (arg, "The limit, 0 to 65535.")], UNIT,
        f"Error setting finger {what.replace('_', ' ')}", "v2")
       for what, label, arg in LIMITS},
    "get_finger_protect_current": call(
        "Reads the protection current of one finger motor.", [S, F], "an int, 0 to 65535.",
        "Error getting finger protected current", "v2"),
    "set_finger_protect_current": call(
        "Sets the protection current of one finger motor.",
        [S, F, ("current", "Protection current, 0 to 65535.")], UNIT,
        "Error setting finger protected current", "v2"),
    "get_thumb_aux_lock_current": call(
        "Reads the lock current of the thumb's auxiliary joint.", [S], "an int, 0 to 65535.",
        "Error getting thumb aux lock current", "v2"),
    "set_thumb_aux_lock_current": call(
        "Sets the lock current of the thumb's auxiliary joint.",
        [S, ("lock_current", "Lock current, 0 to 65535.")], UNIT,
        "Error setting thumb aux lock current", "v2"),
    # ---- hand configuration
    "reboot": call("Reboots the hand.", [S], UNIT, "Error rebooting", "modbus"),
    "set_serialport_baudrate": call(
        "Sets the hand's RS-485 baud rate, then reboots it.",
        [S, ("baudrate", "The new rate (Baudrate); the hand stores its code, 0 to 3.")], UNIT,
        "Error setting serialport baudrate", "modbus",
        more="This client's port keeps the rate it was opened with: open the hand again at the new "
             "rate."),
    "set_slave_id": call(
        "Sets the hand's slave address, then reboots it.",
        [S, ("new_id", "The new address, 1 to 247; later calls must use it.")], UNIT,
        "Error setting serialport device id", "modbus",
        more='A new_id of 0 or 248 to 255 sends nothing and fails with "invalid slave id: N".'),
    "set_force_level": call(
        "Sets the hand's grip force level.", [S, ("force_level", "Small, Normal or Full (ForceLevel).")],
        UNIT, "Error setting force level", "v1"),
    "set_position_auto_calibration": call(
        "Switches the automatic position calibration on or off, then reboots the hand.",
        [S, ("enabled", None)], UNIT, "Error setting position auto calibration", "modbus"),
    "calibrate_position": call(
        "Starts a manual calibration of the finger positions.", [S], UNIT,
        "Error setting manual calibration", "modbus"),
    "set_turbo_mode_enabled": call(
        "Switches turbo mode on or off.", [S, ("enabled", None)], UNIT,
        "Error setting turbo mode enabled", "modbus"),
    "set_turbo_config": call(
        "Sets the turbo mode's interval and duration.",
        [S, ("turbo_config", "The timing (TurboConfig), copied at the call.")], UNIT,
        "Error setting turbo config", "modbus"),
    "set_led_info": call(
        "Sets the LED's colour and mode.",
        [S, ("led_info", "Colour and mode (LedInfo), copied at the call.")], UNIT,
        "Error setting led info", "modbus"),
    "reset_default_gesture": call(
        "Restores the hand's default gestures.", [S], UNIT, "Error resetting default gesture", "v2"),
    "reset_default_settings": call(
        "Restores the hand's default settings.", [S], UNIT, "Error resetting default settings",
        "v2"),
    # ---- touch sensors
    "touch_sensor_setup": call(
        "Switches the touch sensor of each finger in the mask on and the others off.",
        [S, ("bits", None)], UNIT, "Error setup touch sensor",
        more=soft("touch_sensor_setup", "()", "V1Touch")),
    "touch_sensor_reset": call(
        "Resets the touch sensors of the fingers in the mask.", [S, ("bits", None)], UNIT,
        "Error resetting touch sensor", more=soft("touch_sensor_reset", "()", "V1Touch")),
    "touch_sensor_calibrate": call(
        "Calibrates the touch sensors of the fingers in the mask.", [S, ("bits", None)], UNIT,
        "Error calibrating touch sensor", more=soft("touch_sensor_calibrate", "()", "V1Touch")),
    "get_touch_sensor_enabled": call(
        "Reads which touch sensors are switched on.", [S],
        "an int mask: bit 4 Thumb, 3 Index, 2 Middle, 1 Ring, 0 Pinky.",
        "Error getting touch sensor enabled", "modbus",
        more='On V1Basic and V2Basic nothing is sent: the warning "get_touch_sensor_enabled: '
             'deprecated for current firmware" is logged and the call resolves to 0.'),
    "get_touch_sensor_fw_versions": call(
        "Reads the firmware versions of the five touch sensors.", [S],
        "a list of five str, Thumb to Pinky.", "Error getting touch sensor fw versions",
        more=soft("get_touch_sensor_fw_versions", "[]", "V1Touch")),
    "get_touch_sensor_status": call(
        "Reads the touch sensors of the five fingers.", [S],
        "a list of five TouchFingerItem, Thumb, Index, Middle, Ring, Pinky.",
        "Error getting touch sensor status",
        more=soft("get_touch_sensor_status", "[]", "V1Touch")),
    "get_single_touch_sensor_status": call(
        "Reads the touch sensor of one finger.",
        [S, ("index", "The finger: 0 Thumb, 1 Index, 2 Middle, 3 Ring, 4 Pinky; 5 to 255 fail in "
                      'the awaitable ("... invalid index").')],
        "a TouchFingerItem; fields the finger's sensor lacks are 0.",
        "Error getting single touch sensor status",
        more=soft("get_single_touch_sensor_status", "a TouchFingerItem of zeros", "V1Touch")),
    "get_touch_sensor_raw_data": call(
        "Reads the raw channel values of the five touch sensors.", [S],
        "a TouchRawData (7, 11, 11, 11 and 7 values, Thumb to Pinky).",
        "Error getting touch sensor raw data",
        more=soft("zelto_get_touch_sensor_raw_data", "a TouchRawData of empty lists", "V1Touch")),
    "start_touch_sensor_stream": call(
        "Starts polling the slave's touch sensors in the background, with contact detection.",
        [S, ("interval_read", "Pause after each read, in ms, 0 to 2**64-1 (0: back to back)."),
         ("interval_cb", "Samples between two reports, 1 to 2**32-1 (1: every sample).")],
        "() once the stream runs, or at once when one already runs for this slave_id (it keeps its "
        "intervals).",
        more="Once five samples are in, every interval_cb-th sample calls the callable of "
             "wv_zelto_sdk.set_touch_sensor_callback with (slave_id, a list of 13 "
             "TouchSensorItem), on a thread of the module. One stream per slave_id in the process; "
             "its read errors are only logged. "
             + soft("start_touch_sensor_stream", "()", "V1Touch"),
        raises=['RuntimeError: At the call, "start_touch_sensor_stream: interval_cb must be at least '
                '1" for an interval_cb of 0.']),
    "stop_touch_sensor_stream": call(
        "Stops the slave's touch-sensor stream, whichever client started it.", [S],
        "() at once, also when no stream runs; one more report can still arrive.",
        more=soft("stop_touch_sensor_stream", "()", "V1Touch")),
    # ---- action sequences
    "get_action_sequence": call(
        "Reads back the action sequence stored in a slot.", [S, ("action_id", None)],
        "an ActionSequence holding one row per stored step.",
        "Error getting action sequence item", "modbus"),
    "run_action_sequence": call(
        "Runs the action sequence stored in a slot.", [S, ("action_id", None)],
        "() once the command is written, not when the motion ends.",
        "Error running action sequence", "modbus"),
    "transfer_action_sequence": call(
        "Stores an action sequence in a slot of the hand.",
        [S, ("action_id", None),
         ("sequences", "The rows, each a list of ints 0 to 65535 (a negative speed or current as "
                       "its 16-bit two's complement): 27 values a row on V2Basic (index, duration, "
                       "mode, six positions, six durations, six speeds, six currents), 20 on other "
                       "firmware (index, duration, six positions, six speeds, six currents).")],
        UNIT, "Error transferring action sequence",
        more='A row of the wrong length fails with "Each sequence must have exactly N elements" '
             "before anything is written."),
    # ---- factory settings
    "factory_set_key": call(
        "Writes the factory key.", [S, ("key", "The key text, written as UTF-8.")], UNIT,
        "Error setting key", "modbus"),
    "factory_set_device_sn": call(
        "Writes the hand's serial number.", [S, ("sn", "The serial number, written as UTF-8.")],
        UNIT, "Error setting sn", "modbus"),
    "factory_set_sku_type": call(
        "Writes the hand's model.", [S, ("sku_type", "The model (SkuType).")], UNIT,
        "Error setting sku type", "modbus"),
    "factory_set_stall_durations": call(
        "Writes the stall durations of the finger motors.",
        [S, ("durations", "Stall durations in FingerId order, each 0 to 65535, written as given.")],
        UNIT, "Error setting stall durations", "v1"),
    "factory_get_stall_durations": call(
        "Reads the stall durations of the six finger motors.", [S],
        "a list of six ints, 0 to 65535.", "Error getting stall durations", "v1"),
    # The two tables kept per force level: (name, its argument, what they are).
    **{key: text for name, arg, label in (("stall_currents", "currents", "stall currents"),
                                          ("finger_pwms", "pwms", "PWM limits"))
       for key, text in (
        (f"factory_set_{name}", call(
            f"Writes the {label} of one force level.",
            [S, ("level", None), (arg, f"The {label} in FingerId order, each 0 to 65535, written as "
                                       "given.")],
            UNIT, f"Error setting {name.replace('_', ' ')}", "v1")),
        (f"factory_get_{name}", call(
            f"Reads the six {label} of one force level.", [S, ("level", None)],
            "a list of six ints, 0 to 65535.", f"Error getting {name.replace('_', ' ')}", "v1")))},
    # ---- firmware update
    "start_dfu": call(
        "Starts replacing the hand's firmware with the content of a file.",
        [S, ("dfu_file_path", "Path of the firmware file."),
         ("wait_secs", "Seconds to wait for the hand to enter update mode, 0 to 2**64-1; used "
                       "only on firmware other than V2Basic."),
         ("dfu_state_cb", "Called as dfu_state_cb(slave_id, state) on each change of state, state "
                          "the int value of a DfuState (Starting 1, Started 2, Transfer 3, then "
                          "Completed 4 or Aborted 5)."),
         ("dfu_progress_cb", "Called as dfu_progress_cb(slave_id, fraction) after each chunk, "
                             "fraction a float in (0, 1].")],
        "() once the update has started; except over CAN FD the update goes on in the background "
        "and is followed through the two callables.",
        "Error starting DFU",
        more="The callables run on threads of the module, not on the event loop; their order of "
             "arrival carries no meaning, and an exception they raise is only logged. On a serial "
             "port the update takes the client's port over.",
        raises=['RuntimeError: From the awaitable, "Error starting DFU: file path is empty", '
                '"... file not exists", or "... dfu is not available" when an update of this '
                "slave has started and not aborted (a completed one too)."]),
}

# ---- the enumerations: one shape, told once ----------------------------------------------------

ENUM_BEHAVIOUR = (
    "A member equals its int value and the members of its own class of that value; int() and "
    "int_value give the value; members are neither ordered nor hashable. The constructor takes "
    "the low byte of its argument: a byte that names no member raises wv_zelto_sdk.FatalError "
    '"Invalid value for enum {name}" (a BaseException).')


def enum_doc(name, summary, members, more="", value="The member's int value."):
    parts = [summary, "", para(f"Members: {members}")]
    if more:
        parts += ["", para(more)]
    return "\n".join(parts + ["", para(ENUM_BEHAVIOUR.format(name=name)), "", "Args:",
                              entry(f"value: {value}")])


# name: (summary, members, more, what the constructor's value is)
ENUMS = {
    "ZeltoFirmwareType": (
        "The hand's firmware generation, named once to init_config.",
        "RS485Protobuf (0, not a Modbus firmware), V1Basic (1) and V1Touch (2, with touch "
        "sensors) use the V1 register map, V2Basic (3) the V2 map."),
    "ZeltoProtocolType": (
        "The link that carries the hand's requests, named once to init_config.",
        "Modbus (1, Modbus RTU on a serial port), CanFd (2, Modbus requests in CAN FD frames "
        "through the application's callables)."),
    "Baudrate": (
        "The code of a hand's RS-485 baud rate: not the rate in bits per second.",
        "Baud115200 (0), Baud57600 (1), Baud19200 (2), Baud460800 (3).",
        "Baudrate(57600) is Baud115200 (the low byte of 57600 is 0) and Baudrate(9600) raises: "
        "use the members.", "The code, 0 to 3."),
    "BaudrateCAN": (
        "The code of a CAN FD bit rate.",
        "Baud100Kbps (0), Baud125Kbps (1), Baud200Kbps (2), Baud250Kbps (3), Baud400Kbps (4), "
        "Baud500Kbps (5), Baud800Kbps (6), Baud1Mbps (7), Baud2Mbps (8), Baud4Mbps (9), Baud5Mbps "
        "(10).", "", "The code, 0 to 10."),
    "ZeltoError": (
        "The hand's device error codes; no call takes or returns one.",
        'None (0, reached as getattr(ZeltoError, "None")), Unknown (1), InvalidParams (2), '
        "InvalidData (3), ParseFailed (4), AllocFailed (5), ReadFailed (6), OperationFailed (7), "
        "SystemIsBusy (11).", "", "The code."),
    "SkuType": (
        "The hand's model: size and side.",
        "MediumRight (1), MediumLeft (2), SmallRight (3), SmallLeft (4)."),
    "FingerId": (
        "A finger motor; its value minus one is its place in every six-value list.",
        "Thumb (1), ThumbAux (2, the thumb's auxiliary joint), Index (3), Middle (4), Ring (5), "
        "Pinky (6)."),
    "FingerUnitMode": (
        "The unit of finger values on V2Basic firmware.", "Normalized (0), Physical (1)."),
    "MotorState": (
        "The state of one finger motor.", "Idle (0), Running (1), Stall (2), Turbo (3)."),
    "ContactState": (
        "The contact detected on one touch channel.",
        "NoContact (0), Contact (1), ContactSliding (2)."),
    "LedMode": (
        "The mode of the hand's LED.",
        'None (0, reached as getattr(LedMode, "None")), Shutdown (1), Keep (2), Blink (3), '
        "OneShot (4), Blink0_5Hz (5), Blink2Hz (6)."),
    "LedColor": (
        "The colour of the hand's LED, a bit set: bit 0 red, bit 1 green, bit 2 blue.",
        "Unchanged (0, keeps the colour), R (1), G (2), RG (3), B (4), RB (5), GB (6), RGB (7)."),
    "ForceLevel": (
        "A grip force level; also selects the table of the factory stall and PWM calls.",
        "Small (1), Normal (2), Full (3)."),
    "PressState": (
        "The state of the hand's button.",
        'None (0, reached as getattr(PressState, "None")), Down (1), Up (2).'),
    "ActionSequenceId": (
        "A slot for an action sequence (gesture) in the hand.",
        "DefaultGestureOpen (1), DefaultGestureFist (2), DefaultGesturePinchTwo (3), "
        "DefaultGesturePinchThree (4), DefaultGesturePinchSide (5), DefaultGesturePoint (6), "
        "CustomGesture1 (10) to CustomGesture21 (30) (CustomGestureN is N + 9), CustomGesture22 "
        "(7), CustomGesture23 (8), CustomGesture24 (9)."),
    "ActionCmd": (
        "A command of the action-sequence exchange; no call takes or returns one.",
        "SetStart (1), SetFinish (2), ReadStart (3), ReadFinish (4), Save (5), Run (6)."),
    "ActionStatus": (
        "The status of an action sequence; no call takes or returns one.",
        "Idle (0), Running (1), Completed (2), Error (3)."),
    "DfuState": (
        "The state of a firmware update, as start_dfu's state callable gets it (an int).",
        "Idle (0), Starting (1), Started (2), Transfer (3), Completed (4), Aborted (5)."),
}

DOCS: dict[str, str] = {
    # ---- functions
    "init_config": """Sets the process's hand firmware, link and console log level: call once, first.

        The hand calls read the registers of the firmware named here: fw_type must match what the
        hand runs (get_device_info tells its firmware_version). A hand call made before
        init_config fixes the defaults, V1Touch over Modbus, for the rest of the process.

        Args:
            fw_type: The hands' firmware generation (ZeltoFirmwareType).
            protocol_type: The link, ZeltoProtocolType.Modbus (None: the default) or CanFd.
            level: The console writer's level (wv_zelto_sdk.LogLevel; None: Info). Only the
                first call's level counts; records for Python's logging are not affected.
            max_bytes: An int, 0 to 2**64-1 (None: 1024); kept, limits nothing.

        Raises:
            TypeError: When an argument has the wrong type (an int for an enumeration too).
            OverflowError: When max_bytes is negative or too large.
            wv_zelto_sdk.FatalError: On a second call, "ZeltoConfig::init must be called before
                accessing GLOBAL_CONFIG: (...)"; the first configuration stays. A BaseException:
                `except Exception` does not catch it.
        """,
    "modbus_open": """Opens a hand on an RS-485 serial port (Modbus RTU).

        Args:
            port_name: The serial port's path, for example "/dev/ttyUSB0".
            baudrate: The port's rate as a Baudrate member (Baudrate.Baud115200 is 115200
                bits per second); not an int.

        Returns:
            An awaitable (asyncio.Future) that resolves to a PyModbusClient.

        Raises:
            TypeError: At the call, when an argument has the wrong type.
            RuntimeError: At the call, when no asyncio event loop is running in this thread; from
                the awaitable, "Failed to open Modbus context: ..." when the port cannot be opened.
        """,
    "canfd_open": """Prepares a hand client for a CAN FD link through the application's callables.

        Frames go out through the callable of wv_zelto_sdk.set_canfd_tx_callback and replies come
        back through that of set_canfd_rx_callback; init_config must name
        ZeltoProtocolType.CanFd. Nothing is sent on the link by this call.

        Args:
            baudrate: The bus's bit rate (BaudrateCAN); the bus itself is set up by the
                application.
            slave_id: The hand's slave address, 0 to 255.

        Returns:
            An awaitable (asyncio.Future) that resolves to a PyModbusClient.

        Raises:
            TypeError: At the call, when an argument has the wrong type.
            OverflowError: At the call, when slave_id is outside 0 to 255.
            RuntimeError: At the call, when no asyncio event loop is running in this thread.
        """,
    "modbus_close": """Closes a hand client's link, after the calls already made on it.

        The client object stays; later calls on it fail.

        Args:
            client: The PyModbusClient to close.

        Returns:
            An awaitable (asyncio.Future) that resolves to () once the link is closed.

        Raises:
            TypeError: At the call, when client is not a PyModbusClient.
            RuntimeError: At the call, when no asyncio event loop is running in this thread; from
                the awaitable, "Failed to close Modbus context: ..." when the port cannot be closed.
        """,
    "list_available_ports": """Lists the serial ports of the USB-to-RS-485 adapters the hand uses.

        Only USB ports at 0403:6015, 0403:6001 or 067B:2303 whose path begins with "/dev/tty".

        Returns:
            The JSON text of a list of {"port_name": path} objects, as bytes (b"[]" when none).
        """,
    # ---- the hand client
    "PyModbusClient": """A link to one or more hands: serial RS-485 (Modbus RTU) or CAN FD.

        Open one with modbus_open or canfd_open, close it with modbus_close. Every method is a
        hand call: it returns an asyncio.Future of the running loop at once and the exchange runs
        in the background, whether or not it is awaited; calls on one client run one at a time,
        in the order they reach the link. The first argument of every call is the slave address
        of the hand it talks to. A failed call raises RuntimeError and leaves the client usable;
        a call the configured firmware lacks raises wv_zelto_sdk.TaskFailedError (a
        RuntimeError) or, for some, does nothing and returns a neutral value. Cancelling the
        awaitable (asyncio.wait_for, task.cancel()) abandons the exchange.

        The constructor opens the port on the calling thread and takes the rate in bits per
        second; prefer modbus_open.

        Args:
            port_name: The serial port's path (unused when is_canfd is True).
            baudrate: The rate in bits per second, 0 to 2**32-1 (with is_canfd, kbit/s kept as
                given).
            slave_id: The slave address, 0 to 255 (used with is_canfd only).
            is_canfd: True for a CAN FD client, which opens nothing (a bool; None is False).

        Raises:
            TypeError: When an argument has the wrong type.
            OverflowError: When an integer is outside its range.
            wv_zelto_sdk.FatalError: When the serial port cannot be opened. A BaseException:
                `except Exception` does not catch it.
        """,
    **{f"PyModbusClient.{name}": text for name, text in CLIENT.items()},
    # ---- enumerations
    **{name: enum_doc(name, *row) for name, row in ENUMS.items()},
    "RegisterAddressV1": """The hand's Modbus register numbers on V1Basic and V1Touch firmware.

        Each member is the first register of its area; no call takes one. It cannot be
        constructed: use the members (int() gives the number).
        """,
    "RegisterAddressV2": """The hand's Modbus register numbers on V2Basic firmware.

        Each member is the first register of its area; no call takes one. It cannot be
        constructed: use the members (int() gives the number).
        """,
    # ---- records: read-only attributes, new objects on every read, no equality of their own
    "SerialPortCfg": """A hand's RS-485 link settings, as get_serialport_cfg reads them.

        Attributes:
            slave_id: The hand's slave address, 0 to 255.
            baudrate: The baud rate code (Baudrate).
        """,
    "SerialPortCfg.description": """The record as text.

        Returns:
            "SerialPortCfg { slave_id: 1, baudrate: Baud115200 }" and the like.
        """,
    "DeviceInfo": """A hand's identity, as get_device_info reads it.

        Attributes:
            sku_type: The model (SkuType).
            serial_number: The serial number.
            firmware_version: The firmware version text.
        """,
    **{f"DeviceInfo.{name}": """The record as text (desc and description are the same).

        Returns:
            "DeviceInfo { sku_type: MediumRight, serial_number: ..., firmware_version: ... }".
        """ for name in ("desc", "description")},
    "MotorStatusData": """One reading of the six finger motors, in FingerId order (Thumb first).

        Attributes:
            positions: The positions, 0 (fully open) to 255; read back as bytes.
            speeds: The speeds, -128 to 127.
            currents: The currents, -128 to 127.
            states: The states (MotorState); the constructor takes their int values, 0 to 3.
        """,
    "MotorStatusData.is_idle": """Tells whether all six motors are idle and draw no current.

        Returns:
            True when currents holds six zeros and states six MotorState.Idle.
        """,
    "MotorStatusData.is_opened": """Tells whether the fingers are fully open.

        Returns:
            True when each of the first six positions is 0 (True for no positions).
        """,
    "MotorStatusData.is_closed": """Tells whether the fingers are closed.

        Returns:
            True when each of the first six positions reaches its motor's threshold: 55, 55, 99,
            99, 99, 95 (True for no positions).
        """,
    **{f"MotorStatusData.{name}": """The record as text over several lines (desc and description are the same).

        Returns:
            "MotorStatusData {" then one line per list, then "}".
        """ for name in ("desc", "description")},
    "TouchRawData": """The raw channel values of the five touch sensors, as get_touch_sensor_raw_data reads them.

        Attributes:
            thumb: The thumb's values, each 0 to 2**32-1.
            index: The index finger's values.
            middle: The middle finger's values.
            ring: The ring finger's values.
            pinky: The little finger's values.
        """,
    **{f"TouchRawData.{name}": """The record as text over several lines (desc and description are the same).

        Returns:
            "TouchRawData {" then one line per finger, then "}".
        """ for name in ("desc", "description")},
    "TouchFingerItem": "\n".join([
        "The readings of one finger's touch sensor.", "",
        "Each attribute is read by calling the method of its name: item.status() gives the value.",
        "", "Attributes:",
        *[entry(f"{name}: The {label}, {span}.") for name, label, span in FINGER_FIELDS]]),
    **{f"TouchFingerItem.{name}": f"""The {label}.

        Returns:
            An int, {span}.
        """ for name, label, span in FINGER_FIELDS},
    "TouchFingerItem.is_normal": """Tells whether the sensor's status is normal.

        Returns:
            True when status is 0.
        """,
    "TouchFingerItem.is_abnormal": """Tells whether the sensor's status is abnormal.

        Returns:
            True when status is 1 (any other status than 0 and 1 is neither).
        """,
    **{f"TouchFingerItem.{name}": """The record as text over several lines (desc and description are the same).

        Returns:
            "TouchFingerItem {" then the forces, directions, proximities and status, then "}".
        """ for name in ("desc", "description")},
    "TouchSensorItem": """One contact-detection result of the touch-sensor stream, for one channel.

        The stream started by PyModbusClient.start_touch_sensor_stream hands 13 of them to the
        callable of wv_zelto_sdk.set_touch_sensor_callback; Python cannot construct one.

        Attributes:
            state: The contact detected (ContactState).
            force: The channel's force magnitude (float).
            sliding_mag: The channel's sliding magnitude (float).
        """,
    "LedInfo": """The LED's colour and mode, read by get_led_info and written by set_led_info.

        Attributes:
            color: The colour (LedColor).
            mode: The mode (LedMode).
        """,
    "LedInfo.description": """The record as text.

        Returns:
            "LedInfo { color: G, mode: Blink }" and the like.
        """,
    "ButtonPressEvent": """A state of the hand's button, as get_button_event reads it.

        Attributes:
            timestamp: A time stamp, -2**31 to 2**31-1 (0 from the hand).
            button_id: The button, -2**31 to 2**31-1 (0 from the hand).
            press_state: The state (PressState).
        """,
    "ButtonPressEvent.description": """The record as text.

        Returns:
            "ButtonPressEvent { timestamp: 0, button_id: 0, press_state: Down }" and the like.
        """,
    "ActionSequence": """An action sequence: its slot and its rows, as get_action_sequence reads it.

        Attributes:
            action_id: The slot (ActionSequenceId).
            data: The rows in order (ActionSequenceItem; each read gives new copies). Build a row
                with type(sequence.data[0])(...).
        """,
    "ActionSequence.description": """The record as text over several lines, rows included.

        Returns:
            "ActionSequence {" then action_id and data, then "}".
        """,
    "ActionSequenceItem": """One row (step) of an action sequence; no module holds this class.

        Reached as the rows of ActionSequence.data; type(row)(...) builds a new one.

        Attributes:
            index: The row number, 0 to 255.
            duration: The row's duration, 0 to 65535.
            mode: The row's mode, 0 to 255.
            positions: Each motor's target position, 0 to 65535.
            durations: Each motor's motion time, 0 to 65535.
            speeds: Each motor's speed, -32768 to 32767.
            currents: Each motor's current, -32768 to 32767.
        """,
    **{f"ActionSequenceItem.{name}": """The row as text over several lines (desc and description are the same).

        Returns:
            "ActionSequenceItem {" then one line per attribute, then "}".
        """ for name in ("desc", "description")},
    "TurboConfig": """The turbo mode's timing, read by get_turbo_config and written by set_turbo_config.

        Attributes:
            interval: The interval, 0 to 65535.
            duration: The duration, 0 to 65535.
        """,
    "TurboConfig.description": """The record as text.

        Returns:
            "TurboConfig { interval: 500, duration: 100 }" and the like.
        """,
}
