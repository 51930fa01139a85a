"""Bodies for test_bridge_delivery.py: delivery that needs a process of its own (a firmware
generation configured once, or a loop closed before its result comes)."""
import asyncio
import time

import wv_zelto_sdk as wv
from sim.sim_hand import Fault, SimHand

z = wv.zelto


async def call_without_bus_resolves_at_once():
    z.init_config(z.ZeltoFirmwareType.V1Basic, z.ZeltoProtocolType.Modbus)
    client = z.PyModbusClient("", 5000, 1, True)  # soft-gated: no register operation
    f = client.get_led_enabled(1)
    assert f.done() and f.result() is False
    assert await client.get_led_enabled(1) is False


def result_after_loop_closed():
    hand = SimHand("V1Touch").start()
    hand.faults.rule(lambda r: r.address == 901, Fault("late", delay=0.3), times=1)

    async def main():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        c.get_sku_type(1)  # never awaited: its reply comes after the loop has closed
        await asyncio.sleep(0.05)

    asyncio.run(main())
    time.sleep(1.0)
    print("main done", flush=True)
