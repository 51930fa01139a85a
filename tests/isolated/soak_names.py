"""Body for test_soak.py: four threads, each with its own event loop, open and close one simulated
hand through two names of its port (the path and a symlink), with calls cancelled at random moments.
Every answer must be its call's own, no request may begin on the line before the previous reply was
written, and after the last close the process has the threads and descriptors it started with.
Prints one JSON line with the figures."""
import asyncio
import gc
import json
import logging
import os
import random
import tempfile
import threading
import time

import wv_zelto_sdk as wv
from sim.sim_hand import SimHand

z = wv.zelto
POSITIONS = [11, 22, 33, 44, 55, 66]  # input registers 2000..2005
SPEEDS = [301, 302, 303, 304, 305, 306]  # input registers 2006..2011: same shape, other values


def _counts():
    return {"threads": len(os.listdir("/proc/self/task")), "fds": len(os.listdir("/proc/self/fd"))}


async def _worker(names, rng, end, seen, lock):
    def count(key, n=1):
        with lock:
            seen[key] = seen[key] + n if isinstance(seen[key], int) else seen[key] + [n]

    while time.monotonic() < end:
        name = rng.choice(names)
        try:
            client = await z.modbus_open(name, z.Baudrate.Baud115200)
        except RuntimeError as e:
            count("refused_opens")
            assert "is closed" in str(e) or "already open" in str(e), str(e)
            continue
        for _ in range(rng.randrange(1, 20)):
            want_positions = rng.random() < 0.5
            call = client.get_finger_positions(1) if want_positions else client.get_finger_speeds(1)
            try:
                got = await asyncio.wait_for(call, rng.uniform(0.0, 0.02) if rng.random() < 0.3 else 2.0)
            except asyncio.TimeoutError:
                count("cancelled")
                continue
            except RuntimeError as e:
                # Another thread closed the link under this client: the closed error, nothing else.
                assert "is closed; open it again with modbus_open" in str(e), str(e)
                count("closed")
                break
            if list(got) != (POSITIONS if want_positions else SPEEDS):
                count("wrong", (want_positions, list(got)))
            else:
                count("answered")
        if rng.random() < 0.5:
            await z.modbus_close(client)
        del client


def soak_two_names(seed, seconds):
    logging.getLogger("wv_zelto_sdk").setLevel(logging.CRITICAL)
    rng = random.Random(seed)
    hand = SimHand("V1Touch").start()
    hand.bank.set_input(1, 2000, POSITIONS)
    hand.bank.set_input(1, 2006, SPEEDS)
    folder = tempfile.mkdtemp()
    link = os.path.join(folder, "usb-hand-if00")
    os.symlink(hand.path, link)
    names = [hand.path, link]

    seen = {"answered": 0, "cancelled": 0, "closed": 0, "refused_opens": 0, "wrong": []}
    lock = threading.Lock()
    failures = []

    def phase(length):
        end = time.monotonic() + length

        def run(seed_of_thread):
            try:
                asyncio.run(_worker(names, random.Random(seed_of_thread), end, seen, lock))
            except BaseException as e:  # reported below, with the figures
                failures.append(repr(e))

        threads = [threading.Thread(target=run, args=(rng.randrange(1 << 30),)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def settled_counts(want=None):
        # The clients are gone; abandoned exchanges run out their windows.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            gc.collect()  # clients held by tracebacks of the cancelled calls
            time.sleep(0.05)
            if want is None or _counts() == want:
                break
        return _counts()

    # The runtime starts with the first call, and each of its workers sets up its reactor with the
    # first port it serves: a short first round makes all of that part of the starting count.
    phase(1.0)
    before = settled_counts()
    phase(seconds)
    after = settled_counts(before)
    overlaps = len(hand.overlaps())
    hand.stop()
    os.unlink(link)
    os.rmdir(folder)
    print(json.dumps({"seen": seen, "before": before, "after": after, "overlaps": overlaps,
                      "failures": failures}), flush=True)
