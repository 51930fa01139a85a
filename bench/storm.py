#!/usr/bin/env python3
"""The storm of tests/python/test_storm.py for as long as asked: four event loops on threads of
their own share one serial client of the storm hand (tests/sim/storm_hand.py, a process of its
own on a processor of its own where there are more than two), with calls awaited, gathered,
timed out, cancelled from the loop and from another thread, and loop threads blocked, while one
reply in ten is faulty. Each minute prints its answers, wrong answers, early requests (that
reached the hand before the previous exchange's answer window plus the quiet time had passed),
calls unfinished, the hand's broken promises and stalls (an early request around a stall of the
hand counts apart, as unproven) and the machine's load; the last line says how many minutes ran
clean.

    python bench/storm.py --minutes 5 [--loop asyncio|uvloop] [--loops 4] [--seed N]
"""
import argparse
import asyncio
import json
import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(ROOT / "tests"))
import benchlib  # noqa: E402
from isolated import storm  # noqa: E402  (also quietens the module's logger)
from sim.storm_hand import StormHandProcess  # noqa: E402

z = storm.z


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=1.0)
    ap.add_argument("--loop", choices=["asyncio", "uvloop"], default="asyncio")
    ap.add_argument("--loops", type=int, default=4)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    seed = random.randrange(1 << 30) if args.seed is None else args.seed

    hand = StormHandProcess(seed)
    print(f"storm: {args.loops} {args.loop} loops on one client, seed {seed}; hand: {hand.priority or 'no priority'}")
    print(benchlib.load())
    z.init_config(z.ZeltoFirmwareType.V1Touch, z.ZeltoProtocolType.Modbus)

    async def opened():
        return await z.modbus_open(hand.path, z.Baudrate.Baud115200)

    client = asyncio.run(opened())
    clean, before = 0, hand.report()
    minutes = max(1, round(args.minutes * 60) // 60)
    seconds = [60.0] * minutes if args.minutes >= 1 else [args.minutes * 60]
    try:
        for n, length in enumerate(seconds, 1):
            got = storm.storm(client, length, args.loop, args.loops, seed + n)
            now = hand.report()
            inside = now["inside_window"] - before["inside_window"]
            broken = now["promises_broken"] - before["promises_broken"]
            stalls = now["stalls"] - before["stalls"]
            unproven = now["inside_window_unproven"] - before["inside_window_unproven"]
            faulty = now["faulty"] - before["faulty"]
            before = now
            ok = got["wrong"] == 0 and inside == 0 and got["unfinished"] == 0 and not got["loop_failures"]
            clean += ok
            print(f"minute {n}: answers {got['answers']}, wrong {got['wrong']}, early requests {inside}, "
                  f"unfinished {got['unfinished']}, cancelled {got['cancelled']}, errors {got['errors']}, "
                  f"faulty replies {faulty}; the hand: promises broken {broken}, stalls {stalls}, early requests "
                  f"around a stall (unproven) {unproven}; {benchlib.load()}", flush=True)
            if not ok:
                print("  " + json.dumps({"client": got, "hand examples": now["examples"]})[:2000], flush=True)
    finally:
        async def closed():
            return await z.modbus_close(client)

        asyncio.run(closed())
        last = hand.stop()
    print(f"{clean} of {len(seconds)} minutes clean on {args.loop} ({last['requests']} requests, "
          f"latest reply {last['latest_late_ms']} ms after its promise, widest bounds on a request's arrival "
          f"{last['widest_arrival_ms']} ms)")
    return 0 if clean == len(seconds) else 1


if __name__ == "__main__":
    sys.exit(main())
