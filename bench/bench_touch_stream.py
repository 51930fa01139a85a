#!/usr/bin/env python3
"""Touch-sensor stream: samples delivered to Python per second through this module's stream
(poll of the 68-register touch block, contact detection in the core, callback with thirteen
results), and the Python callback's share of the stream's time; beside it, what an application
would otherwise write: pymodbus's asyncio serial client polling the same block and running the
same five-poll contact detection in Python. Same simulated hand (its own process), one run.

    python bench/bench_touch_stream.py [--seconds 3]
"""
import argparse
import asyncio
import logging
import os
import subprocess
import sys
import threading
import time
from collections import deque

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

CHANNEL_OFFSETS = (0, 3, 9, 12, 15, 25, 28, 31, 41, 44, 47, 57, 60)


def start_sim():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tests", "sim", "sim_hand.py"), "--firmware", "V1Touch"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    return proc, proc.stdout.readline().strip()


def stream_rate(path, seconds, work):
    """Samples per second delivered to the callback, and the share of wall time spent in it."""
    import wv_zelto_sdk as wv

    z = wv.zelto
    lock = threading.Lock()
    stats = {"n": 0, "in_cb": 0.0, "first": None, "last": None}

    def callback(slave_id, results):
        t = time.perf_counter()
        work(results)
        done = time.perf_counter()
        with lock:
            stats["n"] += 1
            stats["in_cb"] += done - t
            if stats["first"] is None:
                stats["first"] = t
            stats["last"] = done

    async def run():
        client = await z.modbus_open(path, z.Baudrate.Baud115200)
        wv.set_touch_sensor_callback(callback)
        await client.start_touch_sensor_stream(1, 0, 1)
        await asyncio.sleep(0.5)  # warm-up
        with lock:
            stats.update(n=0, in_cb=0.0, first=None, last=None)
        await asyncio.sleep(seconds)
        with lock:
            snap = dict(stats)
        await client.stop_touch_sensor_stream(1)
        await asyncio.sleep(0.2)
        await z.modbus_close(client)
        return snap

    snap = asyncio.run(run())
    elapsed = snap["last"] - snap["first"]
    return {"rate": (snap["n"] - 1) / elapsed, "share": snap["in_cb"] / elapsed, "n": snap["n"]}


def detect(window):
    """The five-poll contact detection in plain Python (double precision), per channel."""
    out = []
    for off in CHANNEL_OFFSETS:
        v = [poll[off] / 100.0 for poll in window]
        force = sum(v) / 5
        sliding = sum(abs(b - a) for a, b in zip(v, v[1:])) / 4
        out.append((0 if force < 0.1 else (2 if sliding > 0.12 else 1), force, sliding))
    return out


async def pymodbus_rate(path, seconds, work):
    from pymodbus.client import AsyncModbusSerialClient

    client = AsyncModbusSerialClient(path, baudrate=115200, timeout=1, retries=0)
    await client.connect()
    window = deque(maxlen=5)
    n, in_cb = 0, 0.0
    end_warm = time.perf_counter() + 0.5
    start = None
    while True:
        r = await client.read_input_registers(4000, count=68, slave=1)
        assert not r.isError()
        window.append(r.registers)
        if len(window) < 5:
            continue
        results = detect(window)
        now = time.perf_counter()
        if start is None:
            if now < end_warm:
                continue
            start = now
        t = time.perf_counter()
        work(results)
        in_cb += time.perf_counter() - t
        n += 1
        if now - start >= seconds:
            break
    elapsed = time.perf_counter() - start
    client.close()
    return {"rate": n / elapsed, "share": in_cb / elapsed, "n": n}


def trivial(results):
    return len(results)


def read_all(results):
    # What a consumer typically does: look at every channel's three values.
    total = 0.0
    for item in results:
        if isinstance(item, tuple):
            s, f, m = item
        else:
            s, f, m = item.state, item.force, item.sliding_mag
        total += f + m
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--which", choices=("module", "pymodbus"), help=argparse.SUPPRESS)
    ap.add_argument("--path", help=argparse.SUPPRESS)
    args = ap.parse_args()

    works = {"trivial": trivial, "read_all": read_all}
    if args.which:
        # One side per interpreter (init_config is once per process).
        if args.which == "module":
            import wv_zelto_sdk as wv

            wv.zelto.init_config(wv.zelto.ZeltoFirmwareType.V1Touch)
        for name, work in works.items():
            if args.which == "module":
                r = stream_rate(args.path, args.seconds, work)
            else:
                r = asyncio.run(pymodbus_rate(args.path, args.seconds, work))
            print(name, r["rate"], r["share"], r["n"], flush=True)
        return

    proc, path = start_sim()
    results = {}
    try:
        for which in ("module", "pymodbus"):
            out = subprocess.run([sys.executable, __file__, "--which", which, "--path", path,
                                  "--seconds", str(args.seconds)], capture_output=True, text=True, check=True)
            for line in out.stdout.split("\n"):
                if line.strip():
                    name, rate, share, n = line.split()
                    results[(which, name)] = (float(rate), float(share), int(n))
    finally:
        proc.stdin.close()
        proc.wait(timeout=5)

    print(f"{'':40}{'wv_zelto_sdk stream':>22}{'pymodbus + Python':>20}{'ratio':>8}")
    for name, label in (("trivial", "empty callback"), ("read_all", "callback reading 13 results")):
        ours, peer = results[("module", name)], results[("pymodbus", name)]
        print(f"{label}")
        print(f"{'  samples delivered / s':40}{ours[0]:>22.1f}{peer[0]:>20.1f}{ours[0] / peer[0]:>8.2f}")
        print(f"{'  callback share of the time':40}{ours[1] * 100:>21.2f}%{peer[1] * 100:>19.2f}%")
        print(f"{'  samples':40}{ours[2]:>22}{peer[2]:>20}")

if __name__ == "__main__":
    main()
