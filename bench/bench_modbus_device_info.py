#!/usr/bin/env python3
"""Awaited get_device_info per second and its p50/p99 latency through this module, beside the
same three register reads (holding 901 x1, input 3010 x10, input 3000 x10) through pymodbus's
asyncio serial client, against the same simulated hand (its own process) in one run.

    python bench/bench_modbus_device_info.py [--seconds 1] [--rounds 5]

The two clients take turns for several rounds (the machine's load drifts); each figure is the
median over the rounds, with the spread of the rates. Only one client has the port open at a time.
"""
import argparse
import asyncio
import logging
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Timing calls that log: let the bridge drop records without taking the interpreter lock.
logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)


def start_sim():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tests", "sim", "sim_hand.py"), "--firmware", "V1Touch"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        text=True,
    )
    path = proc.stdout.readline().strip()
    return proc, path


def summary(latencies, elapsed):
    lat = sorted(latencies)
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1e3  # noqa: E731
    return {"rate": len(lat) / elapsed, "p50": p(0.50), "p99": p(0.99), "n": len(lat)}


async def bench_module(path, seconds):
    import wv_zelto_sdk as wv

    z = wv.zelto
    client = await z.modbus_open(path, z.Baudrate.Baud115200)
    for _ in range(20):  # warm-up
        await client.get_device_info(1)
    latencies = []
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        t = time.perf_counter()
        info = await client.get_device_info(1)
        latencies.append(time.perf_counter() - t)
    elapsed = time.perf_counter() - start
    assert info.serial_number == "ZH1T-SIM-0001"
    await z.modbus_close(client)
    return summary(latencies, elapsed)


async def bench_pymodbus(path, seconds):
    from pymodbus.client import AsyncModbusSerialClient

    client = AsyncModbusSerialClient(path, baudrate=115200, timeout=1, retries=0)
    await client.connect()

    async def three_reads():
        a = await client.read_holding_registers(901, count=1, slave=1)
        b = await client.read_input_registers(3010, count=10, slave=1)
        c = await client.read_input_registers(3000, count=10, slave=1)
        return a, b, c

    for _ in range(20):
        await three_reads()
    latencies = []
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        t = time.perf_counter()
        a, b, c = await three_reads()
        latencies.append(time.perf_counter() - t)
    elapsed = time.perf_counter() - start
    assert not a.isError() and not b.isError() and not c.isError()
    client.close()
    return summary(latencies, elapsed)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=1.0, help="length of one round")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    proc, path = start_sim()
    ours, peer = [], []
    try:
        for _ in range(args.rounds):
            ours.append(asyncio.run(bench_module(path, args.seconds)))
            peer.append(asyncio.run(bench_pymodbus(path, args.seconds)))
    finally:
        proc.terminate()  # the simulated hand serves until SIGTERM
        proc.wait(timeout=5)
    med = lambda rows, key: statistics.median(r[key] for r in rows)  # noqa: E731
    o = {k: med(ours, k) for k in ("rate", "p50", "p99")}
    p = {k: med(peer, k) for k in ("rate", "p50", "p99")}
    print(f"get_device_info against the simulated hand, median of {args.rounds} interleaved rounds of {args.seconds:g} s")
    print(benchlib.describe_module())
    print(benchlib.load())
    print(f"rates per round: wv_zelto_sdk {benchlib.spread([r['rate'] for r in ours])[1]}, "
          f"pymodbus {benchlib.spread([r['rate'] for r in peer])[1]}")
    print(f"{'':28}{'wv_zelto_sdk':>16}{'pymodbus':>16}{'ratio':>10}")
    print(f"{'device info / s':28}{o['rate']:>16.1f}{p['rate']:>16.1f}{o['rate'] / p['rate']:>10.2f}")
    print(f"{'p50 latency (ms)':28}{o['p50']:>16.3f}{p['p50']:>16.3f}{p['p50'] / o['p50']:>10.2f}")
    print(f"{'p99 latency (ms)':28}{o['p99']:>16.3f}{p['p99']:>16.3f}{p['p99'] / o['p99']:>10.2f}")


if __name__ == "__main__":
    main()
