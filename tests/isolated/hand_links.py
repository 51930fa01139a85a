"""Bodies for test_hand_links.py: links shared by the clients of one process."""
import asyncio

import wv_zelto_sdk as wv
from isolated.common import Records, error_of
from sim.sim_hand import CanFdHand

z = wv.zelto


async def two_canfd_clients():
    """A simulated CAN FD hand behind the callables, and two clients: one opened, one constructed."""
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    hand = CanFdHand("V2Basic")
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    return hand, await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1), z.PyModbusClient("", 5000, 1, True)


async def two_canfd_clients_share_the_one_link():
    hand, a, b = await two_canfd_clients()
    # 200 calls at once over both clients: none fails, each gets its own kind of answer.
    calls = [(a, b)[i % 2].get_device_sn(1) for i in range(100)]
    calls += [(a, b)[i % 2].get_sku_type(1) for i in range(100)]
    out = await asyncio.gather(*calls, return_exceptions=True)
    errors = [o for o in out if isinstance(o, BaseException)]
    assert not errors, errors[:3]
    assert set(out[:100]) == {"ZH2B-SIM-0001"}
    assert all(o == z.SkuType.MediumRight for o in out[100:])


async def closing_a_canfd_client_closes_the_link_for_all():
    records = Records()
    hand, a, b = await two_canfd_clients()
    assert await b.get_device_sn(1) == "ZH2B-SIM-0001"
    assert await z.modbus_close(a) == ()
    assert await z.modbus_close(b) == ()  # closing again is no fault
    sent = len(hand.sent)
    records.clear()
    closed = "port CAN FD is closed; open it again with canfd_open"
    for c in (a, b):
        assert await error_of(c.get_device_sn(1)) == "Error getting device sn: " + closed
        assert await error_of(c.set_finger_positions(1, [0] * 6)) == "Error setting finger positions: " + closed
    # Nothing reached the callables, and no attempt was retried.
    assert len(hand.sent) == sent
    assert [m for m in records.messages(level=30) if "retry" in m] == []
    # A new open gets a working link; the closed clients stay closed.
    c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
    assert await c.get_sku_type(1) == z.SkuType.MediumRight
    assert await error_of(a.get_sku_type(1)) == "Error getting sku type: " + closed
