"""Docstrings of the type stubs of wv_zelto_sdk: editors show them on hover, and help() on
the stubs prints them. scripts/gen_stubs.py writes each entry as the docstring of the class,
function or method it names ("Class" or "Class.method"), in Google style: a summary line, then
Args:, Returns: and Raises: sections."""

# Shared parts, written where their text sits in a docstring (entries of a section at 8 spaces,
# their continuation lines at 12), and put in place by fill().
NO_LOOP = """RuntimeError: no running event loop in the calling thread (asyncio's own error,
            raised by the call itself): call it inside a running asyncio loop, for example in
            an `async def` run by `asyncio.run`."""
FORKED_STREAM = """RuntimeError: the object was made before `os.fork()` and is used in the child:
            "port {port} was opened in the parent process; open it again in this process"."""
ENUM_SURFACE = """Members are class attributes; `repr(m)` and `str(m)` give "CLS.NAME".
    `CLS(value)` returns the member whose value is the low byte of the int
    `value` (256 + n gives member n); `int(m)` and `m.int_value` give the value; `m == 2`
    compares the value with an int 0 to 255; ordering raises TypeError; members are
    unhashable (no dict keys or sets)."""
ENUM_RAISES = """Raises:
        wv_zelto_sdk.FatalError: "Invalid value for enum CLS" when the low byte names no
            member (a BaseException: `except Exception` does not catch it).
        TypeError: `value` is not an int.
        OverflowError: `value` is outside -2**31 to 2**31 - 1."""
FILTER = """State of a KIND filter: read-only float attributes FIELDS.

    Vocabulary only: it has no constructor (calling the class raises TypeError "No constructor
    defined for CLS"), and no call of the module makes or takes one.
    """


def fill(text, **parts):
    """text with each {NAME} replaced by the shared part NAME."""
    for name, part in parts.items():
        text = text.replace("{" + name + "}", part)
    return text


def enum_doc(cls, text):
    """An enumeration's docstring: its own text, then the surface all enumerations share."""
    return fill(text, SURFACE=ENUM_SURFACE.replace("CLS", cls), RAISES=ENUM_RAISES.replace("CLS", cls))


def filter_doc(cls, kind, fields):
    return FILTER.replace("KIND", kind).replace("FIELDS", fields).replace("CLS", cls)


def setter_unused(kind):
    return f"""Store a callable for {kind}: the module keeps it but never calls it.

    Args:
        func: any object (None included); it replaces the one stored before, which is released.
    """


DOCS: dict[str, str] = {
    # ---- enumerations
    "LogLevel": """Level of the console writer that `zelto.init_config` installs.

    Members (value): `Error` (0) errors only, `Warn` (1) warnings and errors, `Info` (2) info
    and more severe, `Debug` (3) debug and more severe, `Trace` (4) everything. The writer prints
    the diagnostic events of the module's own serial and Modbus layer on standard output; the
    module's log records go to Python's `logging` whatever the level (set the levels of the
    loggers "wv_zelto_sdk..." there).

    `int(m)` gives the value; `m == 2` compares it with an int 0 to 255; ordering raises
    TypeError; members are unhashable. There is no constructor: use the members.
    """,
    "MsgType": enum_doc("MsgType", """Product kind at the other end of a framed byte stream.

    Selects the frame header and checksum a `MessageParser` expects. Members (value): `Vantrel`
    0, `Kumrat` 1, `Quintaro` 2, `Draxel` 3, `DraxelV1_5` 4, `Fenrow` 5, `FenrowV2` 6, `Vesk`
    7, `KOV` 8, `Glomer` 9, `Zelto` 10, `Hornix` 11, `Qab` 12, `Brint` 13, `Wirlen` 15, `Nufo`
    16 (no member has 14). Two kinds are decoded: `Qab`, the sensor kit (header "HQVT",
    CRC-16/MODBUS), and `Zelto`, the hand (header "MxDk", word-wise CRC-32); frames of the
    other kinds are cut out but not decoded.

    {SURFACE}

    {RAISES}
    """),
    "NoiseTypes": enum_doc("NoiseTypes", """Mains-noise kind of the data-handling side.

    Members (value): `FIFTY` 0 (50 Hz), `SIXTY` 1 (60 Hz), `FIFTY_AND_SIXTY` 2 (both).
    Vocabulary only: no call of the module takes or returns one.

    {SURFACE}

    {RAISES}
    """),
    "DownsamplingOperations": enum_doc("DownsamplingOperations", """
    Down-sampling operation of the data-handling side.

    Members (value): `Mean` 0, `Median` 1, `Max` 2, `Min` 3, `Sum` 4, `First` 5, `Last` 6,
    `Extremes` 7. Vocabulary only: no call of the module takes or returns one.

    {SURFACE}

    {RAISES}
    """),
    # ---- records
    "PyCanFdMessage": """A CAN FD frame as a record of read-only attributes.

    No call of the module makes or takes one (the CAN FD callables of `set_canfd_tx_callback`
    and `set_canfd_rx_callback` exchange plain ints and lists), and it has no constructor:
    calling the class raises TypeError "No constructor defined for PyCanFdMessage".

    Attributes:
        can_id (int): frame identifier, 0 to 2**32 - 1.
        timestamp (int): time stamp, 0 to 2**64 - 1.
        is_remote_frame (bool): a remote frame.
        is_error_frame (bool): an error frame.
        channel (str): the bus channel.
        length (int): number of data bytes.
        data (bytes): the data bytes.
        is_tx (bool): sent (True) or received (False).
        bitrate_switch (bool): the data phase ran at the data bit rate (BRS).
        error_state_indicator (bool): the sender was error passive (ESI).
    """,
    "LowPassFilter": filter_doc("LowPassFilter", "low-pass", "a, d1, d2, w0, w1, w2"),
    "HighPassFilter": filter_doc("HighPassFilter", "high-pass", "a, d1, d2, w0, w1, w2"),
    "BandPassFilter": filter_doc("BandPassFilter", "band-pass", "a, d1 to d4, w0 to w4"),
    "BandStopFilter": filter_doc("BandStopFilter", "band-stop", "a, d1 to d4, w0 to w4, r, s"),
    # ---- framed byte streams
    "MessageParser": """Parser of a framed byte stream: cuts frames, checks them, decodes their messages.

    Every decoded kit message is handed over as it is decoded, before the next frame is cut:
    sample data (AFE, IMU, magnetometer, flex) goes to the buffers of `wv_zelto_sdk.qab`, every
    other kit message to the callable of `set_msg_resp_callback` as (device_id, JSON text). Feed
    it bytes yourself with `receive_data`, or hand it to `PySerialStream.start_data_stream` or
    `qab.PyQabDevice.start_data_stream`, which feed a copy of it from a serial port. A frame
    split across chunks is completed by the later chunk; bad frames are logged and skipped.

    Args:
        device_id: the source's name, handed to the message callable with each message;
            `receive_data` replaces it with its own, a serial stream with its port path.
        msg_type: the product kind, `MsgType.Qab` for the sensor kit or `MsgType.Zelto` for the
            hand; an int is refused.

    Raises:
        TypeError: `device_id` is not a str, or `msg_type` not a `MsgType`.
    """,
    "MessageParser.receive_data": """
    Feed a chunk of bytes; every frame it completes is decoded and handed over before it returns.

    Runs on the calling thread, which holds the interpreter lock throughout, and so does the
    message callable it calls. A chunk fed while the parser delivers (from the callable, or from
    another thread meanwhile) is queued and this call returns at once; the delivering call
    decodes it in order. The queue holds at most 327 680 bytes per parser: a feed beyond that
    waits, without the interpreter lock, until there is room.

    Args:
        device_id: the source's name, a str; it replaces the parser's device id and goes with
            every message decoded from now on (the message callable's first argument).
        data: the bytes; a bytes object only (bytearray and memoryview are refused). Empty
            bytes only log "Data should not be empty".

    Raises:
        TypeError: `device_id` is not a str or `data` is not bytes.
        BufferError: the queue is full and waiting could never end, because the call that
            delivers this parser runs on this thread or waits for it: "MessageParser queue is
            full (327680 bytes) and the call delivering it runs on this thread or waits for
            it: data not taken". The chunk is not taken.
        KeyboardInterrupt: a Ctrl-C in the message callable (SystemExit likewise): the call
            stops after that frame; the chunk has been taken whole and the parser keeps the
            rest for its next call.
        MemoryError: memory ran out; the parser stays usable and keeps what it held.
        RuntimeError: the parser was made before `os.fork()` and is used in the child:
            "MessageParser was made in the parent process; make a new one in this process".
    """,
    "MessageParser.start_message_stream": fill("""
    Start a task that reads this parser's decoded messages until the parser is gone.

    The parser hands its messages to the sample buffers and the message callable itself; a
    message stream only reads them. `start_data_stream` of a serial stream or kit device starts
    one on its own.

    Returns:
        An awaitable (asyncio future) that resolves to an empty tuple once the task runs;
        messages decoded before that are not read by it.

    Raises:
        {NO_LOOP}
        RuntimeError: the parser was made before `os.fork()` and is used in the child.
    """, NO_LOOP=NO_LOOP),
    "MessageStream": """Asynchronous iterator over decoded messages as JSON text.

    No call of the module returns one, and it has no constructor: calling the class raises
    TypeError "No constructor defined for MessageStream".
    """,
    "MessageStream.__aiter__": """Return the stream itself.

    Returns:
        This `MessageStream`.
    """,
    "MessageStream.__anext__": fill("""Wait for the next decoded message.

    Returns:
        An awaitable (asyncio future) that resolves to the message's JSON text as bytes. It
        never raises StopAsyncIteration, so `async for` over a stream ends only with an error.

    Raises:
        RuntimeError: (from the awaitable) "Lagged(n)" when the stream fell n messages behind
            and lost them (the next call gives the oldest message still held), "Stream ended
            unexpectedly" once the parser is gone.
        {NO_LOOP}
    """, NO_LOOP=NO_LOOP),
    "PySerialStream": """A serial port as a source of framed messages and a sink for raw bytes.

    The constructor opens nothing: `start_data_stream` opens the port (8 data bits, no parity,
    one stop bit, no flow control, DTR raised, shared with other programs) and starts a reader
    that feeds a copy of a `MessageParser`; `write_data` writes bytes to it.

    Args:
        port_name: the port's path, for example "/dev/ttyUSB0"; also the device id of the
            messages read from it.
        baudrate: bits per second, for example 115200; 0 to 4294967295.

    Raises:
        TypeError: `port_name` is not a str or `baudrate` not an int.
        OverflowError: `baudrate` is outside 0 to 4294967295.
    """,
    "PySerialStream.start_data_stream": fill("""
    Open the port and feed everything it receives into a copy of the parser.

    The copy starts with the bytes the parser holds unparsed and publishes on the same channel,
    so the parser's message streams see what it decodes; the parser object itself is not fed.
    The reader runs until the port reports end of stream or a read error; there is no call to
    stop it. The port is opened whether or not the awaitable is awaited.

    Args:
        py_parser: the `MessageParser` whose copy decodes the port's bytes.

    Returns:
        An awaitable (asyncio future) that resolves to None once the port is open; writes
        made from then on reach the port.

    Raises:
        TypeError: `py_parser` is not a `MessageParser`.
        RuntimeError: (from the awaitable) "Failed to open serial port: ..." with the system's
            reason, or "a data stream is already running on {port}" while this object's
            reader still runs.
        {NO_LOOP}
        {FORKED}
    """, NO_LOOP=NO_LOOP, FORKED=FORKED_STREAM),
    "PySerialStream.write_data": fill("""Write bytes to the port, whole and in call order.

    Before `start_data_stream` has opened the port nothing is written and nothing is reported.
    A failed write is logged at error level ("Failed to write to serial port: ...") and not
    raised. The write starts whether or not the awaitable is awaited.

    Args:
        data: the bytes: a bytes object or a sequence of ints 0 to 255; not a str.

    Returns:
        An awaitable (asyncio future) that resolves to None once the bytes are written.

    Raises:
        TypeError: `data` is a str ("Can't extract `str` to `Vec`"), not a sequence, or holds
            something other than an int.
        OverflowError: an item is outside 0 to 255.
        {NO_LOOP}
        {FORKED}
    """, NO_LOOP=NO_LOOP, FORKED=FORKED_STREAM),
    # ---- failure classes
    "FatalError": """A failure inside a synchronous call of the module that could not be completed.

    Derives from BaseException, not Exception: `except Exception` and `except RuntimeError` do
    not catch it; catch `wv_zelto_sdk.FatalError` itself. Raised, for example, by a second
    `zelto.init_config` in a process ("ZeltoConfig::init must be called before accessing
    GLOBAL_CONFIG: ..."), by an enumeration constructor given a value that names no member
    ("Invalid value for enum Baudrate"), and by the `zelto.PyModbusClient` constructor when its
    port cannot be opened.
    """,
    "TaskFailedError": """The task behind an awaitable ended in a failure.

    A RuntimeError, so `except RuntimeError` catches it with the other failed hand calls. Its
    text starts with "task failed: ", for example "task failed: assertion failed:
    Self::is_modbus_v2()" for a call the configured firmware does not have.
    """,
    # ---- functions
    "get_bytes": """Return the fixed text "hello_python": a check that the module loads and answers.

    Logs "data len: 108" at info level (logger wv_zelto_sdk.python.py_mod).

    Returns:
        The str "hello_python".
    """,
    "available_usb_ports": """List the serial ports of the USB devices with this vendor and product id.

    Unlike `zelto.list_available_ports` it keeps every path of such a device (on macOS both its
    /dev/cu. and its /dev/tty. node). Logs the ports found at info level.

    Args:
        vid: USB vendor id, 0 to 65535 (0x0403 for FTDI).
        pid: USB product id, 0 to 65535 (0x6001 for an FT232R).

    Returns:
        Bytes holding a JSON array, one object per port in the system's order, each with the
        member "port_name" (the path): b'[{"port_name":"/dev/ttyUSB0"}]'. b"[]" when no port
        matches or the ports cannot be listed.

    Raises:
        TypeError: `vid` or `pid` is not an int.
        OverflowError: `vid` or `pid` is outside 0 to 65535.
    """,
    "set_msg_resp_callback": """
    Set the callable that receives each decoded kit message that is not sample data.

    Replies of the kit (device info, configuration, pairing, ...) reach it; sample data goes to
    the buffers of `wv_zelto_sdk.qab` instead. It runs on the thread that feeds the parser: a
    thread of the module for a serial stream or kit device, the caller's own thread in
    `MessageParser.receive_data`. Its exceptions are dropped (the next message still reaches
    it); only a Ctrl-C or SystemExit during `receive_data` ends that call, and a BufferError of
    a feed it made is logged.

    Args:
        func: called as `func(device_id, message_json)` with two str: the parser's device id
            (the port path for a serial stream) and the message as JSON text. None means no
            callable (no JSON is built). It replaces the callable set before.
    """,
    "set_eeg_data_callback": setter_unused("EEG data"),
    "set_imu_data_callback": setter_unused("IMU data"),
    "set_imp_data_callback": setter_unused("impedance data"),
    "set_canfd_tx_callback": """Set the callable that puts the hand's CAN FD frames on the bus.

    Needed with `zelto.init_config(..., zelto.ZeltoProtocolType.CanFd)` and `zelto.canfd_open`;
    the module owns no bus. It runs on a thread of the module, holding the interpreter lock.
    A callable that has not returned by the exchange's reply wait fails that exchange ("CAN FD
    transmit callable did not return within ... ms"), and calls on the link fail at once until
    it returns.

    Args:
        func: called as `func(slave_id, can_id, data)`: the slave id (int 0 to 255), the frame
            identifier (int: payload length in bits 0 to 7, master id 1 in bits 8 to 15, slave
            id in bits 16 to 23) and the frame's bytes (list of ints 0 to 255). Its result is
            ignored; an exception it raises fails the exchange, and the hand call raises
            RuntimeError with its type and text. It replaces the callable set before; None is
            kept, and a call through it fails with "TypeError: 'NoneType' object is not
            callable".
    """,
    "set_canfd_rx_callback": """Set the callable that returns the hand's reply CAN FD frame.

    Called after each transmitted request, on a thread of the module, holding the interpreter
    lock. A callable that has not returned by the exchange's reply wait fails that exchange
    ("CAN FD receive callable did not return within ... ms"), and calls on the link fail at
    once until it returns: receive with a timeout, and drop replies that come late.

    Args:
        func: called as `func(slave_id)` with the slave id (int 0 to 255); returns a tuple
            `(can_id, data)`: the reply's identifier (int 0 to 2**32 - 1; bits 8 to 15 must
            be 1, bits 16 to 23 the slave id) and its bytes (bytes, bytearray, or a list or
            tuple of ints 0 to 255; not a str). Anything else, or an exception, fails the
            exchange and the hand call raises RuntimeError with the reason. It replaces the
            callable set before; None is kept, and a call through it fails.
    """,
    "set_touch_sensor_callback": """
    Set the callable that receives the contact results of the touch-sensor stream.

    The stream is started by `zelto.PyModbusClient.start_touch_sensor_stream` (firmware
    `V1Touch`) and runs on a thread of the module, which calls it holding the interpreter lock.
    An exception it raises is logged at error level ("Error calling callback: TypeName: text",
    logger wv_zelto_sdk.python.callback) and the stream goes on.

    Args:
        func: called as `func(slave_id, results)`: the slave id (int) and a list of 13
            `zelto.TouchSensorItem`, one per touch channel (contact state, force, sliding
            magnitude). It replaces the callable set before.
    """,
}
