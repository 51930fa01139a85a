"""Documentation texts and text signatures of every class, against one table."""
import importlib
import os
import sys

import pytest

import wv_zelto_sdk

TOUCH_FINGER_SIG = ("(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, "
                    "tangential_force3, tangential_direction1, tangential_direction2, tangential_direction3, "
                    "self_proximity1, self_proximity2, mutual_proximity, status)")

# (class, module that registers it or None, text signature or None, docstring)
CLASSES = [
    ("LogLevel", "wv_zelto_sdk", None, ""),
    ("MsgType", "wv_zelto_sdk", "(value)", ""),
    ("NoiseTypes", "wv_zelto_sdk", "(value)", ""),
    ("DownsamplingOperations", "wv_zelto_sdk", "(value)", ""),
    ("PyCanFdMessage", "wv_zelto_sdk", None, ""),
    ("MessageParser", "wv_zelto_sdk", "(device_id, msg_type)", ""),
    ("MessageStream", "wv_zelto_sdk", None, ""),
    ("PySerialStream", "wv_zelto_sdk", "(port_name, baudrate)", ""),
    ("LowPassFilter", "wv_zelto_sdk", None, ""),
    ("HighPassFilter", "wv_zelto_sdk", None, ""),
    ("BandPassFilter", "wv_zelto_sdk", None, ""),
    ("BandStopFilter", "wv_zelto_sdk", None, ""),
    *[(name, "zelto", "(value)", "") for name in [
        "ZeltoFirmwareType", "ZeltoProtocolType", "Baudrate", "BaudrateCAN", "ZeltoError", "SkuType", "FingerId",
        "FingerUnitMode", "MotorState", "ContactState", "LedMode", "LedColor", "ForceLevel", "PressState",
        "ActionSequenceId", "ActionCmd", "ActionStatus", "DfuState"]],
    ("RegisterAddressV1", "zelto", None, ""),
    ("RegisterAddressV2", "zelto", None, ""),
    ("PyModbusClient", "zelto", "(port_name, baudrate, slave_id, is_canfd=False)", ""),
    ("SerialPortCfg", "zelto", "(slave_id, baudrate)", ""),
    ("DeviceInfo", "zelto", "(sku_type, serial_number, firmware_version)", ""),
    ("MotorStatusData", "zelto", "(positions, speeds, currents, states)", ""),
    ("TouchRawData", "zelto", "(thumb, index, middle, ring, pinky)", ""),
    ("TouchFingerItem", "zelto", TOUCH_FINGER_SIG, ""),
    ("TouchSensorItem", "zelto", None, "ALGO OUTPUT"),
    ("LedInfo", "zelto", "(color, mode)", ""),
    ("ButtonPressEvent", "zelto", "(timestamp, button_id, press_state)", ""),
    ("ActionSequence", "zelto", "(action_id, data)", ""),
    ("TurboConfig", "zelto", "(interval, duration)", ""),
    ("SamplingRate", "qab", "(value)", ""),
    ("AfeSampleRate", "qab", "(value)", ""),
    ("QabImuSampleRate", "qab", "(value)", ""),
    ("MagSampleRate", "qab", "(value)", ""),
    ("CtrlBoxPort", "qab", "(value)", ""),
    ("PyQabDevice", "qab", "(port_name, baudrate)", ""),
    ("ActionSequenceItem", None, "(index, duration, mode, positions, durations, speeds, currents)", ""),
]


def module_of(name):
    return wv_zelto_sdk if name == "wv_zelto_sdk" else getattr(wv_zelto_sdk, name)


def check_doc(cls, signature, doc):
    assert cls.__text_signature__ == signature
    if signature is None:
        # no signature: the docstring alone, and an empty one gives no documentation at all
        assert cls.__doc__ == (doc or None)
    else:
        assert cls.__doc__ == doc


def test_table_is_complete():
    assert len(CLASSES) == 50 and len({c[0] for c in CLASSES}) == 50
    assert sum(1 for c in CLASSES if c[2] is None) == 10
    assert [c[0] for c in CLASSES if c[3]] == ["TouchSensorItem"]


@pytest.mark.parametrize("name,module,signature,doc", [c for c in CLASSES if c[1]], ids=[c[0] for c in CLASSES if c[1]])
def test_class_doc(name, module, signature, doc):
    mod = module_of(module)
    if name not in getattr(mod, "__all__", []):
        pytest.skip(f"{name} is not registered yet")
    cls = getattr(mod, name)
    assert cls.__name__ == name
    check_doc(cls, signature, doc)
    # the documentation is composed once: the same text object on every access
    assert cls.__doc__ is cls.__doc__


def test_registered_classes_are_in_the_table():
    table = {c[0]: c[1] for c in CLASSES}
    for module in ["wv_zelto_sdk", "zelto", "qab"]:
        mod = module_of(module)
        for name in getattr(mod, "__all__", []):
            if isinstance(getattr(mod, name), type):
                assert table.get(name) == module, name


def test_action_sequence_item_doc():
    probe_dir = os.environ.get("WV_BINDING_PROBE_DIR", os.path.join(os.path.dirname(__file__), "../../build/probe"))
    sys.path.insert(0, os.path.abspath(probe_dir))
    try:
        probe = importlib.import_module("wv_record_probe")
    except ImportError:
        pytest.skip("test-only module not built (scripts/test.sh builds it)")
    finally:
        sys.path.pop(0)
    item_cls = type(probe.sample_action_sequence().data[0])
    (row,) = [c for c in CLASSES if c[0] == "ActionSequenceItem"]
    check_doc(item_cls, row[2], row[3])
