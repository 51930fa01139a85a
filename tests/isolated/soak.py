"""Body for test_soak.py: calls cancelled at random moments against a simulated hand with faults
(late replies, silence, bad checksums), for a bounded time. Every answer must be the call's own,
and the thread, descriptor and in-use heap counts must be flat after warm-up. Prints one JSON
line with the figures."""
import asyncio
import ctypes
import json
import logging
import os
import random
import time

import wv_zelto_sdk as wv
from sim.sim_hand import Fault, SimHand

z = wv.zelto
POSITIONS = [11, 22, 33, 44, 55, 66]  # input registers 2000..2005
SPEEDS = [301, 302, 303, 304, 305, 306]  # input registers 2006..2011: same shape, other values


class _MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _heap_in_use():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd


def _counts():
    return {"threads": len(os.listdir("/proc/self/task")), "fds": len(os.listdir("/proc/self/fd")),
            "heap": _heap_in_use()}


async def _round(clients, rng, wrong, seen):
    c = rng.choice(clients)
    want_positions = rng.random() < 0.5
    call = c.get_finger_positions(1) if want_positions else c.get_finger_speeds(1)
    try:
        got = await asyncio.wait_for(call, rng.uniform(0.0, 0.12))
    except asyncio.TimeoutError:
        seen["cancelled"] += 1
        return
    except RuntimeError:
        seen["failed"] += 1  # every attempt met a fault
        return
    want = POSITIONS if want_positions else SPEEDS
    if list(got) != want:
        wrong.append((want_positions, list(got)))
    seen["answered"] += 1


# A reply later than its attempt's whole window (about 53 ms here, then 20 ms of settling) cannot
# be told from the next request's answer: Modbus RTU carries no transaction id. The faults stay
# inside the window; a batch in which the simulated hand (a thread of this process, on a loaded
# machine) still answered later than that does not count.
WINDOW = 0.065


async def _phase(hand, clients, rng, seconds, seen):
    end = time.monotonic() + seconds
    faults = [None, None, Fault("late", delay=0.02), Fault("late", delay=0.04), Fault("silence"), Fault("bad_crc")]
    while time.monotonic() < end:
        wrong = []
        for _ in range(5):
            hand.faults.push(*[rng.choice(faults) for _ in range(4)])
            await asyncio.gather(*[_round(clients, rng, wrong, seen) for _ in range(4)])
        await asyncio.sleep(0.1)  # late replies are out
        hand.faults.clear()
        kept = all(r.replied_at is None or r.replied_at - r.received_at <= WINDOW for r in hand.recorded())
        hand.clear_requests()  # the simulator's own record would grow otherwise
        seen["batches"] += 1
        if kept:
            seen["wrong"] += wrong
        else:
            seen["untimed"] += 1


def soak(seed, warm_seconds, seconds):
    logging.getLogger("wv_zelto_sdk").setLevel(logging.CRITICAL)  # retry warnings would flood stderr
    rng = random.Random(seed)
    hand = SimHand("V1Touch").start()
    hand.bank.set_input(1, 2000, POSITIONS)
    hand.bank.set_input(1, 2006, SPEEDS)
    seen = {"answered": 0, "cancelled": 0, "failed": 0, "wrong": [], "batches": 0, "untimed": 0}

    async def main():
        # Two clients of the one port share its link.
        clients = [await z.modbus_open(hand.path, z.Baudrate.Baud115200) for _ in range(2)]
        await _phase(hand, clients, rng, warm_seconds, seen)
        await asyncio.sleep(0.3)
        before = _counts()
        await _phase(hand, clients, rng, seconds, seen)
        hand.faults.clear()
        await asyncio.sleep(0.3)  # abandoned exchanges run out their deadlines
        # One plain call on a settled line, so every worker has finished what it was doing.
        assert list(await clients[0].get_finger_positions(1)) == POSITIONS
        after = _counts()
        print(json.dumps({"seen": seen, "before": before, "after": after}), flush=True)

    asyncio.run(main())
    hand.stop()
