#!/usr/bin/env python3
"""Touch-sensor stream against a line-timed responder: bench/tools/hand_responder.c (its own
process, Release build) holds each reply for the line time of its exchange at 115200 baud (request
and reply bytes, ten bits a byte), so the wire allows at most baud / (10 * (8 + 141)) polls of the
68-register touch block a second. Beside the module's stream (shortest read interval 0, a callback
on every poll) runs the bare blocking C client polling the same block. Rounds alternate between
the sides (the module's in a fresh interpreter each, as init_config is once per process); each
figure is the median over the rounds with its spread.

    python bench/bench_touch_stream.py [--seconds 2] [--rounds 5]
"""
import argparse
import asyncio
import logging
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

BAUD = 115200
REQUEST_BYTES, REPLY_BYTES = 8, 5 + 2 * 68


def module_side(path, seconds):
    logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)
    import wv_zelto_sdk as wv

    z = wv.zelto
    z.init_config(z.ZeltoFirmwareType.V1Touch)
    lock = threading.Lock()
    stamps = []
    rss = []

    def callback(slave_id, results):
        with lock:
            stamps.append(time.perf_counter())

    async def run():
        client = await z.modbus_open(path, z.Baudrate.Baud115200)
        wv.set_touch_sensor_callback(callback)
        await client.start_touch_sensor_stream(1, 0, 1)
        await asyncio.sleep(0.3)  # warm-up
        with lock:
            stamps.clear()
        rss.append(benchlib.rss_mib())
        await asyncio.sleep(seconds)
        rss.append(benchlib.rss_mib())
        with lock:
            got = list(stamps)
        await client.stop_touch_sensor_stream(1)
        await asyncio.sleep(0.1)
        await z.modbus_close(client)
        return got

    got = asyncio.run(run())
    print(rss[0], rss[1], (len(got) - 1) / (got[-1] - got[0]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--module-side", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.module_side:
        module_side(args.module_side, args.seconds)
        return

    responder, client = benchlib.build("wv_hand_responder", "wv_bare_client")
    wire = BAUD / (10 * (REQUEST_BYTES + REPLY_BYTES))
    bare_polls = max(20, int(wire * args.seconds))
    proc = subprocess.Popen([str(responder), "--baud", str(BAUD)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    path = proc.stdout.readline().strip()
    realtime = proc.stdout.readline().strip()
    ours, bare, memory = [], [], []
    try:
        for _ in range(args.rounds):
            out = subprocess.run([sys.executable, __file__, "--module-side", path, "--seconds", str(args.seconds)],
                                 capture_output=True, text=True, check=True).stdout
            before, after, rate = map(float, out.split()[-3:])
            ours.append(rate)
            memory.append(after - before)
            out = subprocess.run([str(client), path, "touch", str(bare_polls)], capture_output=True, text=True,
                                 check=True).stdout
            f = dict(kv.split("=") for kv in out.split())
            bare.append(int(f["calls"]) / float(f["seconds"]))
    finally:
        proc.stdin.close()
        proc.wait(timeout=5)

    o_med, o_txt = benchlib.spread(ours)
    b_med, b_txt = benchlib.spread(bare)
    print(f"touch stream at {BAUD} baud, line-timed responder; {args.rounds} interleaved rounds of "
          f"{args.seconds:g} s a side")
    print(benchlib.describe_tools([responder, client]))
    print(f"responder's real-time scheduling (line timing independent of the load): "
          f"{'on' if realtime == 'realtime=yes' else 'off'}")
    print(benchlib.describe_module())
    print(benchlib.load())
    print(f"{'polls/s, median (lowest-highest)':44}")
    print(f"  {'wire-limited (line time of each exchange)':44}{wire:>24.1f}")
    print(f"  {'wv_zelto_sdk stream (callback per poll)':44}{o_txt:>24}")
    print(f"  {'bare C client polling':44}{b_txt:>24}")
    print(f"memory: the module's resident memory grew by at most {max(memory):.2f} MiB over a {args.seconds:g} s stream")
    print(f"ratio module / wire-limited: {o_med / wire:.3f} (target >= 0.98); "
          f"bare C client / wire-limited: {b_med / wire:.3f}")


if __name__ == "__main__":
    main()
