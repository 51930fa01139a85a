"""Bodies for test_startup.py. The module is imported inside each body, after what the body sets
up first (log handlers and levels)."""
import importlib
import importlib.metadata
import logging
import sys

from isolated.common import Records
from sim.sim_hand import SimHand


async def gated_call_caught_as_runtime_error():
    import wv_zelto_sdk as wv

    z = wv.zelto
    # V1Touch has no CAN FD bit rate: the call is refused by the firmware gate.
    z.init_config(z.ZeltoFirmwareType.V1Touch)
    with SimHand("V1Touch") as hand:
        client = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        try:
            await client.get_canfd_baudrate(1)
            raise AssertionError("the gate let the call through")
        except RuntimeError as e:
            assert type(e) is wv.TaskFailedError, type(e)
            assert str(e) == "task failed: assertion failed: Self::is_modbus_v2()", str(e)
        assert await client.get_device_sn(1) == "ZH1T-SIM-0001"
        await z.modbus_close(client)


def version_record_reaches_python_logging():
    records = []

    class Keep(logging.Handler):
        def emit(self, rec):
            records.append(rec)

    lg = logging.getLogger("wv_zelto_sdk")
    lg.setLevel(logging.DEBUG)
    lg.addHandler(Keep())
    import wv_zelto_sdk

    wv_zelto_sdk.get_bytes()
    got = [(r.name, r.levelno, r.getMessage()) for r in records]
    assert ("wv_zelto_sdk.python.py_mod", 20, "wv_zelto_sdk version: 0.5.0") in got, got
    # The installed distribution carries the version the module logs.
    assert importlib.metadata.version("wv_zelto_sdk") == "0.5.0"
    assert ("wv_zelto_sdk.python.py_mod", 20, "data len: 108") in got, got
    assert all(r.levelno != 5 for r in records)
    # The record is built from the emitting site: source file and line, no arguments, no exception.
    rec = next(r for r in records if r.getMessage() == "data len: 108")
    assert rec.pathname.endswith("py_mod.cpp") and rec.lineno > 0, (rec.pathname, rec.lineno)
    assert rec.args == () and rec.exc_info is None and rec.levelname == "INFO"
    print("ok")


def second_initialisation_raises_import_error():
    importlib.import_module("wv_zelto_sdk")
    del sys.modules["wv_zelto_sdk"]
    try:
        importlib.import_module("wv_zelto_sdk")
    except ImportError as e:
        assert "once" in str(e)
    else:
        raise AssertionError("second initialisation did not fail")


def logger_level_is_cached_at_first_record():
    seen = Records("wv_zelto_sdk.python.py_mod")
    logging.getLogger("wv_zelto_sdk.python.py_mod").setLevel(logging.WARNING)
    import wv_zelto_sdk

    wv_zelto_sdk.get_bytes()
    logging.getLogger("wv_zelto_sdk.python.py_mod").setLevel(logging.DEBUG)
    wv_zelto_sdk.get_bytes()
    assert seen.messages() == [], seen.items

    config = Records("wv_zelto_sdk.zelto.config")
    z = wv_zelto_sdk.zelto
    z.init_config(z.ZeltoFirmwareType.V1Basic)
    assert config.messages() == ["ZeltoSDK initialized, fw_type: V1Basic, protocol_type: Modbus"], config.items
    logging.getLogger("wv_zelto_sdk.zelto.config").setLevel(logging.WARNING)
    try:
        z.init_config(z.ZeltoFirmwareType.V1Basic)
    except wv_zelto_sdk.FatalError:
        pass
    assert len(config.items) == 1, config.items
    assert seen.messages() == [], seen.items


def import_in_a_sub_interpreter_is_refused():
    import _testcapi

    # The refusal comes before anything of the module starts: the main interpreter can still
    # import it afterwards.
    code = (
        "try:\n"
        "    import wv_zelto_sdk\n"
        "except ImportError as e:\n"
        "    assert str(e) == 'wv_zelto_sdk cannot be loaded in a sub-interpreter', str(e)\n"
        "    print('refused', flush=True)\n"
        "else:\n"
        "    raise AssertionError('imported in a sub-interpreter')\n"
    )
    assert _testcapi.run_in_subinterp(code) == 0
    importlib.import_module("wv_zelto_sdk")
    print("main ok", flush=True)
