"""Docstrings of the type stubs of wv_zelto_sdk.qab: editors show them on hover, and help() on
the stubs prints them. scripts/gen_stubs.py writes each entry as the docstring of the class,
function or method it names ("Class" or "Class.method"), in Google style: a summary line, then
Args:, Returns: and Raises: sections."""
import os
import runpy

# The parts this module shares with the root module's docstrings (the enumerations' surface, the
# serial stream's start, the errors of every awaitable call) are written once, in root.py.
ROOT = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "root.py"))
fill, enum_doc = ROOT["fill"], ROOT["enum_doc"]
NO_LOOP, FORKED_STREAM = ROOT["NO_LOOP"], ROOT["FORKED_STREAM"]

REQUEST = """{WHAT}

    Fire and forget: the request frame is written and nothing waits for or matches a reply; the
    reply reaches the callable of `wv_zelto_sdk.set_msg_resp_callback` as JSON text. Before
    `start_data_stream` has opened the port nothing is written, with no error. The write starts
    whether or not the awaitable is awaited.

    Returns:
        An awaitable (asyncio future) that resolves to None once the frame is written.

    Raises:
        {NO_LOOP}
        {FORKED}
    """


def request_doc(what):
    return fill(REQUEST, WHAT=what, NO_LOOP=NO_LOOP, FORKED=FORKED_STREAM)


# A configuration request: its own summary and Args:, then what every request shares.
SETTING = """{WHAT}

    Fire and forget, like the other requests: the frame is written and the kit's answer, if
    any, reaches the callable of `wv_zelto_sdk.set_msg_resp_callback`. Before
    `start_data_stream` has opened the port nothing is written, with no error.

    Args:
        {ARGS}

    Returns:
        An awaitable (asyncio future) that resolves to None once the frame is written.

    Raises:
        {TYPES}
        {NO_LOOP}
        {FORKED}
    """


def setting_doc(what, args, types):
    return fill(SETTING, WHAT=what, ARGS=args, TYPES=types, NO_LOOP=NO_LOOP, FORKED=FORKED_STREAM)


BUFFERS = """The four sample buffers (AFE, IMU, magnetometer, flex) are process-wide: the
    samples of every kit and parser go into them in arrival order, with no device id. Each
    keeps at most its limit of records (1000 until set), dropping the oldest as one arrives."""

TAKE = """Take the newest {KIND} records out of their buffer, as rows of numbers.

    {BUFFERS}

    Args:
        take: how many records, counted from the newest; int 0 to 2**64 - 1 (more than the
            buffer holds takes them all).
        clean: True also discards the older records not taken; False keeps them. A bool (an
            int is refused).

    Returns:
        {ROWS}

    Raises:
        TypeError: `take` is not an int or `clean` not a bool; nothing is taken.
        OverflowError: `take` is negative or above 2**64 - 1; nothing is taken.
    """


def take_doc(kind, rows):
    return fill(TAKE, KIND=kind, ROWS=rows.strip(), BUFFERS=BUFFERS)


def clear_doc(kind):
    return f"""Remove every record of the {kind} buffer; its limit stays."""


def limit_doc(kind, param):
    return f"""Set the most records the {kind} buffer keeps (1000 until set).

    The buffer is not trimmed now: the next record that arrives trims it to the newest
    `{param}` records (0 keeps none).

    Args:
        {param}: the record limit; int 0 to 2**64 - 1.

    Raises:
        TypeError: `{param}` is not an int.
        OverflowError: `{param}` is negative or above 2**64 - 1.
    """


DOCS: dict[str, str] = {
    # ---- enumerations
    "SamplingRate": enum_doc("SamplingRate", """
    Sample rate of the kit's flex sensors, for `PyQabDevice.set_flex_config`.

    Members (value): `SAMPLING_RATE_NONE` 0 (not set: the request leaves the field out),
    `SAMPLING_RATE_OFF` 1, `SAMPLING_RATE_25` 2 (25 Hz), `SAMPLING_RATE_50` 3,
    `SAMPLING_RATE_100` 4, `SAMPLING_RATE_200` 5.

    {SURFACE}

    {RAISES}
    """),
    "AfeSampleRate": enum_doc("AfeSampleRate", """
    Sample rate of the kit's analog front end, for `PyQabDevice.set_afe_config`.

    Members (value): `AFE_SR_INVALID` 0 (not set: the request leaves the field out),
    `AFE_SR_OFF` 1, `AFE_SR_125` 2 (125 Hz), `AFE_SR_250` 3, `AFE_SR_500` 4, `AFE_SR_1000` 5,
    `AFE_SR_2000` 6.

    {SURFACE}

    {RAISES}
    """),
    "QabImuSampleRate": enum_doc("QabImuSampleRate", """
    Sample rate of the kit's inertial unit, for `PyQabDevice.set_imu_config`.

    Members (value): `IMU_SR_UNUSED` 0 (not set: the request leaves the field out),
    `IMU_SR_OFF` 1, `IMU_SR_25` 2 (25 Hz), `IMU_SR_50` 3, `IMU_SR_100` 4, `IMU_SR_400` 5.

    {SURFACE}

    {RAISES}
    """),
    "MagSampleRate": enum_doc("MagSampleRate", """Sample rate of the kit's magnetometer.

    Members (value): `MAG_SR_UNUSED` 0, `MAG_SR_OFF` 1, `MAG_SR_10` 2 (10 Hz), `MAG_SR_20` 3,
    `MAG_SR_50` 4, `MAG_SR_100` 5. No call of the module takes one.

    {SURFACE}

    {RAISES}
    """),
    "CtrlBoxPort": enum_doc("CtrlBoxPort", """Port of the kit's control box.

    Members (value): `PORT_NONE` 0, `PORT_A` 1, `PORT_B` 2, `PORT_C` 3, `PORT_D` 4, `PORT_E`
    5, `PORT_F` 6. No call of the module takes one.

    {SURFACE}

    {RAISES}
    """),
    # ---- the kit device
    "PyQabDevice": """The sensor kit over one serial port.

    The constructor opens nothing. `start_data_stream` opens the port and feeds the kit's frames
    into a `wv_zelto_sdk.MessageParser` (made with `MsgType.Qab`): samples go to the buffers of
    this module, every other reply to the callable of `wv_zelto_sdk.set_msg_resp_callback`. The
    requests are fire and forget: each writes one frame and resolves to None once written;
    nothing waits for a reply, so bound your wait for one. Requests made before the port is open
    send nothing, with no error: start the stream first. Every request takes the next message id
    of one process-wide sequence.

    Args:
        port_name: the port's path, for example "/dev/ttyUSB0"; also the device id handed to
            the message callable.
        baudrate: bits per second, for example 115200; 0 to 4294967295.

    Raises:
        TypeError: `port_name` is not a str or `baudrate` not an int.
        OverflowError: `baudrate` is outside 0 to 4294967295.
    """,
    "PyQabDevice.start_data_stream": ROOT["DOCS"]["PySerialStream.start_data_stream"],
    "PyQabDevice.get_dongle_info": request_doc("Ask the kit's radio dongle for its configuration."),
    "PyQabDevice.get_dongle_pair_stat": request_doc("Ask the kit's radio dongle for its pairing status."),
    "PyQabDevice.get_dongle_pair_cfg": request_doc(
        "Ask the kit's radio dongle for its pairing configuration."),
    "PyQabDevice.get_device_info": request_doc(
        "Ask the sensor for its identity (the reply's deviceInfo: model, sn, fwVersion)."),
    "PyQabDevice.get_port_stat": request_doc(
        "Ask the sensor for the status of its ports; logs the request frame at info level."),
    "PyQabDevice.get_sensor_cfg": request_doc("Ask the sensor for its configuration."),
    "PyQabDevice.start_sensor_data_stream": request_doc(
        "Ask the sensor to start streaming samples; they fill the buffers of this module."),
    "PyQabDevice.stop_sensor_data_stream": request_doc("Ask the sensor to stop streaming samples."),
    "PyQabDevice.set_flex_config": setting_doc(
        "Set the sample rate of the flex sensors.",
        "fs: a `SamplingRate` member (an int is refused).",
        "TypeError: `fs` is not a `SamplingRate`; nothing is sent."),
    "PyQabDevice.set_afe_config": setting_doc(
        "Set the sample rate and the enabled channels of the analog front end.",
        "afe_sr: an `AfeSampleRate` member (an int is refused).\n"
        "        channel_bits: bit mask of the enabled channels; int 0 to 4294967295.",
        "TypeError: `afe_sr` is not an `AfeSampleRate` or `channel_bits` not an int;\n"
        "            nothing is sent.\n"
        "        OverflowError: `channel_bits` is outside 0 to 4294967295; nothing is sent."),
    "PyQabDevice.set_imu_config": setting_doc(
        "Set the sample rate of the inertial unit (accelerometer and gyroscope on).",
        "imu_sr: a `QabImuSampleRate` member (an int is refused).",
        "TypeError: `imu_sr` is not a `QabImuSampleRate`; nothing is sent."),
    # ---- sample buffers
    "qab_set_flex_buffer_cfg": limit_doc("flex", "buff_len"),
    "qab_set_afe_buffer_cfg": limit_doc("AFE", "buff_len"),
    "qab_set_imu_buffer_cfg": limit_doc("IMU", "imu_buffer_len"),
    "qab_set_mag_buffer_cfg": limit_doc("magnetometer", "mag_buffer_len"),
    "qab_clear_flex_buffer": clear_doc("flex"),
    "qab_clear_afe_buffer": clear_doc("AFE"),
    "qab_clear_imu_buffer": clear_doc("IMU"),
    "qab_clear_mag_buffer": clear_doc("magnetometer"),
    "get_flex_buffer": take_doc("flex", """
        A list of rows, oldest first, each a list of floats: the sequence number, then
        the samples of the six channels as signed 16-bit counts, channel by channel (all of
        channel 0's, then channel 1's, ... channel 5's). A record whose data is not whole
        12-byte groups gives only its sequence number (logged: "Invalid data length: n")."""),
    "get_afe_buffer": take_doc("AFE", """
        A list of rows, oldest first, each a list of floats: the sequence number, the
        lead-off bits, then the samples in microvolts (each a 24-bit big-endian count times
        2.42 / 6 / 8388607 V), channel byte strings in the order received. A record whose data
        is not whole 3-byte samples gives only its first two values (logged: "Invalid data
        length: n")."""),
    "get_imu_buffer": take_doc("IMU", """
        A list of rows, oldest first, each a list of ints: the sequence number (its low
        16 bits as a signed value), then the accelerometer's x, y, z values, then the
        gyroscope's (signed 16-bit, three per sample). Data that is not whole 6-byte samples
        is left out of its row (logged: "Invalid data length: n")."""),
    "get_mag_buffer": take_doc("magnetometer", """
        A list of rows, oldest first, each a list of ints: the sequence number (its low
        16 bits as a signed value), then x, y, z of each sample (signed 16-bit). A record whose
        data is not whole 6-byte samples gives only its sequence number (logged: "Invalid data
        length: n")."""),
}
