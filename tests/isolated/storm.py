"""A storm of event loops on one serial client (test_storm.py, bench/storm.py).

Several loops, each on a thread of its own, share one client of a simulated hand that runs in a
process of its own (tests/sim/storm_hand.py) and answers one request in ten badly: late inside
the answer window, straddling its end, after it inside the quiet time, not at all, with a bad
checksum, garbage or a short reply. Each loop makes calls whose registers name them (pairs with
one reply shape and values of their own, so an answer taken from another call shows), in every
way a user does: plain awaits, gathers, `asyncio.wait_for` timeouts, tasks cancelled from the loop
after a few turns and from another thread (`call_soon_threadsafe(task.cancel)`), and the loop's
thread blocked 5-45 ms right after a call starts.

The hand judges the client's timing (no request before the previous exchange's answer window
plus the quiet time has passed, after a faulty reply or none) and its own (every reply at the time it promised); see storm_hand.py for how it keeps
its timing on a loaded machine.
"""
import asyncio
import json
import os
import random
import threading
import logging
import time

# The retry lines of a storm are many: the bridge drops them without taking the interpreter
# lock (its level is read at the first record).
logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)

import wv_zelto_sdk as wv  # noqa: E402
from isolated.loops_share_link import SN, plain  # noqa: E402
from sim.storm_hand import POSITIONS, SPEEDS, StormHandProcess  # noqa: E402

z = wv.zelto
FW = "V1.3.2-touch"  # the simulated V1Touch hand's firmware version
CALLS = {
    "positions": (lambda c: c.get_finger_positions(1), POSITIONS),
    "speeds": (lambda c: c.get_finger_speeds(1), SPEEDS),
    "sn": (lambda c: c.get_device_sn(1), SN),
    "fw": (lambda c: c.get_device_fw_version(1), FW),
}
NAMES = sorted(CALLS)
# A call that has not ended this long after it was awaited counts as unfinished.
BOUND = 30.0


def loop_factory(kind):
    if kind == "uvloop":
        import uvloop

        return uvloop.new_event_loop
    return asyncio.new_event_loop


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.figures = {"calls": 0, "answers": 0, "wrong": 0, "cancelled": 0, "errors": 0, "unfinished": 0}
        self.wrong = []
        self.errors = {}

    def add(self, key, n=1):
        with self.lock:
            self.figures[key] += n

    def answer(self, name, got):
        with self.lock:
            if plain(got) == CALLS[name][1]:
                self.figures["answers"] += 1
            else:
                self.figures["wrong"] += 1
                if len(self.wrong) < 10:
                    self.wrong.append((name, plain(got)))

    def error(self, e):
        with self.lock:
            self.figures["errors"] += 1
            text = f"{type(e).__name__}: {e}"[:120]
            self.errors[text] = self.errors.get(text, 0) + 1


async def settle(tally, name, fut):
    """Waits for a call that may have been cancelled; notes how it ended."""
    done, _ = await asyncio.wait([fut], timeout=BOUND)
    if not done:
        tally.add("unfinished")
        return
    if fut.cancelled():
        tally.add("cancelled")
    elif fut.exception() is not None:
        e = fut.exception()
        if isinstance(e, asyncio.TimeoutError):
            tally.add("cancelled")
        else:
            tally.error(e)
    else:
        tally.answer(name, fut.result())


async def awaited(tally, name, fut):
    try:
        got = await asyncio.wait_for(fut, BOUND)
    except asyncio.TimeoutError:
        tally.add("unfinished")
        return
    except Exception as e:  # noqa: BLE001 - every failure of a call is counted
        tally.error(e)
        return
    tally.answer(name, got)


async def one_loop(client, seed, until, tally, turn_gate):
    rng = random.Random(seed)
    loop = asyncio.get_running_loop()
    turn_gate.wait(10)  # every loop starts together
    while time.monotonic() < until:
        name = rng.choice(NAMES)
        call = CALLS[name][0]
        way = rng.random()
        tally.add("calls")
        if way < 0.25:  # a plain await
            await awaited(tally, name, call(client))
        elif way < 0.35:  # a gather of a few
            names = [name] + [rng.choice(NAMES) for _ in range(rng.randrange(1, 3))]
            tally.add("calls", len(names) - 1)
            futs = [CALLS[n][0](client) for n in names]
            await asyncio.gather(*(awaited(tally, n, f) for n, f in zip(names, futs)))
        elif way < 0.55:  # a timeout: before the bus, mid-exchange, or none at all
            task = asyncio.ensure_future(asyncio.wait_for(call(client), rng.uniform(0.002, 0.12)))
            await settle(tally, name, task)
        elif way < 0.70:  # cancelled from the loop after a few turns
            task = asyncio.ensure_future(call(client))
            for _ in range(rng.randrange(0, 6)):
                await asyncio.sleep(0)
            if rng.random() < 0.5:
                await asyncio.sleep(rng.uniform(0, 0.06))
            task.cancel()
            await settle(tally, name, task)
        elif way < 0.85:  # cancelled from another thread
            task = asyncio.ensure_future(call(client))
            timer = threading.Timer(rng.uniform(0, 0.07), loop.call_soon_threadsafe, args=(task.cancel,))
            timer.daemon = True
            timer.start()
            await settle(tally, name, task)
            timer.join(BOUND)
        else:  # the loop's thread blocked right after the call started
            fut = call(client)
            await asyncio.sleep(0)
            time.sleep(rng.uniform(0.005, 0.045))
            await awaited(tally, name, fut)


def storm(client, seconds, loop_kind, loops, seed):
    """Runs the storm on `loops` threads for `seconds`; the figures of the client's side."""
    tally = Tally()
    factory = loop_factory(loop_kind)
    gate = threading.Barrier(loops)
    until = time.monotonic() + seconds
    failures = []

    def run(i):
        loop = factory()
        try:
            loop.run_until_complete(one_loop(client, seed * 100 + i, until, tally, gate))
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(f"loop {i}: {type(e).__name__}: {e}")
        finally:
            loop.close()

    threads = [threading.Thread(target=run, args=(i,), name=f"storm-loop-{i}", daemon=True) for i in range(loops)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 3 * BOUND)
    hung = sum(t.is_alive() for t in threads)
    figures = dict(tally.figures)
    figures["unfinished"] += hung
    figures["loop_failures"] = failures
    figures["wrong_examples"] = tally.wrong
    figures["errors_seen"] = tally.errors
    return figures


def storm_run(seconds, loop_kind, loops=4, seed=None):
    """The body of test_storm.py: one storm, its figures and the hand's on the last line."""
    seed = random.randrange(1 << 30) if seed is None else seed
    hand = StormHandProcess(seed)
    try:
        z.init_config(z.ZeltoFirmwareType.V1Touch, z.ZeltoProtocolType.Modbus)

        async def opened():
            return await z.modbus_open(hand.path, z.Baudrate.Baud115200)

        client = asyncio.run(opened())
        figures = storm(client, seconds, loop_kind, loops, seed)

        async def closed():
            return await z.modbus_close(client)

        asyncio.run(closed())
    finally:
        judged = hand.stop()
    print(json.dumps({"seed": seed, "loop": loop_kind, "priority": hand.priority, "client": figures,
                      "hand": judged, "load": os.getloadavg()}))
