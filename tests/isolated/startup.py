"""Bodies for test_startup.py."""
from sim.sim_hand import SimHand

import wv_zelto_sdk as wv

z = wv.zelto


async def gated_call_caught_as_runtime_error():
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
