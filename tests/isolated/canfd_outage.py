"""A CAN FD command-protocol update whose memory runs out inside a transmit callable, on the seam
build (isolated/alloc_seam.py): the loop keeps turning, and the module does not call the callables
again and again while memory is out."""
import asyncio
import threading
import time

import wv_zelto_sdk as wv
from isolated import alloc_seam
from isolated.dfu import firmware
from sim.sim_bootloader import CanFdBootloader

z = wv.zelto
COMPLETED, ABORTED = 4, 5


def memory_out_inside_a_transmit(seconds, nth):
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    hand = CanFdBootloader()
    seam = alloc_seam.seam()
    out = threading.Event()
    seen = {"calls": 0, "while_out": 0, "failed": 0}

    def memory_back():
        out.clear()
        seen["failed"] = seam.disarm()

    def tx(slave_id, can_id, data):
        seen["calls"] += 1
        if out.is_set():
            seen["while_out"] += 1
        if seen["calls"] == nth:
            # From inside the callable: what the module does after it returns has no memory.
            out.set()
            seam.arm(1, every_later=True)
            threading.Timer(seconds, memory_back).start()
        return hand.transmit(slave_id, can_id, data)

    def rx(slave_id):
        if out.is_set():
            seen["while_out"] += 1
        return hand.receive(slave_id)

    wv.set_canfd_tx_callback(tx)
    wv.set_canfd_rx_callback(rx)
    path, _ = firmware(20000, seed=7)
    states = []

    async def main():
        loop = asyncio.get_running_loop()
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        beats, gap = [loop.time()], [0.0]

        def beat():
            gap[0] = max(gap[0], loop.time() - beats[0])
            beats[0] = loop.time()
            loop.call_later(0.02, beat)

        beat()
        try:
            await asyncio.wait_for(c.start_dfu(1, path, 0, lambda s, v: states.append(v), lambda s, p: None),
                                   seconds + 20)
            ended = "resolved"
        except MemoryError:
            ended = "MemoryError"
        until = time.monotonic() + 10
        while COMPLETED not in states and ABORTED not in states and time.monotonic() < until:
            await asyncio.sleep(0.01)
        return ended, gap[0]

    ended, gap = asyncio.run(main())
    assert seen["failed"] > 0, "memory never ran out"
    # The loop's own timers fired all along (a beat every 20 ms).
    assert gap < 0.5, f"the loop stood still for {gap:.2f} s"
    # Nothing calls the host's callables in a loop while memory is out (a poll of the reply is
    # all that may still go out with the transmit under way).
    assert seen["while_out"] <= 2, seen
    # Whether the update's last report comes is the update's own matter: shown, not asserted.
    print(f"{ended}; states {states}; longest loop gap {gap:.3f} s; callables while out {seen['while_out']}; "
          f"failed allocations {seen['failed']}")
