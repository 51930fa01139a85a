"""The hand records' Python classes: constructors, read-only fields, conversions, predicates, text forms."""
import pytest

import wv_zelto_sdk
from wv_zelto_sdk import zelto as z

L = "\n          \t "  # start of a line of the block form
E = "\n      }"  # end of the block form


class Idx:
    """An integer through the index protocol only."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def finger_args(**over):
    names = ["normal_force1", "normal_force2", "normal_force3", "tangential_force1", "tangential_force2",
             "tangential_force3", "tangential_direction1", "tangential_direction2", "tangential_direction3",
             "self_proximity1", "self_proximity2", "mutual_proximity", "status"]
    values = dict(zip(names, [1, 2, 3, 4, 5, 6, 7, 8, 65535, 4294967295, 11, 12, 0]))
    values.update(over)
    return values


# (class name, constructor keyword arguments in field order, expected reads {field: (value, type)})
CONSTRUCT = [
    ("SerialPortCfg", dict(slave_id=255, baudrate=z.Baudrate.Baud460800),
     {"slave_id": (255, int), "baudrate": (z.Baudrate.Baud460800, z.Baudrate)}),
    ("DeviceInfo", dict(sku_type=z.SkuType.SmallLeft, serial_number="SN-\"0042\"", firmware_version="v1.2.3 é"),
     {"sku_type": (z.SkuType.SmallLeft, z.SkuType), "serial_number": ("SN-\"0042\"", str),
      "firmware_version": ("v1.2.3 é", str)}),
    ("MotorStatusData", dict(positions=[0, 255, 7], speeds=(-128, 127), currents=[Idx(-5)], states=b"\x00\x03"),
     {"positions": (b"\x00\xff\x07", bytes), "speeds": ([-128, 127], list), "currents": ([-5], list),
      "states": ([z.MotorState.Idle, z.MotorState.Turbo], list)}),
    ("MotorStatusData", dict(positions=b"", speeds=[], currents=[], states=[]),
     {"positions": (b"", bytes), "speeds": ([], list), "currents": ([], list), "states": ([], list)}),
    ("LedInfo", dict(color=z.LedColor.RB, mode=z.LedMode.Blink2Hz),
     {"color": (z.LedColor.RB, z.LedColor), "mode": (z.LedMode.Blink2Hz, z.LedMode)}),
    ("ButtonPressEvent", dict(timestamp=-2147483648, button_id=2147483647, press_state=z.PressState.Down),
     {"timestamp": (-2147483648, int), "button_id": (2147483647, int),
      "press_state": (z.PressState.Down, z.PressState)}),
    ("TurboConfig", dict(interval=65535, duration=Idx(0)), {"interval": (65535, int), "duration": (0, int)}),
    ("TouchFingerItem", finger_args(), {k: (v, int) for k, v in finger_args().items()}),
    ("TouchRawData", dict(thumb=[4294967295, 0], index=(), middle=[1] * 20, ring=[2], pinky=b"\x05"),
     {"thumb": ([4294967295, 0], list), "index": ([], list), "middle": ([1] * 20, list), "ring": ([2], list),
      "pinky": ([5], list)}),
    ("ActionSequence", dict(action_id=z.ActionSequenceId.CustomGesture24, data=[]),
     {"action_id": (z.ActionSequenceId.CustomGesture24, z.ActionSequenceId), "data": ([], list)}),
]


@pytest.mark.parametrize("name,kwargs,reads", CONSTRUCT, ids=[c[0] for c in CONSTRUCT])
def test_construct_and_read(name, kwargs, reads):
    cls = getattr(z, name)
    for obj in (cls(*kwargs.values()), cls(**kwargs), cls(*list(kwargs.values())[:1], **dict(list(kwargs.items())[1:]))):
        assert type(obj) is cls
        for field, (value, typ) in reads.items():
            if name == "TouchFingerItem":
                got = getattr(obj, field)()  # the method of the same name hides the attribute
            else:
                got = getattr(obj, field)
                # each read is a new object (Python shares small ints and empty or one-character
                # strings and bytes)
                if typ is not int and not (typ in (str, bytes) and len(value) < 2):
                    assert got is not getattr(obj, field)
                with pytest.raises(AttributeError):
                    setattr(obj, field, got)
            assert type(got) is typ and got == value, field
            if typ is list and value:
                assert all(type(x) is type(value[0]) for x in got)
        # Python's defaults by identity
        assert obj != cls(**kwargs) and obj == obj
        assert repr(obj).startswith(f"<wv_zelto_sdk.zelto.{name} object at ")
        hash(obj)


def test_read_gives_fresh_lists():
    m = z.MotorStatusData([1, 2], [3], [4], [0])
    speeds = m.speeds
    speeds.append(9)
    assert m.speeds == [3]
    states = m.states
    assert states[0] == z.MotorState.Idle and states[0] is not m.states[0]
    d = z.DeviceInfo(z.SkuType.MediumRight, "ab", "cd")
    assert d.sku_type == d.sku_type and d.sku_type is not d.sku_type


# (class name, positional arguments, exception, regex of its text)
OUT = "^out of range integral type conversion attempted$"
B = z.Baudrate.Baud115200
ID = z.ActionSequenceId.DefaultGestureFist
FAILURES = [
    ("SerialPortCfg", (256, B), OverflowError, OUT),
    ("SerialPortCfg", (-1, B), OverflowError, OUT),
    ("SerialPortCfg", ("1", B), TypeError, "^argument 'slave_id': "),
    ("SerialPortCfg", (1.0, B), TypeError, "^argument 'slave_id': "),
    ("SerialPortCfg", (1, 0), TypeError, "^argument 'baudrate': 'int' object cannot be converted to 'Baudrate'$"),
    ("SerialPortCfg", (1, z.BaudrateCAN.Baud100Kbps), TypeError, "^argument 'baudrate': 'BaudrateCAN' object"),
    ("DeviceInfo", (1, "a", "b"), TypeError, "^argument 'sku_type': "),
    ("DeviceInfo", (z.SkuType.MediumRight, 1, "b"), TypeError,
     "^argument 'serial_number': 'int' object cannot be converted to 'PyString'$"),
    ("DeviceInfo", (z.SkuType.MediumRight, "a", b"b"), TypeError, "^argument 'firmware_version': "),
    ("MotorStatusData", ("abc", [], [], []), TypeError, "^argument 'positions': Can't extract `str` to `Vec`$"),
    ("MotorStatusData", (5, [], [], []), TypeError,
     "^argument 'positions': 'int' object cannot be converted to 'Sequence'$"),
    ("MotorStatusData", ([256], [], [], []), OverflowError, OUT),
    ("MotorStatusData", ([], [128], [], []), OverflowError, OUT),
    ("MotorStatusData", ([], [], [-129], []), OverflowError, OUT),
    ("MotorStatusData", ([], [], [], [0, 4]), wv_zelto_sdk.FatalError, "^Invalid value for enum MotorState$"),
    ("MotorStatusData", ([], [], [], [256]), OverflowError, OUT),
    ("MotorStatusData", ([], [], [], [z.MotorState.Idle]), TypeError, "^argument 'states': "),
    ("MotorStatusData", ([], [], [], "01"), TypeError, "^argument 'states': Can't extract `str` to `Vec`$"),
    ("MotorStatusData", ([], ["1"], [], []), TypeError, "^argument 'speeds': "),
    ("LedInfo", (z.LedMode.Keep, z.LedMode.Keep), TypeError, "^argument 'color': 'LedMode' object"),
    ("LedInfo", (z.LedColor.R, 2), TypeError, "^argument 'mode': "),
    ("ButtonPressEvent", (2**31, 0, z.PressState.Up), OverflowError, OUT),
    ("ButtonPressEvent", (0, -2**31 - 1, z.PressState.Up), OverflowError, OUT),
    ("ButtonPressEvent", (0, 0, 1), TypeError, "^argument 'press_state': "),
    ("TurboConfig", (65536, 0), OverflowError, OUT),
    ("TurboConfig", (0, -1), OverflowError, OUT),
    ("TurboConfig", (0, None), TypeError, "^argument 'duration': "),
    ("TouchFingerItem", tuple(finger_args(normal_force1=65536).values()), OverflowError, OUT),
    ("TouchFingerItem", tuple(finger_args(self_proximity2=4294967296).values()), OverflowError, OUT),
    ("TouchFingerItem", tuple(finger_args(status=-1).values()), OverflowError, OUT),
    ("TouchFingerItem", tuple(finger_args(mutual_proximity="1").values()), TypeError, "^argument 'mutual_proximity': "),
    ("TouchRawData", ([], [], [], [], "x"), TypeError, "^argument 'pinky': Can't extract `str` to `Vec`$"),
    ("TouchRawData", ([], [-1], [], [], []), OverflowError, OUT),
    ("TouchRawData", ([4294967296], [], [], [], []), OverflowError, OUT),
    ("ActionSequence", (1, []), TypeError, "^argument 'action_id': 'int' object cannot be converted to 'ActionSequenceId'$"),
    ("ActionSequence", (ID, "ab"), TypeError, "^argument 'data': Can't extract `str` to `Vec`$"),
    ("ActionSequence", (ID, 5), TypeError, "^argument 'data': 'int' object cannot be converted to 'Sequence'$"),
    ("ActionSequence", (ID, [1]), TypeError,
     "^argument 'data': 'int' object cannot be converted to 'ActionSequenceItem'$"),
    ("ActionSequence", (ID, [[1, 2, 3]]), TypeError,
     "^argument 'data': 'list' object cannot be converted to 'ActionSequenceItem'$"),
    # argument matching
    ("SerialPortCfg", (1,), TypeError, "missing 1 required positional argument: 'baudrate'"),
    ("TurboConfig", (1, 2, 3), TypeError, "takes 2 positional arguments but 3 were given"),
    ("LedInfo", (), TypeError, "missing 2 required positional arguments: 'color' and 'mode'"),
]


@pytest.mark.parametrize("name,args,exc,text", FAILURES, ids=[f"{f[0]}-{i}" for i, f in enumerate(FAILURES)])
def test_constructor_failures(name, args, exc, text):
    with pytest.raises(exc, match=text) as info:
        getattr(z, name)(*args)
    assert type(info.value) is exc


def test_keyword_failures():
    with pytest.raises(TypeError, match="unexpected keyword argument 'speed'"):
        z.TurboConfig(interval=1, speed=2)
    with pytest.raises(TypeError, match="multiple values for argument 'interval'"):
        z.TurboConfig(1, 2, interval=1)


def test_touch_sensor_item_has_no_constructor():
    for args in [(), (z.ContactState.Contact, 1.0, 2.0)]:
        with pytest.raises(TypeError, match="^No constructor defined for TouchSensorItem$"):
            z.TouchSensorItem(*args)


@pytest.mark.parametrize("positions,closed,opened", [
    ([55, 55, 99, 99, 99, 95], True, False),
    *[([55, 55, 99, 99, 99, 95][:i] + [[55, 55, 99, 99, 99, 95][i] - 1] + [55, 55, 99, 99, 99, 95][i + 1:],
       False, False) for i in range(6)],
    ([], True, True),
    ([0, 0, 0], False, True),
    ([56, 60, 100], True, False),
    ([0, 0, 0, 0, 0, 0, 200], False, True),
    ([55, 55, 99, 99, 99, 95, 0], True, False),
    ([0, 0, 0, 0, 0, 1], False, False),
])
def test_closed_and_opened(positions, closed, opened):
    for speeds in ([], [1] * 6):
        m = z.MotorStatusData(positions, speeds, [0] * 6, [0] * 6)
        assert m.is_closed() is closed and m.is_opened() is opened


IDLE6 = [0] * 6


@pytest.mark.parametrize("positions,speeds,currents,states,idle", [
    ([], [], IDLE6, IDLE6, True),
    ([255] * 6, [-3, 4, 5, 6, 7, 8], IDLE6, IDLE6, True),
    ([], [], [0] * 5, IDLE6, False),
    ([], [], [0] * 7, IDLE6, False),
    ([], [], IDLE6, [0, 0, 0, 1, 0, 0], False),
    ([], [], [0, 0, 0, 0, 0, -1], IDLE6, False),
    ([], [], IDLE6, [0] * 5, False),
])
def test_is_idle(positions, speeds, currents, states, idle):
    assert z.MotorStatusData(positions, speeds, currents, states).is_idle() is idle


def test_touch_finger_item_methods_and_status():
    item = z.TouchFingerItem(**finger_args(normal_force1=321, self_proximity1=4294967295))
    assert callable(item.normal_force1) and item.normal_force1() == 321
    assert item.self_proximity1() == 4294967295
    for field, value in finger_args(normal_force1=321, self_proximity1=4294967295).items():
        assert getattr(item, field)() == value
    for status, normal, abnormal in [(0, True, False), (1, False, True), (2, False, False), (65535, False, False)]:
        t = z.TouchFingerItem(**finger_args(status=status))
        assert t.is_normal() is normal and t.is_abnormal() is abnormal and t.status() == status


# (object, expected text); `desc` (where present) gives the same text as `description`
TEXTS = [
    (z.SerialPortCfg(1, z.Baudrate.Baud115200), "SerialPortCfg { slave_id: 1, baudrate: Baud115200 }"),
    (z.DeviceInfo(z.SkuType.MediumRight, 'S"N\\1', "fw 2"),
     'DeviceInfo { sku_type: MediumRight, serial_number: S"N\\1, firmware_version: fw 2 }'),
    (z.LedInfo(z.LedColor.Unchanged, z.LedMode.Blink0_5Hz), "LedInfo { color: Unchanged, mode: Blink0_5Hz }"),
    (z.ButtonPressEvent(-7, 3, getattr(z.PressState, "None")),
     "ButtonPressEvent { timestamp: -7, button_id: 3, press_state: None }"),
    (z.TurboConfig(500, 65535), "TurboConfig { interval: 500, duration: 65535 }"),
    (z.MotorStatusData([0, 99], [-1], [127], [2, 1]),
     f"MotorStatusData {{{L}positions: [0, 99],{L}speeds: [-1],{L}currents: [127],{L}states: [Stall, Running],{E}"),
    (z.MotorStatusData([], [], [], []),
     f"MotorStatusData {{{L}positions: [],{L}speeds: [],{L}currents: [],{L}states: [],{E}"),
    (z.TouchFingerItem(*range(1, 14)),
     f"TouchFingerItem {{{L}normal_force1: 1, normal_force2: 2, normal_force3: 3,"
     f"{L}tangential_force1: 4, tangential_force2: 5, tangential_force3: 6,"
     f"{L}tangential_direction1: 7, tangential_direction2: 8, tangential_direction3: 9,"
     f"{L}self_proximity1: 10, self_proximity2: 11, mutual_proximity: 12,{L}status: 13{E}"),
    (z.TouchRawData([], [], [], [], []),
     f"TouchRawData {{{L}thumb: [],{L}index: [],{L}middle: [],{L}ring: [],{L}pinky: []{E}"),
    (z.TouchRawData([1, 4294967295], [2], [], [3, 4, 5], [6]),
     f"TouchRawData {{{L}thumb: [1, 4294967295],{L}index: [2],{L}middle: [],{L}ring: [3, 4, 5],{L}pinky: [6]{E}"),
    (z.ActionSequence(z.ActionSequenceId.CustomGesture1, ()),
     f"ActionSequence {{{L}action_id: CustomGesture1,{L}data: []{E}"),
]


@pytest.mark.parametrize("obj,text", TEXTS, ids=[type(t[0]).__name__ + str(i) for i, t in enumerate(TEXTS)])
def test_text_forms(obj, text):
    assert obj.description() == text
    if hasattr(type(obj), "desc"):
        assert obj.desc() == text
    # no repr or str of their own
    assert str(obj) == repr(obj) != text


def test_desc_presence():
    with_desc = {"DeviceInfo", "MotorStatusData", "TouchFingerItem", "TouchRawData"}
    for name in ["SerialPortCfg", "DeviceInfo", "MotorStatusData", "LedInfo", "ButtonPressEvent", "TurboConfig",
                 "TouchFingerItem", "TouchRawData", "ActionSequence"]:
        cls = getattr(z, name)
        assert hasattr(cls, "description")
        assert hasattr(cls, "desc") == (name in with_desc), name


def test_attribute_docstrings():
    docs = {
        ("SerialPortCfg", "slave_id"): "Slave ID for the protocol\n"
        "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
        "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address "
        "(broadcast is only for control commands)",
        ("SerialPortCfg", "baudrate"): "Baud rate for the serial communication",
        ("DeviceInfo", "sku_type"): "Hand SKU",
        ("DeviceInfo", "serial_number"): "Serial number",
        ("DeviceInfo", "firmware_version"): "Firmware version",
        ("MotorStatusData", "speeds"): "Motor speed",
        ("MotorStatusData", "currents"): "Motor current",
        ("MotorStatusData", "states"): "Motor state",
        ("LedInfo", "color"): None,
        ("ButtonPressEvent", "timestamp"): None,
        ("TurboConfig", "interval"): None,
        ("TouchRawData", "thumb"): None,
        ("ActionSequence", "data"): None,
        ("TouchSensorItem", "force"): None,
    }
    for (cls, field), doc in docs.items():
        assert vars(getattr(z, cls))[field].__doc__ == doc, (cls, field)
    positions = vars(z.MotorStatusData)["positions"].__doc__
    assert positions.startswith("Motor positions, ") and "6" in positions and "8-bit" in positions


def test_action_sequence_item_is_in_no_module():
    for module in (wv_zelto_sdk, wv_zelto_sdk.zelto, wv_zelto_sdk.qab, wv_zelto_sdk.armband):
        assert not hasattr(module, "ActionSequenceItem")


# ---- records that only the hand hands out, over a test-only module built from the same tables ----
import struct  # noqa: E402

from conftest import import_probe  # noqa: E402


@pytest.fixture(scope="module")
def probe():
    return import_probe("wv_record_probe")


def test_action_sequence_rows(probe):
    seq = probe.sample_action_sequence()
    Seq = type(seq)
    rows = seq.data
    Item = type(rows[0])
    assert Item.__name__ == "ActionSequenceItem"
    assert Item.__text_signature__ == "(index, duration, mode, positions, durations, speeds, currents)"
    assert Item.__doc__ == ""
    first = rows[0]
    assert (first.index, first.duration, first.mode) == (0, 1000, 1)
    assert (first.positions, first.durations, first.speeds, first.currents) == ([100, 200], [300], [-1, 32767],
                                                                                [-32768])
    # each read of data gives a new list of new rows with equal fields
    again = seq.data
    assert again is not rows and all(a is not b for a, b in zip(rows, again))
    assert [r.description() for r in again] == [r.description() for r in rows]
    row_texts = [
        f"ActionSequenceItem {{{L}index: 0,{L}duration: 1000,{L}mode: 1,{L}positions: [100, 200],"
        f"{L}durations: [300],{L}speeds: [-1, 32767],{L}currents: [-32768]{E}",
        f"ActionSequenceItem {{{L}index: 1,{L}duration: 65535,{L}mode: 255,{L}positions: [],"
        f"{L}durations: [],{L}speeds: [],{L}currents: []{E}",
    ]
    assert [r.description() for r in rows] == row_texts and rows[0].desc() == row_texts[0]
    assert seq.description() == (f"ActionSequence {{{L}action_id: CustomGesture22,"
                                 f"{L}data: [{row_texts[0]}, {row_texts[1]}]{E}")
    assert not hasattr(Seq, "desc")

    # new rows through the class of a row, by position and keyword
    made = Item(5, 10, 2, (1, 2), [3], speeds=[-5, -32768], currents=[])
    assert made.speeds == [-5, -32768] and "speeds: [-5, -32768]" in made.description()
    for bad, exc in [((256, 0, 0, [], [], [], []), OverflowError), ((0, 65536, 0, [], [], [], []), OverflowError),
                     ((0, 0, 0, [65536], [], [], []), OverflowError), ((0, 0, 0, [], [], [32768], []), OverflowError),
                     ((0, 0, 0, [], [], [], [-32769]), OverflowError), ((0, 0, 0, [], "ab", [], []), TypeError)]:
        with pytest.raises(exc):
            Item(*bad)
    with pytest.raises(AttributeError):
        made.index = 1

    # an ActionSequence copies the rows it is given: later reads are new objects with equal fields
    copy = Seq(seq.action_id, [made, first])
    assert copy.action_id == seq.action_id and copy.action_id is not copy.action_id
    d1, d2 = copy.data, copy.data
    assert d1[0] is not made and d1[0] is not d2[0]
    assert [r.description() for r in d1] == [made.description(), first.description()]
    with pytest.raises(TypeError, match="^argument 'data': 'int' object cannot be converted to 'ActionSequenceItem'$"):
        Seq(seq.action_id, [made, 3])


def test_touch_sensor_items(probe):
    items = probe.sample_touch_sensor_items()
    assert type(items) is list and len(items) == 3
    cls = type(items[0])
    assert cls.__name__ == "TouchSensorItem" and cls.__doc__ == "ALGO OUTPUT" and cls.__text_signature__ is None
    State = type(items[0].state)
    f32 = lambda v: struct.unpack("f", struct.pack("f", v))[0]  # noqa: E731
    expected = [(State.Contact, 0.1, -2.5e-3), (State.NoContact, 0.0, 0.0), (State.ContactSliding, 3.4e38, 1e-45)]
    for item, (state, force, sliding) in zip(items, expected):
        assert item.state == state and item.state is not item.state
        assert type(item.force) is float and item.force == f32(force)
        assert type(item.sliding_mag) is float and item.sliding_mag == f32(sliding)
        with pytest.raises(AttributeError):
            item.force = 1.0
    assert items[0].force != 0.1  # the single-precision value, not the double
    assert [n for n in vars(cls) if not n.startswith("__")] == ["state", "force", "sliding_mag"]
    with pytest.raises(TypeError, match="^No constructor defined for TouchSensorItem$"):
        cls()


def test_record_argument(probe):
    led = probe.sample_led_info()
    Led, Color, Mode = type(led), type(led.color), type(led.mode)
    assert probe.led_info_text(led) == "LedInfo { color: RG, mode: Keep }"
    assert probe.led_info_text(Led(Color.B, mode=Mode.OneShot)) == "LedInfo { color: B, mode: OneShot }"
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'LedInfo'$"):
        probe.led_info_text(3)
    # the real module's LedInfo is another class than the probe's copy
    with pytest.raises(TypeError, match="^'LedInfo' object cannot be converted to 'LedInfo'$"):
        probe.led_info_text(z.LedInfo(z.LedColor.RG, z.LedMode.Keep))
