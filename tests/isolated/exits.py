"""Bodies for test_hand_exit.py and test_exit_gate.py: the interpreter exits while the module's
threads still have work in flight. Each prints "main done" once its event loop has closed."""
import asyncio
import time

import wv_zelto_sdk as wv
from isolated.common import Records, slow_canfd_hand, wait_for
from sim.sim_hand import Fault, SimHand

z = wv.zelto


def serial_operations_in_flight():
    hand = SimHand("V1Touch").start()
    hand.faults.rule(lambda r: True, Fault("late", delay=0.03))

    async def main():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        for _ in range(20):
            c.get_device_info(1)  # never awaited
        await asyncio.sleep(0.05)

    asyncio.run(main())  # the loop closes with results still to come
    print("main done", flush=True)


def canfd_callables_running():
    slow_canfd_hand(0.05)

    async def main():
        clients = [await z.canfd_open(z.BaudrateCAN.Baud1Mbps, 1) for _ in range(4)]
        for c in clients:
            for _ in range(5):
                c.get_device_sn(1)
        await asyncio.sleep(0.06)

    asyncio.run(main())
    print("main done", flush=True)


def runtime_threads_logging():
    records = Records()
    hands = [SimHand("V1Touch").start() for _ in range(3)]
    for h in hands:
        h.faults.rule(lambda r: True, Fault("silence"))  # every attempt times out and logs a retry

    async def main():
        clients = [await z.modbus_open(h.path, z.Baudrate.Baud115200) for h in hands]
        for c in clients:
            for _ in range(10):
                c.get_device_info(1)  # never awaited: still retrying and logging at exit
        # Leave once the retries are being logged (a loaded machine may take a while to get there).
        await wait_for(lambda: any("retry" in m for m in records.messages()), limit=20)

    asyncio.run(main())
    print("main done", flush=True)



def busy_callable(seconds):
    """A callable that computes in Python for `seconds` each time it runs: bytecode, not a sleep,
    so its thread keeps wanting the interpreter lock. Returns it and an event set once it runs."""
    import threading
    computing = threading.Event()

    def busy(*args):
        computing.set()
        until = time.monotonic() + seconds
        n = 0
        while time.monotonic() < until:
            n = (n * 31 + 7) % 1000003

    return busy, computing


def busy_touch_stream(seconds):
    """A simulated touch hand whose touch-sensor callback is a busy callable. Returns the hand and
    the event set once the callback computes."""
    from sim.sim_action_touch import ActionTouchBank, touch_block

    bank = ActionTouchBank("V1Touch")
    bank.set_touch_source(1, lambda n: touch_block([10] * 13))
    hand = SimHand("V1Touch", bank=bank).start()
    busy, computing = busy_callable(seconds)
    wv.set_touch_sensor_callback(busy)
    return hand, computing


def callable_computing_at_exit(kind, status, seconds):
    """An application callable (the touch-sensor callback, or the kit-message callback, which runs
    on the thread that reads the kit's port) computes in Python for `seconds` (longer than the
    exit gate waits) when the main thread calls sys.exit(status)."""
    import sys

    if kind == "touch":
        hand, computing = busy_touch_stream(seconds)

        async def main():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            await c.start_touch_sensor_stream(1, 0, 1)
            while not computing.is_set():
                await asyncio.sleep(0.005)
    else:
        from sim.sim_kit_device import SimKit
        device = SimKit().start()
        busy, computing = busy_callable(seconds)
        wv.set_msg_resp_callback(busy)

        async def main():
            dev = wv.qab.PyQabDevice(device.path, 115200)
            await dev.start_data_stream(wv.MessageParser(device.path, wv.MsgType.Qab))
            while not computing.is_set():
                await dev.get_device_info()
                await asyncio.sleep(0.05)

    asyncio.run(main())
    print("main done", flush=True)
    sys.exit(status)
