#!/usr/bin/env python3
"""Open a hand on a serial port and print what it is.

    python examples/open_hand.py /dev/ttyUSB0 --firmware V1Touch   # a real hand (RS-485, 115200 baud)
    python examples/open_hand.py                                  # the simulated hand on a pseudo-terminal

Say which firmware the hand runs (V1Basic, V1Touch, V2Basic; default V2Basic): the register
map, and which calls the hand allows, follow from it.
"""
import argparse
import asyncio
import os
import subprocess
import sys

import wv_zelto_sdk as wv

z = wv.zelto
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


async def show(port: str, firmware: str, slave_id: int = 1) -> bool:
    client = await z.modbus_open(port, z.Baudrate.Baud115200)
    try:
        info = await client.get_device_info(slave_id)
        print(info.description())
        cfg = await client.get_serialport_cfg(slave_id)
        print(cfg.description())
        if firmware.startswith("V2"):
            print("CAN FD bit rate:", await client.get_canfd_baudrate(slave_id))
    except RuntimeError as e:
        print(f"the hand did not answer as expected: {e}", file=sys.stderr)
        return False
    finally:
        await z.modbus_close(client)
    return True


def main() -> int:
    ap = argparse.ArgumentParser(description="Open a hand on a serial port and print what it is.")
    ap.add_argument("port", nargs="?", help="serial port of the hand; none: the simulated hand")
    ap.add_argument("--firmware", default="V2Basic", choices=["V1Basic", "V1Touch", "V2Basic"])
    args = ap.parse_args()
    # Once per process, before the first call to a hand.
    z.init_config(getattr(z.ZeltoFirmwareType, args.firmware), z.ZeltoProtocolType.Modbus)
    if args.port:
        return 0 if asyncio.run(show(args.port, args.firmware)) else 1
    # No port given: start the simulated hand in its own process; it prints its port.
    sim = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tests", "sim", "sim_hand.py"), "--firmware", args.firmware],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert sim.stdout is not None  # a pipe
    try:
        port = sim.stdout.readline().strip()
        print(f"simulated hand on {port}")
        ok = asyncio.run(show(port, args.firmware))
    finally:
        sim.terminate()  # it serves until SIGTERM (or Ctrl-C)
        sim.wait(timeout=5)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
