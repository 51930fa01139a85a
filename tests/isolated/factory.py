"""Bodies for test_ops_factory.py."""
import asyncio

import wv_zelto_sdk as wv
from isolated.common import Records
from sim.sim_hand import CanFdHand

z = wv.zelto


def canfd_key_frames_are_not_logged(key):
    records = Records()
    z.init_config(z.ZeltoFirmwareType.V1Basic, z.ZeltoProtocolType.CanFd)
    hand = CanFdHand("V1Basic")
    hand.override = lambda *a: None  # the hand never answers
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    texts = []

    async def main():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        try:
            await c.factory_set_key(1, key)
        except RuntimeError as e:
            texts.append(str(e))

    asyncio.run(main())
    assert hand.sent, "the key write reached the link"
    frame = hand.sent[0][2]
    key_bytes = key.encode()
    assert key_bytes in frame
    texts += records.messages()
    for m in texts:
        assert key not in m, m
        assert str(list(key_bytes[:4]))[1:-1] not in m, m
        assert str((key_bytes[0] << 8) | key_bytes[1]) not in m, m
    print(len(texts), "records checked")
