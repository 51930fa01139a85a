"""Bodies for test_sim_hand.py: the CAN FD simulated hand (the one the CAN FD example starts) on
python-can's virtual bus, through the example's link."""
import asyncio
import os
import sys

import can
from sim.sim_canfd_bus import BusHand

import wv_zelto_sdk as wv

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "examples"))
import canfd_python_can as example  # noqa: E402

z = wv.zelto
TARGETS = [20, 40, 80, 80, 80, 80]


async def fingers_travel_and_frames_stay_bounded(history):
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    hand = BusHand(can.Bus(interface="virtual", channel="canfd-sim"), history=history).start()
    link = example.CanFdLink(can.Bus(interface="virtual", channel="canfd-sim"), 0.2).install()
    client = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
    try:
        await client.set_finger_positions(1, TARGETS)
        seen = []
        for _ in range(200):
            status = await client.get_motor_status(1)
            seen.append((list(status.positions), [str(s) for s in status.states]))
            if status.is_idle() and seen[-1][0] == TARGETS:
                break
            await asyncio.sleep(0.02)
        # On their way (several positions, Running), then at their targets, Idle.
        assert len({tuple(p) for p, _ in seen}) >= 3, seen
        assert any("MotorState.Running" in states for _, states in seen), seen
        assert seen[-1] == (TARGETS, ["MotorState.Idle"] * 6), seen

        # A control loop polling it: the hand keeps its latest `history` frames, the last one last.
        for n in range(3 * history):
            assert await client.get_device_sn(1) == "ZH2B-SIM-0001", n
        await client.get_sku_type(1)
        frames = list(hand.hand.sent)
        assert len(frames) == history, len(frames)
        sku_read = bytes([1, 3, 901 >> 8, 901 & 0xFF, 0, 1])
        assert frames[-1][2].startswith(sku_read), frames[-1]
        assert {f[2][:6] for f in frames[:-1]} == {bytes([1, 4, 3010 >> 8, 3010 & 0xFF, 0, 10])}, frames[:3]
    finally:
        await z.modbus_close(client)
        link.close()
        hand.stop()
