#!/usr/bin/env python3
"""The coroutine bridge's own cost: awaited calls per second of a soft-gated method that touches
no bus (get_led_enabled with V1 firmware configured: the operation locks the client's context,
warns and returns False), beside `await loop.run_in_executor(None, f)` of a trivial function, which
is what an application would otherwise wrap around a blocking driver. Rounds alternate between the
two sides; each figure is the median over the rounds with its spread.

    python bench/bench_bridge_cost.py [--seconds 0.5] [--rounds 9]
"""
import argparse
import asyncio
import logging
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

# The soft gate logs a warning per call: let the bridge drop it without taking the interpreter
# lock, so that what is timed is the bridge.
logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)


def trivial():
    return False


async def measure(call, seconds):
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        for _ in range(100):
            await call()
        n += 100
    return n / (time.perf_counter() - start)


async def main(seconds, rounds):
    import wv_zelto_sdk as wv

    z = wv.zelto
    z.init_config(z.ZeltoFirmwareType.V1Basic, z.ZeltoProtocolType.Modbus)
    # A CAN FD client opens nothing; the soft gate returns before any register operation.
    client = z.PyModbusClient("", 5000, 1, True)
    assert await client.get_led_enabled(1) is False
    loop = asyncio.get_running_loop()
    module = lambda: client.get_led_enabled(1)  # noqa: E731
    executor = lambda: loop.run_in_executor(None, trivial)  # noqa: E731
    await measure(module, 0.2)  # warm-up: runtime threads, executor threads
    await measure(executor, 0.2)

    ours, peer = [], []
    for _ in range(rounds):
        ours.append(await measure(module, seconds))
        peer.append(await measure(executor, seconds))
    o_med, o_txt = benchlib.spread(ours)
    p_med, p_txt = benchlib.spread(peer)
    print(f"awaited calls with no bus traffic; {rounds} interleaved rounds of {seconds:g} s a side")
    print(benchlib.describe_module())
    print(benchlib.load())
    print(f"{'calls/s, median (lowest-highest)':36}")
    print(f"  {'wv_zelto_sdk awaited (soft gate)':34}{o_txt:>30}{1e6 / o_med:>10.1f} us/call")
    print(f"  {'loop.run_in_executor(trivial)':34}{p_txt:>30}{1e6 / p_med:>10.1f} us/call")
    print(f"ratio module / run_in_executor: {o_med / p_med:.2f} (target >= 3)")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=0.5)
    ap.add_argument("--rounds", type=int, default=9)
    a = ap.parse_args()
    asyncio.run(main(a.seconds, a.rounds))
