"""Bodies for test_readme.py: what a logger's level does when it is changed after the module's
first record for that logger."""
import logging

from wv_zelto_sdk import zelto

CONFIG = "wv_zelto_sdk.zelto.config"


def info_line_after_level_change(first, later, delivered):
    """`init_config` logs its Info line under CONFIG on every call, also on a second one, which then
    fails: the first call's line is the logger's first record, the second's comes after the change."""
    got = []
    handler = logging.Handler()
    handler.emit = lambda record: got.append(record.getMessage())
    logger = logging.getLogger(CONFIG)
    logger.addHandler(handler)
    logger.setLevel(first)
    zelto.init_config(zelto.ZeltoFirmwareType.V2Basic)
    got.clear()
    logger.setLevel(later)
    try:
        zelto.init_config(zelto.ZeltoFirmwareType.V2Basic)
        raise AssertionError("a second init_config succeeded")
    except BaseException as e:  # FatalError derives from BaseException
        assert type(e).__name__ == "FatalError", repr(e)
    want = ["ZeltoSDK initialized, fw_type: V2Basic, protocol_type: Modbus"] if delivered else []
    assert got == want, (first, later, got)
