"""Bodies for test_examples.py: the CAN FD example's link over python-can's virtual bus, against
the simulated hand on the same bus."""
import asyncio
import os
import sys
import time

import can
from isolated.common import wait_for
from sim.sim_canfd_bus import BusHand

import wv_zelto_sdk as wv

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "examples"))
import canfd_python_can as example  # noqa: E402

z = wv.zelto


def on_virtual_bus(slave_ids, timeout=0.2):
    """The simulated hand and the example's link, each with its own end of one virtual bus."""
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    hand = BusHand(can.Bus(interface="virtual", channel="isolated"), slave_ids=slave_ids).start()
    link = example.CanFdLink(can.Bus(interface="virtual", channel="isolated"), timeout).install()
    return hand, link


async def replies_filtered_by_slave():
    hand, link = on_virtual_bus((1, 2))
    # Before every reply the bus carries a reply of a third hand and a standard-id frame.
    hand.strays = [
        can.Message(arbitration_id=(3 << 16) | 0x100 | 7, is_extended_id=True, is_fd=True,
                    data=bytes([3, 3, 2, 0, 9, 0, 0])),
        can.Message(arbitration_id=0x101, is_extended_id=False, data=bytes([1, 3, 2, 0, 9])),
    ]
    hand.hand.bank.set_input(2, 3010, [0x4142] * 10)  # slave 2's serial number: "ABAB..."
    one = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
    two = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 2)

    async def serial_numbers(client, slave_id):
        return [await client.get_device_sn(slave_id) for _ in range(5)]

    got = await asyncio.gather(serial_numbers(one, 1), serial_numbers(two, 2))
    assert got == [["ZH2B-SIM-0001"] * 5, ["AB" * 10] * 5], got
    # Every request went out with an extended identifier naming its slave.
    assert {(slave, can_id >> 16) for slave, can_id, _ in hand.hand.sent} == {(1, 1), (2, 2)}
    link.close()
    hand.stop()


async def late_reply_drained():
    hand, link = on_virtual_bus((1,), timeout=0.2)
    client = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
    hand.delay_next(0.6)
    try:
        await client.get_device_sn(1)
        raise AssertionError("a reply later than the receive timeout was taken")
    except RuntimeError as e:
        assert str(e) == "Error getting device sn: No response from slave", str(e)
    # The late reply is waiting in slave 1's queue when the next request goes out.
    assert hand.late_sent.wait(5)
    await wait_for(lambda: link._queue(1).qsize() == 1, limit=5)
    assert await client.get_canfd_baudrate(1) == z.BaudrateCAN.Baud5Mbps
    assert await client.get_device_sn(1) == "ZH2B-SIM-0001"
    link.close()
    hand.stop()


async def link_closes_at_once():
    hand, link = on_virtual_bus((1,))
    client = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
    assert await client.get_device_sn(1) == "ZH2B-SIM-0001"
    await asyncio.sleep(0.3)  # the link's reader is well into its wait for the next frame
    started = time.monotonic()
    link.close()
    took = time.monotonic() - started
    # The reader looks up every 50 ms; python-can's own default would keep close() up to 1 s. The
    # bound lies between, with room for a loaded machine's late wake-up.
    assert took < 0.5, f"CanFdLink.close() took {took:.3f} s"
    assert not link.notifier._readers[0].is_alive()
    hand.stop()
