"""Bodies for test_dfu_calls.py: the order of the update reports with a slow callable, and the
errors that fail start_dfu at once."""
import asyncio
import os
import time

import wv_zelto_sdk as wv
from isolated.common import error_of
from isolated.dfu import firmware, folder
from sim.sim_bootloader import CanFdBootloader, SimBootloader

z = wv.zelto


def report_order_over_many_updates_with_a_slow_callable():
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    hand = CanFdBootloader()
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    path, image = firmware(900)

    async def main():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        for round in range(30):
            seen = []

            def on_state(slave, s):
                time.sleep(0.002)
                seen.append(("s", s))

            def on_progress(slave, p):
                seen.append(("p", p))

            refused = round % 5 == 4
            hand.boot.guard = 1 if refused else 0x5AA55A
            try:
                await c.start_dfu(1, path, 0, on_state, on_progress)
            except RuntimeError:
                assert refused
            end = time.monotonic() + 10
            while not seen or seen[-1] not in (("s", 4), ("s", 5)):
                assert time.monotonic() < end, seen
                await asyncio.sleep(0.002)
            await asyncio.sleep(0.02)
            states = [v for k, v in seen if k == "s"]
            prog = [v for k, v in seen if k == "p"]
            assert states == ([1, 5] if refused else [1, 2, 3, 4]), (round, seen)
            assert seen[-1][0] == "s", seen
            assert prog == sorted(prog) and (refused or prog[-1] == 1.0), prog
            if not refused:
                assert seen.index(("s", 3)) < seen.index(("p", prog[0])), seen

    asyncio.run(main())


def errors_at_the_call(firmware_type):
    ota = firmware_type != "V2Basic"
    z.init_config(getattr(z.ZeltoFirmwareType, firmware_type))
    boot = SimBootloader("ota" if ota else "cmd").start()
    tmp = folder()
    fifo = os.path.join(tmp, "fifo")
    os.mkfifo(fifo)
    path, image = firmware(700, ota=ota)

    async def main():
        c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
        for p, secs, text in [(fifo, 0, "firmware file is not a regular file: " + fifo),
                              (tmp, 0, "firmware file is not a regular file: " + tmp),
                              (path, 3601, "wait_secs must be at most 3600, got 3601")]:
            t0 = time.monotonic()
            assert await error_of(c.start_dfu(1, p, secs, None, None)) == "Error starting DFU: " + text
            assert time.monotonic() - t0 < 1.0
        assert boot.modbus_writes == [] and boot.update_bytes == 0
        await c.get_led_info(1)
        states = []
        assert await c.start_dfu(1, path, 0, lambda s, v: states.append(v), None) == ()
        end = time.monotonic() + 15
        while 4 not in states and 5 not in states:
            assert time.monotonic() < end, states
            await asyncio.sleep(0.01)
        assert states == [1, 2, 3, 4]
        assert bytes((boot.ota if ota else boot.cmd).image) == image

    asyncio.run(main())
    boot.stop()
