"""Demo: open a hand, read its device info, move the fingers and read the motor status.

    python examples/demo.py [PORT]

Without PORT the demo starts the simulated hand (tests/sim/sim_hand.py) on a pseudo-terminal.
"""
import asyncio
import logging
import os
import sys

import wv_zelto_sdk
from wv_zelto_sdk import zelto

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


async def talk_to_hand(port):
    client = await zelto.modbus_open(port, zelto.Baudrate.Baud115200)
    info = await client.get_device_info(1)
    print("device info:", info.description())

    # Close the hand in one command, then set the thumb on its own.
    await client.set_finger_positions(1, [40, 40, 80, 80, 80, 80])
    await client.set_finger_position(1, zelto.FingerId.Thumb, 20)
    status = await client.get_motor_status(1)
    print("motor status:", status.description())
    print("positions:", list(status.positions), "idle:", status.is_idle())
    await zelto.modbus_close(client)


def main():
    zelto.init_config(zelto.ZeltoFirmwareType.V2Basic, zelto.ZeltoProtocolType.Modbus, wv_zelto_sdk.LogLevel.Info)
    print("module:", wv_zelto_sdk.__name__, "registered:", ", ".join(wv_zelto_sdk.__all__))
    print("baud rates:", [str(zelto.Baudrate(v)) for v in range(4)])
    print("fingers:", [str(zelto.FingerId(v)) for v in range(1, 7)])

    if len(sys.argv) > 1:
        asyncio.run(talk_to_hand(sys.argv[1]))
        return
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from sim.sim_hand import SimHand
    from sim.sim_motion import MovingBank

    with SimHand("V2Basic", bank=MovingBank("V2Basic")) as hand:
        print("simulated hand on", hand.path)
        asyncio.run(talk_to_hand(hand.path))


if __name__ == "__main__":
    main()
