"""Bodies for test_init_config.py: init_config is once per process."""
import asyncio
import logging

from isolated.common import Records
from sim.sim_hand import SimHand

import wv_zelto_sdk as wv

z = wv.zelto


def first_call_logs_and_second_call_fails():
    records = Records()
    assert z.init_config(z.ZeltoFirmwareType.V2Basic) is None
    assert ("wv_zelto_sdk.zelto.config", 20,
            "ZeltoSDK initialized, fw_type: V2Basic, protocol_type: Modbus") in records.items, records.items
    assert ("wv_zelto_sdk.utils.logging_desktop", 20, "wv_zelto_sdk version: 0.5.0") in records.items, records.items
    records.clear()
    try:
        z.init_config(z.ZeltoFirmwareType.V1Basic, z.ZeltoProtocolType.CanFd, wv.LogLevel.Debug, 2048)
    except wv.FatalError as e:
        assert str(e) == ("ZeltoConfig::init must be called before accessing GLOBAL_CONFIG: "
                          "(V1Basic, CanFd, 2048)"), str(e)
    else:
        raise AssertionError("second init_config succeeded")
    assert ("wv_zelto_sdk.zelto.config", 20,
            "ZeltoSDK initialized, fw_type: V1Basic, protocol_type: CanFd") in records.items, records.items


def bad_call_then_good_call():
    for bad in (lambda: z.init_config(1), lambda: z.init_config(z.ZeltoFirmwareType.V1Basic, max_bytes=-1)):
        try:
            bad()
        except (TypeError, OverflowError):
            pass
    z.init_config(z.ZeltoFirmwareType.V1Basic, z.ZeltoProtocolType.CanFd, None, 4096)


def call_after_an_operation_fixed_the_configuration():
    records = Records()

    async def operation_without_link():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        try:
            await c.get_device_info(1)  # reads the configuration, then fails: no link
        except RuntimeError:
            pass

    asyncio.run(operation_without_link())
    records.clear()
    try:
        z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd, wv.LogLevel.Trace)
    except wv.FatalError as e:
        text = str(e)
    else:
        raise AssertionError("late init_config succeeded")
    assert "V1Touch" in text and "Modbus" in text and "(V2Basic, CanFd, 1024)" in text, text
    assert "ZeltoSDK initialized, fw_type: V2Basic, protocol_type: CanFd" in records.messages(), records.items
    # Nothing was stored: the values in force are still accepted once ...
    assert z.init_config(z.ZeltoFirmwareType.V1Touch, level=wv.LogLevel.Error) is None

    # ... and the late call installed no console writer: the writer is the accepted call's.
    async def exchange(path):
        c = await z.modbus_open(path, z.Baudrate.Baud115200)
        await c.get_sku_type(1)

    with SimHand("V1Touch") as hand:
        asyncio.run(exchange(hand.path))


def console_writer_at(level):
    """One exchange with the console writer at `level` (a LogLevel name, or None)."""
    z.init_config(z.ZeltoFirmwareType.V1Touch, level=getattr(wv.LogLevel, level) if level else None)

    async def exchange(path):
        c = await z.modbus_open(path, z.Baudrate.Baud115200)
        await c.get_sku_type(1)

    with SimHand("V1Touch") as hand:
        asyncio.run(exchange(hand.path))


def log_records_name_relative_files():
    """Records handed to Python's logging name source files relative to the project."""
    paths = []

    class Paths(logging.Handler):
        def emit(self, record):
            paths.append(record.pathname)

    logging.getLogger("wv_zelto_sdk").setLevel(logging.DEBUG)
    logging.getLogger("wv_zelto_sdk").addHandler(Paths())

    async def exchange(path):
        c = await z.modbus_open(path, z.Baudrate.Baud115200)
        await c.get_sku_type(1)

    with SimHand("V1Touch") as hand:
        asyncio.run(exchange(hand.path))
    assert paths and all(p.startswith("src/") for p in paths), paths
