"""Bodies for test_bridge_delivery.py: delivery that needs a process of its own (a firmware
generation configured once, or a loop closed before a call's end comes)."""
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


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors (as some loops on other platforms): the module serves
    it without seeing it close."""

    def add_reader(self, *args):
        raise NotImplementedError


def call_left_unawaited_at_loop_end(kind, late, count=1):
    """The README's program with its last call, a write, left without await: main() returns with
    the request sent and its reply to come (`late` s later when given, within the answer window)
    as the loop closes; `count` such calls, the later ones waiting for the bus. Prints how many
    writes the hand received, and whether the loop had closed before the hand replied."""
    z.init_config(z.ZeltoFirmwareType.V2Basic)
    hand = SimHand("V2Basic").start()
    if late:
        hand.faults.rule(lambda r: r.function == 16, Fault("late", delay=late), times=1)

    async def main():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        for _ in range(count):
            c.set_finger_positions(1, [20, 40, 80, 80, 80, 80])

    if kind == "asyncio":
        asyncio.run(main())
    elif kind == "uvloop":
        import uvloop

        asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
        asyncio.run(main())
    else:
        loop = NoReaderLoop()
        loop.run_until_complete(main())
        loop.close()
    closed_at = time.monotonic()
    # Another attempt, were there one, would follow within the answer window and the quiet after
    # it; a reply at `late` would be taken by then too.
    time.sleep(late + 0.4)
    writes = [r for r in hand.recorded() if r.function == 16]
    print(f"writes: {len(writes)}", flush=True)
    replied = writes[0].replied_at if writes else None
    print(f"closed before the reply: {replied is None or replied > closed_at}", flush=True)
    hand.stop()
