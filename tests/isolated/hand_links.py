"""Bodies for test_hand_links.py: links shared by the clients of one process."""
import asyncio

import wv_zelto_sdk as wv
from sim.sim_hand import CanFdHand

z = wv.zelto


async def two_canfd_clients_share_the_one_link():
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    hand = CanFdHand("V2Basic")
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    a = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
    b = z.PyModbusClient("", 5000, 1, True)
    # 200 calls at once over both clients: none fails, each gets its own kind of answer.
    calls = [(a, b)[i % 2].get_device_sn(1) for i in range(100)]
    calls += [(a, b)[i % 2].get_sku_type(1) for i in range(100)]
    out = await asyncio.gather(*calls, return_exceptions=True)
    errors = [o for o in out if isinstance(o, BaseException)]
    assert not errors, errors[:3]
    assert set(out[:100]) == {"ZH2B-SIM-0001"}
    assert all(o == z.SkuType.MediumRight for o in out[100:])
