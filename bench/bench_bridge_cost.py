#!/usr/bin/env python3
"""The coroutine bridge's own cost: awaited calls per second of a soft-gated method that touches
no bus (get_led_enabled with V1 firmware configured: the operation locks the client's context,
warns and returns False), beside loop.run_in_executor of a trivial function, which is what an
application would otherwise wrap around a blocking driver. One run, printed side by side with
their ratio. Target: this module's awaited call at least as fast as run_in_executor.

    python bench/bench_bridge_cost.py [--seconds 3]
"""
import argparse
import asyncio
import logging
import time

# The soft gate logs a warning per call: let the bridge drop it without taking the interpreter
# lock, so that what is timed is the bridge.
logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)


def trivial():
    return False


async def measure(call, seconds):
    for _ in range(200):  # warm-up: runtime threads, executor threads
        await call()
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        for _ in range(100):
            await call()
        n += 100
    return n / (time.perf_counter() - start)


async def main(seconds):
    import wv_zelto_sdk as wv

    z = wv.zelto
    z.init_config(z.ZeltoFirmwareType.V1Basic, z.ZeltoProtocolType.Modbus)
    # A CAN FD client opens nothing; the soft gate returns before any register operation.
    client = z.PyModbusClient("", 5000, 1, True)
    assert await client.get_led_enabled(1) is False
    loop = asyncio.get_running_loop()

    module_rate = await measure(lambda: client.get_led_enabled(1), seconds)
    executor_rate = await measure(lambda: loop.run_in_executor(None, trivial), seconds)

    print(f"{'':34}{'calls/s':>12}{'us/call':>10}")
    for name, rate in (("wv_zelto_sdk awaited (soft gate)", module_rate),
                       ("loop.run_in_executor(trivial)", executor_rate)):
        print(f"{name:34}{rate:12.0f}{1e6 / rate:10.1f}")
    print(f"ratio module / run_in_executor: {module_rate / executor_rate:.2f} (target >= 1)")


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=3.0)
    asyncio.run(main(ap.parse_args().seconds))
