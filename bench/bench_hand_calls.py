#!/usr/bin/env python3
"""Awaited hand calls against the instant responder (bench/tools/hand_responder.c on a
pseudo-terminal, its own process), beside two peers sending the same requests: the bare blocking C
client (bench/tools/bare_client.c) and a plain asyncio client (bench/asyncio_floor.py: add_reader on
the terminal, a future a reply), the floor under any awaited call. Cases: a single-register call
(get_sku_type: holding register 901) and get_device_info (three reads). The native peers are Release
builds; rounds interleave the three sides, and each figure is the median over the rounds with its
spread.

    python bench/bench_hand_calls.py [--calls 2000] [--rounds 7]

The module's own added latency is the difference of the sides' median p50 latencies: over the bare
client it includes the event loop's share, which the plain asyncio client shows; over that floor it
is what the module itself adds.
"""
import argparse
import asyncio
import logging
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import asyncio_floor  # noqa: E402
import benchlib  # noqa: E402

# Timing calls that log: let the bridge drop records without taking the interpreter lock.
logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)

RSS = []  # this process's resident memory after each module round

CASES = (("sku", "single-register call (get_sku_type)", "get_sku_type"),
         ("info", "get_device_info (three reads)", "get_device_info"))
LOOPS = set()  # the event loop classes the plain asyncio client ran on


async def module_round(path, method, calls):
    import wv_zelto_sdk as wv

    z = wv.zelto
    client = await z.modbus_open(path, z.Baudrate.Baud115200)
    call = getattr(client, method)
    for _ in range(50):  # warm-up
        await call(1)
    lat = []
    start = time.perf_counter()
    for _ in range(calls):
        t = time.perf_counter()
        await call(1)
        lat.append(time.perf_counter() - t)
    elapsed = time.perf_counter() - start
    await z.modbus_close(client)
    RSS.append(benchlib.rss_mib())
    return calls / elapsed, statistics.median(lat) * 1e6


async def floor_round(path, mode, calls):
    loop = asyncio.get_running_loop()
    LOOPS.add(f"{type(loop).__name__} ({type(getattr(loop, '_selector', None)).__name__})")
    client = asyncio_floor.FloorClient(path, loop)
    ops = asyncio_floor.MODES[mode]
    try:
        for _ in range(50):  # warm-up
            for op in ops:
                await client.read(op)
        lat = []
        start = time.perf_counter()
        for _ in range(calls):
            t = time.perf_counter()
            for op in ops:
                await client.read(op)
            lat.append(time.perf_counter() - t)
        elapsed = time.perf_counter() - start
    finally:
        client.close()
    return calls / elapsed, statistics.median(lat) * 1e6


def bare_round(client, path, mode, calls):
    out = subprocess.run([str(client), path, mode, str(calls)], capture_output=True, text=True, check=True).stdout
    f = dict(kv.split("=") for kv in out.split())
    return int(f["calls"]) / float(f["seconds"]), float(f["p50_us"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=2000, help="calls per round and side")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    responder, client = benchlib.build("wv_hand_responder", "wv_bare_client")
    proc = subprocess.Popen([str(responder)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    path = proc.stdout.readline().strip()
    results = {}
    try:
        for mode, _, method in CASES:
            ours, floor, bare = [], [], []
            for _ in range(args.rounds):
                ours.append(asyncio.run(module_round(path, method, args.calls)))
                floor.append(asyncio.run(floor_round(path, mode, args.calls)))
                bare.append(bare_round(client, path, mode, args.calls))
            results[mode] = (ours, floor, bare)
    finally:
        proc.stdin.close()
        proc.wait(timeout=5)

    print(f"instant responder on a pseudo-terminal; {args.rounds} interleaved rounds of {args.calls} calls a side")
    print(benchlib.describe_tools([responder, client]))
    print(benchlib.describe_module())
    print(f"plain asyncio client: {', '.join(sorted(LOOPS))} on Python {sys.version.split()[0]}")
    print(benchlib.load())
    for mode, label, _ in CASES:
        ours, floor, bare = results[mode]
        o_rate, o_rate_t = benchlib.spread([r for r, _ in ours])
        f_rate, f_rate_t = benchlib.spread([r for r, _ in floor])
        b_rate, b_rate_t = benchlib.spread([r for r, _ in bare])
        o_p50, o_p50_t = benchlib.spread([p for _, p in ours])
        f_p50, f_p50_t = benchlib.spread([p for _, p in floor])
        b_p50, b_p50_t = benchlib.spread([p for _, p in bare])
        print(label)
        print(f"  {'':20}{'wv_zelto_sdk awaited':>30}{'plain asyncio client':>30}{'bare C client':>30}")
        print(f"  {'calls/s':20}{o_rate_t:>30}{f_rate_t:>30}{b_rate_t:>30}")
        print(f"  {'p50 latency (us)':20}{o_p50_t:>30}{f_p50_t:>30}{b_p50_t:>30}")
        print(f"  rate ratio module / bare C: {o_rate / b_rate:.2f}; "
              f"added p50 latency: {o_p50 - b_p50:.1f} us")
        print(f"  rate ratio asyncio floor / bare C: {f_rate / b_rate:.2f}; "
              f"added p50 latency: {f_p50 - b_p50:.1f} us")
        print(f"  rate ratio module / asyncio floor: {o_rate / f_rate:.2f}; "
              f"added p50 latency: {o_p50 - f_p50:.1f} us")
        if mode == "info":
            print("  (the plain asyncio client awaits each of the three reads, a loop wake-up each; "
                  "the module's call is one await)")
    print(f"memory: resident {RSS[0]:.1f} MiB after the first module round, {RSS[-1]:.1f} MiB after the last "
          f"({len(RSS) * args.calls} calls)")
    print("targets: single-register call <= 40 us added p50 and >= 0.70 of the rate; get_device_info >= 0.90")


if __name__ == "__main__":
    main()
