#!/usr/bin/env python3
"""The hand over CAN FD through python-can.

    python examples/canfd_python_can.py --interface socketcan --channel can0 [--slave 1]
    python examples/canfd_python_can.py          # the simulated hand on python-can's virtual bus

The module puts each request on the bus through a transmit callable and asks a receive callable
for the reply; `CanFdLink` below is those two callables over a python-can bus. Copy it.

The bus's bit rates are yours to set: for SocketCAN with `ip link set can0 type can bitrate
1000000 dbitrate 5000000 fd on`, for other interfaces with --bitrate and --data-bitrate (passed
to `can.Bus`).
"""
import argparse
import asyncio
import collections
import os
import queue
import sys
import threading

import can

import wv_zelto_sdk as wv
from wv_zelto_sdk import zelto

MASTER_ID = 1  # the module speaks as master 1: identifier bits 8..15


def slave_of(can_id: int) -> int:
    return (can_id >> 16) & 0xFF


class CanFdLink:
    """The module's transmit and receive callables on a python-can bus.

    Frames use extended (29-bit) identifiers: slave id in bits 16..23, master id in bits 8..15,
    payload length in bits 0..7. One reader (a python-can Notifier, to which the application may
    add listeners of its own) sorts the replies into one queue per slave, so a reply of one hand
    never answers a request to another. A receive waits at most `timeout` seconds; a reply that
    comes later and is in by the next request to that slave is dropped then, so it is not taken
    for that request's answer (one still on its way cannot be told apart: the frames carry no
    transaction id).
    """

    def __init__(self, bus: can.BusABC, timeout: float = 0.1):
        self.bus = bus
        self.timeout = timeout
        self._lock = threading.Lock()
        self._replies: collections.defaultdict[int, queue.SimpleQueue[can.Message]] = collections.defaultdict(
            queue.SimpleQueue)
        # The reader looks up from the bus every 50 ms, so close() returns within that.
        self.notifier = can.Notifier(bus, [self._on_message], timeout=0.05)

    def _queue(self, slave_id: int) -> queue.SimpleQueue:
        with self._lock:
            return self._replies[slave_id]

    def _on_message(self, msg: can.Message) -> None:
        if msg.is_error_frame or msg.is_remote_frame or not msg.is_extended_id:
            return
        if (msg.arbitration_id >> 8) & 0xFF != MASTER_ID:
            return
        self._queue(slave_of(msg.arbitration_id)).put(msg)

    def transmit(self, slave_id: int, can_id: int, data: list) -> None:
        replies = self._queue(slave_id)
        while True:  # late replies to earlier requests
            try:
                replies.get_nowait()
            except queue.Empty:
                break
        msg = can.Message(arbitration_id=can_id, is_extended_id=True, is_fd=True, bitrate_switch=True,
                          data=bytes(data))
        self.bus.send(msg, timeout=self.timeout)

    def receive(self, slave_id: int) -> tuple:
        try:
            msg = self._queue(slave_id).get(timeout=self.timeout)
        except queue.Empty:
            return (0, b"")  # the module reports "No response from slave"
        return (msg.arbitration_id, bytes(msg.data))

    def install(self) -> "CanFdLink":
        wv.set_canfd_tx_callback(self.transmit)
        wv.set_canfd_rx_callback(self.receive)
        return self

    def close(self) -> None:
        self.notifier.stop()


async def settled(client, slave_id: int, limit: float = 5.0):
    """The motor status once the fingers have stopped (all motors idle), or as it is after `limit`
    seconds: a finger that meets an object stops short of its target."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    await asyncio.sleep(0.1)  # the move under way
    status = await client.get_motor_status(slave_id)
    while not status.is_idle() and loop.time() < deadline:
        await asyncio.sleep(0.1)
        status = await client.get_motor_status(slave_id)
    return status


async def show(slave_id: int) -> None:
    # The hand's CAN FD data bit rate as the hand knows it; the bus itself is set up above.
    client = await zelto.canfd_open(zelto.BaudrateCAN.Baud5Mbps, slave_id)
    try:
        info = await client.get_device_info(slave_id)
        print("device info:", info.description())
        print("CAN FD bit rate:", await client.get_canfd_baudrate(slave_id))
        await client.set_finger_positions(slave_id, [20, 40, 80, 80, 80, 80])
        status = await settled(client, slave_id)
        print("positions:", list(status.positions), "idle:", status.is_idle())
    except RuntimeError as e:
        print(f"the hand did not answer as expected: {e}", file=sys.stderr)
        raise SystemExit(1)
    finally:
        await zelto.modbus_close(client)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--interface", help="python-can interface (socketcan, pcan, ...); none: simulated hand")
    ap.add_argument("--channel", default="can0")
    ap.add_argument("--bitrate", type=int, help="nominal bit rate, for interfaces that set it themselves")
    ap.add_argument("--data-bitrate", type=int, help="data phase bit rate, likewise")
    ap.add_argument("--slave", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=0.1,
                    help="seconds to wait for a reply (the module gives an exchange 1 s in all)")
    args = ap.parse_args(argv)

    zelto.init_config(zelto.ZeltoFirmwareType.V2Basic, zelto.ZeltoProtocolType.CanFd)
    simulated = None
    if args.interface is None:
        # The simulated hand answers on python-can's in-process virtual bus.
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
        from sim.sim_canfd_bus import BusHand

        args.interface, args.channel = "virtual", "zelto-sim"
        simulated = BusHand(can.Bus(interface="virtual", channel=args.channel), slave_ids=(args.slave,)).start()
        print("simulated hand on python-can's virtual bus")
    rates = {k: v for k, v in (("bitrate", args.bitrate), ("data_bitrate", args.data_bitrate)) if v}
    bus = can.Bus(interface=args.interface, channel=args.channel, fd=True, **rates)
    link = CanFdLink(bus, args.timeout).install()
    try:
        asyncio.run(show(args.slave))
    finally:
        link.close()
        bus.shutdown()
        if simulated:
            simulated.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
