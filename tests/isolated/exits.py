"""Bodies for test_hand_exit.py and test_exit_gate.py: the interpreter exits while the module's
threads still have work in flight. Each prints "main done" once its event loop has closed."""
import asyncio
import time

import wv_zelto_sdk as wv
from isolated.common import Records, wait_for
from sim.sim_hand import CanFdHand, Fault, SimHand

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
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    hand = CanFdHand("V2Basic")

    def slow_tx(*a):
        time.sleep(0.05)
        hand.transmit(*a)

    wv.set_canfd_tx_callback(slow_tx)
    wv.set_canfd_rx_callback(hand.receive)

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
