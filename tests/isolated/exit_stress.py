"""Bodies for test_exit_stress.py: the interpreter exits after `delay` seconds with one kind of
activity in flight (an application callable still computing in Python among them), with the application's `status`. Each prints "main done" once its event loop
has closed, and "late call: [...]" from an atexit handler that runs after the module's own hook
(registered before the module is imported) and tries one more call."""
import atexit
import asyncio
import os
import sys
import tempfile
import threading
import time

LATE = []  # a call to try from the late handler
late_errors = []


def _late_call():
    async def call():
        try:
            LATE[0]()
        except RuntimeError as e:
            late_errors.append(str(e))

    if LATE:
        asyncio.run(call())
        print("late call:", late_errors, flush=True)


atexit.register(_late_call)

import wv_zelto_sdk as wv  # noqa: E402  (after the late handler: it must run after the module's hook)
from sim.sim_hand import Fault, SimHand  # noqa: E402

z = wv.zelto


def _leave(main, status):
    asyncio.run(main())
    print("main done", flush=True)
    sys.exit(status)


def serial(delay, status):
    hand = SimHand("V1Touch").start()
    hand.faults.rule(lambda r: True, Fault("late", delay=0.02))

    async def main():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        LATE.append(lambda: c.get_device_info(1))
        for i in range(30):
            (c.get_device_info if i % 2 else c.get_motor_status)(1)  # never awaited
        await asyncio.sleep(delay)

    _leave(main, status)


def touch(delay, status):
    from sim.sim_action_touch import ActionTouchBank, touch_block
    bank = ActionTouchBank("V1Touch")
    bank.set_touch_source(1, lambda n: touch_block([10] * 13))
    hand = SimHand("V1Touch", bank=bank).start()
    wv.set_touch_sensor_callback(lambda slave, results: time.sleep(0.002))

    async def main():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        LATE.append(lambda: c.get_device_info(1))
        await c.start_touch_sensor_stream(1, 0, 1)
        await asyncio.sleep(delay)

    _leave(main, status)


def busy_callable(delay, status):
    """The touch-sensor callback computes in Python for longer than the exit gate waits."""
    from isolated.exits import busy_touch_stream
    hand, computing = busy_touch_stream(3.0)

    async def main():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        LATE.append(lambda: c.get_device_info(1))
        await c.start_touch_sensor_stream(1, 0, 1)
        while not computing.is_set():
            await asyncio.sleep(0.005)
        await asyncio.sleep(delay)

    _leave(main, status)


def kit(delay, status):
    from wv_zelto_sdk import qab
    from sim.sim_kit_device import SimKit
    device = SimKit().start()
    wv.set_msg_resp_callback(lambda d, t: None)

    async def main():
        dev = qab.PyQabDevice(device.path, 115200)
        await dev.start_data_stream(wv.MessageParser(device.path, wv.MsgType.Qab))
        LATE.append(dev.get_device_info)
        threading.Thread(target=device.stream, daemon=True).start()
        for _ in range(5):
            dev.get_device_info()  # left in flight
        await asyncio.sleep(delay)

    _leave(main, status)


def update(delay, status):
    from sim.sim_bootloader import SimBootloader, ota_image_file, pattern
    boot = SimBootloader("ota", slave_id=1).start()
    path = os.path.join(tempfile.mkdtemp(), "fw.bin")
    with open(path, "wb") as f:
        f.write(ota_image_file(pattern(20000, 1), 0x0102))

    async def main():
        c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
        LATE.append(lambda: c.get_device_info(1))
        await c.start_dfu(1, path, 0, lambda s, v: time.sleep(0.001), lambda s, p: None)
        await asyncio.sleep(delay)

    _leave(main, status)


def threads(delay, status):
    hands = [SimHand("V1Touch").start() for _ in range(2)]
    for h in hands:
        h.faults.rule(lambda r: r.function == 3, Fault("late", delay=0.01))

    def loop_forever(path):
        async def run():
            c = await z.modbus_open(path, z.Baudrate.Baud115200)
            LATE.append(lambda: c.get_device_info(1))
            while True:
                try:
                    await asyncio.wait_for(c.get_device_info(1), 0.015)
                except (asyncio.TimeoutError, RuntimeError):
                    pass

        asyncio.run(run())

    for h in hands:
        threading.Thread(target=loop_forever, args=(h.path,), daemon=True).start()

    async def main():
        while not LATE:
            await asyncio.sleep(0.005)
        await asyncio.sleep(delay)

    _leave(main, status)


def slow_atexit(delay, status):
    hand = SimHand("V1Touch").start()
    hand.faults.rule(lambda r: True, Fault("late", delay=0.01))

    def busy(path):
        async def run():
            c = await z.modbus_open(path, z.Baudrate.Baud115200)
            LATE.append(lambda: c.get_device_info(1))
            while True:
                c.get_device_sn(1)
                await asyncio.sleep(0.002)

        try:
            asyncio.run(run())
        except RuntimeError:
            pass  # the runtime stopped under it

    threading.Thread(target=busy, args=(hand.path,), daemon=True).start()
    # Runs before the module's hook: the runtime goes on working meanwhile.
    atexit.register(time.sleep, 1.5)

    async def main():
        while not LATE:
            await asyncio.sleep(0.005)
        await asyncio.sleep(delay)

    _leave(main, status)


KINDS = [serial, touch, busy_callable, kit, update, threads, slow_atexit]
