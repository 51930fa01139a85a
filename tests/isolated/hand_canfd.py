"""Bodies for test_hand_canfd.py: the CAN FD link through the application's transmit and receive
callables, configured once per process."""
import asyncio

import wv_zelto_sdk as wv
from isolated.common import error_of
from sim.sim_hand import CanFdHand, SimHand

z = wv.zelto
hand = None  # the simulated CAN FD hand, made by start()


def start():
    global hand
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    hand = CanFdHand("V2Basic")


async def client():
    return await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)


def identity_queries_over_canfd():
    start()
    def tx(slave_id, can_id, data):
        wv.set_canfd_tx_callback(tx)  # a callable may call its own setter: no slot lock is held
        hand.transmit(slave_id, can_id, data)
    wv.set_canfd_tx_callback(tx)
    wv.set_canfd_rx_callback(func=hand.receive)
    async def main():
        c = await client()
        info = await c.get_device_info(1)
        assert (info.sku_type, info.serial_number, info.firmware_version) == (z.SkuType.MediumRight, "ZH2B-SIM-0001", "V2.1.0")
        assert await c.get_canfd_baudrate(1) == z.BaudrateCAN.Baud5Mbps
        assert await z.modbus_close(c) == ()
        # Every frame carries its length and the slave id in the identifier, master 1.
        for slave, can_id, frame in hand.sent:
            assert can_id == (1 << 16) | 0x100 | 8 and frame[:2] == bytes([1, frame[1]])
    asyncio.run(main())


def worked_frame_and_crc_order():
    start()
    replies = []
    hand.override = lambda slave, can_id, payload: replies.pop(0)
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    async def main():
        c = await client()
        # Register 1001 holds 10: the frame goes out as in the worked example and the value comes
        # back (10 is no Baudrate member, so the query ends in the enumeration failure).
        replies.append((65800, bytes([0x01, 0x03, 0x02, 0x00, 0x0A, 0x43, 0x38])))
        try:
            await c.get_serialport_baudrate(1)
            raise AssertionError("no failure")
        except wv.TaskFailedError as e:
            assert str(e) == "task failed: Invalid value for enum Baudrate"
        assert hand.sent[-1] == (1, 65800, bytes([0x01, 0x03, 0x03, 0xE9, 0x00, 0x01, 0x55, 0xBA]))
        replies.append((65800, bytes([0x01, 0x03, 0x02, 0x00, 0x0A, 0x38, 0x43])))
        assert await error_of(c.get_serialport_baudrate(1)) == (
            "Error getting serialport baudrate: Failed, crc check failed, expected: 14403, calculated: 17208")
    asyncio.run(main())


def link_error_texts():
    start()
    async def main():
        c = await client()
        assert await error_of(c.get_device_sn(1)) == "Error getting device sn: CAN FD write callback not set"
        wv.set_canfd_tx_callback(hand.transmit)
        assert await error_of(c.get_device_sn(1)) == "Error getting device sn: CAN FD read callback not set"
        wv.set_canfd_rx_callback(None)  # stored, not emptied: calling None fails
        assert await error_of(c.get_device_sn(1)) == (
            "Error getting device sn: TypeError: 'NoneType' object is not callable")
        def raising(slave_id):
            raise TimeoutError("bus quiet")
        wv.set_canfd_rx_callback(raising)
        assert await error_of(c.get_device_sn(1)) == "Error getting device sn: TimeoutError: bus quiet"
        bad = [
            ((1, 2, 3), "expected tuple of length 2, but got tuple of length 3"),
            ([65800, b""], "'list' object cannot be converted to 'PyTuple'"),
            ((65800, "abc"), "Can't extract `str` to `Vec`"),
            ((65800, [1, 256]), "out of range integral type conversion attempted"),
            ((0, b"\x01"), "No response from slave"),
            ((0x10208, b"\x01\x04"), "Invalid master ID"),
            ((0x20108, b"\x01\x04"), "Invalid slave ID"),
            ((65800, bytes([1, 4, 2, 0])), "Invalid data length, expected at least 5 bytes, got 4"),
            ((65800, bytes([1, 0x84, 2, 0, 0])), "Invalid function code"),
            ((65800, bytes([1, 4, 3, 0, 0, 0, 0, 0])), "Invalid byte count, expected even number, got 3"),
        ]
        for reply, text in bad:
            wv.set_canfd_rx_callback(lambda slave_id, r=reply: r)
            assert await error_of(c.get_device_sn(1)) == "Error getting device sn: " + text, text
        wv.set_canfd_rx_callback(hand.receive)
        assert await c.get_device_sn(1) == "ZH2B-SIM-0001"
    asyncio.run(main())


def serial_client_cannot_serve_the_canfd_link():
    start()
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    with SimHand("V2Basic") as serial_hand:
        async def main():
            c = await z.modbus_open(serial_hand.path, z.Baudrate.Baud115200)
            text = await error_of(c.get_device_sn(1))
            assert text.startswith("Error getting device sn: no CAN FD driver"), text
            assert hand.sent == [] and serial_hand.recorded() == []
        asyncio.run(main())


def links_opened_before_init_config_follow_it():
    """The configuration may come after the open: each operation asks it, so a CAN FD client opened
    first works, and a serial client opened first cannot serve the CAN FD configuration."""
    global hand
    hand = CanFdHand("V2Basic")
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    with SimHand("V2Basic") as serial_hand:
        async def main():
            c = await client()
            s = await z.modbus_open(serial_hand.path, z.Baudrate.Baud115200)
            z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
            assert await c.get_device_sn(1) == "ZH2B-SIM-0001"
            text = await error_of(s.get_device_sn(1))
            assert text.startswith("Error getting device sn: no CAN FD driver"), text
            assert serial_hand.recorded() == []
        asyncio.run(main())
