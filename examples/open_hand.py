#!/usr/bin/env python3
"""Open a hand on a serial port and print what it is.

    python examples/open_hand.py /dev/ttyUSB0      # a real hand (RS-485 adapter, 115200 baud)
    python examples/open_hand.py                   # the simulated hand on a pseudo-terminal
"""
import asyncio
import os
import subprocess
import sys

import wv_zelto_sdk as wv

z = wv.zelto
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


async def show(port: str, slave_id: int = 1) -> None:
    client = await z.modbus_open(port, z.Baudrate.Baud115200)
    try:
        info = await client.get_device_info(slave_id)
        print(info.description())
        cfg = await client.get_serialport_cfg(slave_id)
        print(cfg.description())
    except RuntimeError as e:
        print(f"the hand did not answer as expected: {e}", file=sys.stderr)
    finally:
        await z.modbus_close(client)


def main() -> int:
    if len(sys.argv) > 1:
        asyncio.run(show(sys.argv[1]))
        return 0
    # No port given: start the simulated hand in its own process; it prints its port.
    sim = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tests", "sim", "sim_hand.py"), "--firmware", "V1Touch"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        port = sim.stdout.readline().strip()
        print(f"simulated hand on {port}")
        asyncio.run(show(port))
    finally:
        sim.stdin.close()
        sim.wait(timeout=5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
