import pytest

import wv_zelto_sdk
from wv_zelto_sdk import zelto

ENUMS = {
    "Baudrate": {"Baud115200": 0, "Baud57600": 1, "Baud19200": 2, "Baud460800": 3},
    "BaudrateCAN": {"Baud100Kbps": 0, "Baud125Kbps": 1, "Baud200Kbps": 2, "Baud250Kbps": 3, "Baud400Kbps": 4,
                    "Baud500Kbps": 5, "Baud800Kbps": 6, "Baud1Mbps": 7, "Baud2Mbps": 8, "Baud4Mbps": 9,
                    "Baud5Mbps": 10},
    "ZeltoError": {"None": 0, "Unknown": 1, "InvalidParams": 2, "InvalidData": 3, "ParseFailed": 4,
                   "AllocFailed": 5, "ReadFailed": 6, "OperationFailed": 7, "SystemIsBusy": 11},
    "ZeltoFirmwareType": {"RS485Protobuf": 0, "V1Basic": 1, "V1Touch": 2, "V2Basic": 3},
    "ZeltoProtocolType": {"Modbus": 1, "CanFd": 2},
    "SkuType": {"MediumRight": 1, "MediumLeft": 2, "SmallRight": 3, "SmallLeft": 4},
    "ForceLevel": {"Small": 1, "Normal": 2, "Full": 3},
    "FingerId": {"Thumb": 1, "ThumbAux": 2, "Index": 3, "Middle": 4, "Ring": 5, "Pinky": 6},
    "FingerUnitMode": {"Normalized": 0, "Physical": 1},
    "MotorState": {"Idle": 0, "Running": 1, "Stall": 2, "Turbo": 3},
    "ContactState": {"NoContact": 0, "Contact": 1, "ContactSliding": 2},
    "LedMode": {"None": 0, "Shutdown": 1, "Keep": 2, "Blink": 3, "OneShot": 4, "Blink0_5Hz": 5, "Blink2Hz": 6},
    "LedColor": {"Unchanged": 0, "R": 1, "G": 2, "RG": 3, "B": 4, "RB": 5, "GB": 6, "RGB": 7},
    "PressState": {"None": 0, "Down": 1, "Up": 2},
    "ActionSequenceId": {
        **{f"DefaultGesture{n}": i + 1 for i, n in enumerate(
            ["Open", "Fist", "PinchTwo", "PinchThree", "PinchSide", "Point"])},
        **{f"CustomGesture{n}": n + 9 for n in range(1, 22)},
        "CustomGesture22": 7, "CustomGesture23": 8, "CustomGesture24": 9,
    },
    "ActionCmd": {"SetStart": 1, "SetFinish": 2, "ReadStart": 3, "ReadFinish": 4, "Save": 5, "Run": 6},
    "ActionStatus": {"Idle": 0, "Running": 1, "Completed": 2, "Error": 3},
    "DfuState": {"Idle": 0, "Starting": 1, "Started": 2, "Transfer": 3, "Completed": 4, "Aborted": 5},
}


@pytest.mark.parametrize("name", sorted(ENUMS))
def test_enum_class(name):
    cls = getattr(zelto, name)
    members = ENUMS[name]
    assert cls.__text_signature__ == "(value)"
    for member, value in members.items():
        attr = getattr(cls, member)
        made = cls(value)
        made_kw = cls(value=value + 256)  # only the low byte counts
        assert made == attr and made_kw == attr and made is not attr
        assert int(attr) == value and attr.int_value == value
        assert str(attr) == repr(attr) == f"{name}.{member}"
        assert attr == value and not (attr != value)
        assert attr != value + 256
        with pytest.raises(AttributeError):
            attr.int_value = 1
        with pytest.raises(TypeError):
            hash(attr)
        with pytest.raises(TypeError):
            attr < attr  # noqa: B015
    for bad in set(range(256)) - set(members.values()):
        with pytest.raises(wv_zelto_sdk.FatalError, match=f"^Invalid value for enum {name}$"):
            cls(bad)


def test_enum_edges():
    B = zelto.Baudrate
    assert zelto.SkuType(257) == zelto.SkuType.MediumRight
    assert zelto.ZeltoError(267) == zelto.ZeltoError.SystemIsBusy
    with pytest.raises(wv_zelto_sdk.FatalError, match="Invalid value for enum Baudrate"):
        B(-1)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        B(2**31)
    with pytest.raises(TypeError, match="argument 'value'"):
        B("1")
    with pytest.raises(TypeError):
        zelto.FingerId()
    assert zelto.FingerId(value=3) == zelto.FingerId.Index
    assert B.Baud57600 != zelto.BaudrateCAN.Baud125Kbps
    assert not (B.Baud57600 == 1.0)
    with pytest.raises(TypeError):
        {zelto.FingerId.Thumb: 1}
    with pytest.raises(TypeError):
        [1, 2][zelto.FingerId.Thumb]  # no index conversion
    assert zelto.ActionSequenceId(7) == zelto.ActionSequenceId.CustomGesture22
    assert repr(zelto.ActionSequenceId(7)) == "ActionSequenceId.CustomGesture22"


def test_log_level():
    L = wv_zelto_sdk.LogLevel
    assert [int(getattr(L, n)) for n in ("Error", "Warn", "Info", "Debug", "Trace")] == [0, 1, 2, 3, 4]
    assert L.Info == 2 and L.Info != L.Warn and L.Info != 258
    assert not hasattr(L.Info, "int_value")
    assert repr(L.Trace) == "LogLevel.Trace"
    assert L.__doc__ is None
    with pytest.raises(TypeError, match="^No constructor defined for LogLevel$"):
        L(1)
    with pytest.raises(TypeError):
        L.Info < L.Warn  # noqa: B015
