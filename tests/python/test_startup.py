import importlib
import sys

import pytest

import wv_zelto_sdk
from isolated import startup

ROOT_ORDER = [
    "LogLevel", "MsgType", "NoiseTypes", "DownsamplingOperations", "PyCanFdMessage", "MessageParser",
    "MessageStream", "PySerialStream", "LowPassFilter", "HighPassFilter", "BandPassFilter", "BandStopFilter",
    "get_bytes", "available_usb_ports", "set_msg_resp_callback", "set_eeg_data_callback",
    "set_imu_data_callback", "set_imp_data_callback", "set_canfd_tx_callback", "set_canfd_rx_callback",
    "set_touch_sensor_callback", "qab", "armband", "zelto",
]
ZELTO_ORDER = [
    "ZeltoFirmwareType", "ZeltoProtocolType", "Baudrate", "BaudrateCAN", "ZeltoError", "SkuType", "FingerId",
    "FingerUnitMode", "MotorState", "ContactState", "LedMode", "LedColor", "ForceLevel", "PressState",
    "ActionSequenceId", "ActionCmd", "ActionStatus", "DfuState", "RegisterAddressV1", "RegisterAddressV2",
    "PyModbusClient", "SerialPortCfg", "DeviceInfo", "MotorStatusData", "TouchRawData", "TouchFingerItem",
    "TouchSensorItem", "LedInfo", "ButtonPressEvent", "ActionSequence", "TurboConfig",
    "init_config", "canfd_open", "modbus_open", "modbus_close", "list_available_ports",
]


@pytest.mark.parametrize(
    "module, order, always",
    [
        (wv_zelto_sdk, ROOT_ORDER, ["LogLevel", "get_bytes", "qab", "armband", "zelto"]),
        (wv_zelto_sdk.zelto, ZELTO_ORDER, ZELTO_ORDER),
    ],
)
def test_all_lists_registrations_in_order(module, order, always):
    # Everything registered is listed, in the fixed order, and nothing else.
    assert module.__all__ == [n for n in order if n in module.__all__]
    assert set(always) <= set(module.__all__)
    for name in module.__all__:
        assert hasattr(module, name)


@pytest.mark.parametrize(
    "module, name, signature",
    [
        ("", "get_bytes", "()"),
        ("", "available_usb_ports", "(vid, pid)"),
        *[("", f"set_{n}_callback", "(func)") for n in ("msg_resp", "eeg_data", "imu_data", "imp_data", "canfd_tx",
                                                         "canfd_rx", "touch_sensor")],
        ("zelto", "init_config", "(fw_type, protocol_type=None, level=None, max_bytes=None)"),
        ("zelto", "canfd_open", "(baudrate, slave_id)"),
        ("zelto", "modbus_open", "(port_name, baudrate)"),
        ("zelto", "modbus_close", "(client)"),
        ("zelto", "list_available_ports", "()"),
    ],
)
def test_function_text_signatures(module, name, signature):
    fn = getattr(getattr(wv_zelto_sdk, module) if module else wv_zelto_sdk, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ is None


def test_child_modules_and_their_dotted_names():
    for name in ("qab", "armband", "zelto"):
        child = getattr(wv_zelto_sdk, name)
        assert child.__name__ == name
    # zelto and qab import by their dotted names too (test_import_forms.py tries each form in a
    # fresh process); the empty armband only as an attribute.
    for name in ("qab", "zelto"):
        assert sys.modules[f"wv_zelto_sdk.{name}"] is getattr(wv_zelto_sdk, name)
        assert importlib.import_module(f"wv_zelto_sdk.{name}") is getattr(wv_zelto_sdk, name)
    assert "wv_zelto_sdk.armband" not in sys.modules
    with pytest.raises(ImportError):
        importlib.import_module("wv_zelto_sdk.armband")
    assert wv_zelto_sdk.armband.__dict__.get("__all__", []) == []
    assert "ActionSequenceItem" not in dir(wv_zelto_sdk.zelto) + dir(wv_zelto_sdk)


def test_failure_classes_reachable_but_not_listed():
    assert issubclass(wv_zelto_sdk.FatalError, BaseException)
    assert not issubclass(wv_zelto_sdk.FatalError, Exception)
    assert issubclass(wv_zelto_sdk.TaskFailedError, RuntimeError)
    assert "FatalError" not in wv_zelto_sdk.__all__
    assert "TaskFailedError" not in wv_zelto_sdk.__all__


def test_gated_call_caught_by_except_runtime_error(run_isolated):
    run_isolated(startup.gated_call_caught_as_runtime_error)


def test_get_bytes(caplog):
    with caplog.at_level("DEBUG", logger="wv_zelto_sdk"):
        assert wv_zelto_sdk.get_bytes() == "hello_python"
    assert wv_zelto_sdk.get_bytes.__text_signature__ == "()"
    assert wv_zelto_sdk.get_bytes.__doc__ is None
    with pytest.raises(TypeError):
        wv_zelto_sdk.get_bytes(1)


def test_version_record_reaches_python_logging(run_isolated):
    r = run_isolated(startup.version_record_reaches_python_logging)
    assert r.stdout.strip() == "ok"


def test_second_initialisation_raises_import_error(run_isolated):
    run_isolated(startup.second_initialisation_raises_import_error)


def test_logger_level_is_cached_at_first_record(run_isolated):
    # A logger made more verbose after its target first logged still gets nothing below its old
    # level; one made less verbose is honoured.
    run_isolated(startup.logger_level_is_cached_at_first_record)


def test_import_in_a_sub_interpreter_is_refused_not_hung(run_isolated):
    r = run_isolated(startup.import_in_a_sub_interpreter_is_refused, timeout=60)
    assert r.stdout.split() == ["refused", "main", "ok"]
