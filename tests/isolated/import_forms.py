"""Bodies for test_import_forms.py: each imports the module first in the form its name says, in a
fresh interpreter."""
import importlib
import sys

from isolated.common import Records


def started_once(records: Records) -> None:
    # The start-up's version line (init_config logs one of its own under another logger).
    versions = [m for m in records.messages("wv_zelto_sdk.python.py_mod") if m.startswith("wv_zelto_sdk version: ")]
    assert versions == ["wv_zelto_sdk version: 0.5.0"], records.items


def children_are_the_attributes() -> None:
    root = sys.modules["wv_zelto_sdk"]
    for name in ("zelto", "qab"):
        child = getattr(root, name)
        assert sys.modules[f"wv_zelto_sdk.{name}"] is child
        # The short name stays the child's own.
        assert child.__name__ == name


def import_dotted_zelto() -> None:
    records = Records()
    import wv_zelto_sdk.zelto

    assert wv_zelto_sdk.zelto.Baudrate.Baud57600 == 1
    wv_zelto_sdk.zelto.init_config(wv_zelto_sdk.zelto.ZeltoFirmwareType.V2Basic)
    started_once(records)
    children_are_the_attributes()


def from_dotted_zelto_import() -> None:
    records = Records()
    from wv_zelto_sdk.zelto import PyModbusClient, ZeltoFirmwareType, init_config

    init_config(ZeltoFirmwareType.V2Basic)
    assert PyModbusClient is sys.modules["wv_zelto_sdk"].zelto.PyModbusClient
    started_once(records)
    children_are_the_attributes()


def import_dotted_zelto_as() -> None:
    import wv_zelto_sdk.zelto as z

    assert z is sys.modules["wv_zelto_sdk"].zelto
    assert "wv_zelto_sdk" not in vars() and z.__name__ == "zelto"
    children_are_the_attributes()


def import_dotted_qab() -> None:
    records = Records()
    import wv_zelto_sdk.qab

    wv_zelto_sdk.qab.qab_clear_flex_buffer()
    assert wv_zelto_sdk.qab.get_flex_buffer(1, False) == []
    started_once(records)
    children_are_the_attributes()


def from_dotted_qab_import() -> None:
    from wv_zelto_sdk.qab import PyQabDevice, SamplingRate, get_imu_buffer

    assert get_imu_buffer(1, False) == []
    assert PyQabDevice.__module__ == "wv_zelto_sdk.qab" and SamplingRate.__module__ == "wv_zelto_sdk.qab"
    children_are_the_attributes()


def import_module_by_dotted_names() -> None:
    records = Records()
    qab = importlib.import_module("wv_zelto_sdk.qab")
    zelto = importlib.import_module("wv_zelto_sdk.zelto")
    root = importlib.import_module("wv_zelto_sdk")
    assert (root.qab, root.zelto) == (qab, zelto)
    started_once(records)
    children_are_the_attributes()


def from_root_import_children() -> None:
    from wv_zelto_sdk import armband, qab, zelto

    assert zelto.__name__ == "zelto" and qab.__name__ == "qab"
    assert vars(armband).get("__all__", []) == []
    children_are_the_attributes()
    # The dotted form after the attribute form gives the same objects.
    import wv_zelto_sdk.zelto

    assert wv_zelto_sdk.zelto is zelto


def armband_has_no_dotted_name() -> None:
    # The empty child has no stub either: neither a type checker nor Python imports it so.
    try:
        importlib.import_module("wv_zelto_sdk.armband")
    except ModuleNotFoundError as e:
        assert "'wv_zelto_sdk' is not a package" in str(e), e
    else:
        raise AssertionError("wv_zelto_sdk.armband imported")
    assert "wv_zelto_sdk.armband" not in sys.modules
    children_are_the_attributes()


def second_initialisation_through_a_dotted_name() -> None:
    import wv_zelto_sdk.zelto

    first = wv_zelto_sdk.zelto
    del sys.modules["wv_zelto_sdk"]
    # "import a.b" imports a first: the start-up is not run twice, whatever the form.
    try:
        import wv_zelto_sdk.zelto  # noqa: F811
    except ImportError as e:
        assert "once" in str(e), e
    else:
        raise AssertionError("second initialisation did not fail")
    # The child itself stays what it was.
    from wv_zelto_sdk.zelto import init_config

    assert init_config is first.init_config
