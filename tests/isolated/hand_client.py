"""Bodies for test_hand_client.py that need a process of their own."""
import asyncio

import wv_zelto_sdk as wv
from isolated.common import Records
from sim.sim_hand import SimHand

z = wv.zelto


def retry_warnings_and_error_line_reach_python_logging(path):
    records = Records()

    async def main():
        c = await z.modbus_open(path, z.Baudrate.Baud115200)
        try:
            await c.get_device_sn(1)
        except RuntimeError as e:
            return str(e)

    text = asyncio.run(main())
    op = "slave[1] read_input_registers(address: 3010, count: 10)"
    mine = [r for r in records if r[0] != "wv_zelto_sdk.python.py_mod"]
    assert mine[:2] == [
        ("wv_zelto_sdk.modbus.modbus_ctx", 20, f"open serial port: {path}, baudrate: 115200"),
        ("wv_zelto_sdk.modbus.modbus_ctx", 20, f"serial port opened: {path}"),
    ], mine
    warns = [r for r in mine if r[1] == 30]
    # No init_config here: the first hand call says which defaults it fixes, before its retries.
    defaults = ("wv_zelto_sdk.zelto.config", 30,
                "init_config was not called before the first hand call: using fw_type V1Touch, protocol Modbus")
    assert warns == [defaults] + [("wv_zelto_sdk.modbus.modbus_ctx", 30, f"{op} timeout, retry {i}/3")
                                  for i in range(3)], warns
    assert mine[-1] == ("wv_zelto_sdk.python.zelto.modbus_client", 20, text), mine
    assert text == f"Error getting device sn: {op} failed after 3 attempts"
    print("ok")


def v2_firmware_reads_the_canfd_bit_rate():
    z.init_config(z.ZeltoFirmwareType.V2Basic)
    with SimHand("V2Basic") as hand:
        async def main():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            assert await c.get_canfd_baudrate(1) == z.BaudrateCAN.Baud5Mbps
            hand.bank.set_holding(1, 1002, [11])
            try:
                await c.get_canfd_baudrate(1)
                raise AssertionError("no failure")
            except wv.TaskFailedError as e:
                assert str(e) == "task failed: Invalid value for enum BaudrateCAN"
        asyncio.run(main())


def rs485_protobuf_refuses_the_modbus_queries():
    z.init_config(z.ZeltoFirmwareType.RS485Protobuf)
    with SimHand("V1Touch") as hand:
        async def main():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            for m in ("get_device_info", "get_device_sn", "get_sku_type", "get_serialport_cfg"):
                try:
                    await getattr(c, m)(1)
                    raise AssertionError(m)
                except wv.TaskFailedError as e:
                    assert str(e) == "task failed: assertion failed: Self::is_modbus()"
            assert hand.recorded() == []
        asyncio.run(main())
