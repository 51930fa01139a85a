"""Bodies for test_dfu_v1_canfd.py: a V1 (message-protocol) firmware update asked of a CAN FD
client. It goes as far as it can without the bus (the file checks, the Info lines, Starting),
then is refused, ends Aborted and leaves the client as it was."""
import asyncio
import logging

import wv_zelto_sdk as wv
from isolated.common import Records
from isolated.dfu import CLIENT, OTA, Reports, firmware
from sim.sim_hand import CanFdHand

z = wv.zelto

REFUSAL = "the V1 firmware update runs over a serial port; open the hand with modbus_open"
SN_V1 = "ZH1T-SIM-0001"  # the simulated V1Touch hand's serial number
IMAGE = 1500  # the file: the image and its 20-byte trailer


def canfd_hand(firmware_type):
    """Configures `firmware_type` on CAN FD and registers a simulated V1Touch hand's callables.
    Returns (hand, transmits): the list of frames handed to the transmit callable."""
    z.init_config(getattr(z.ZeltoFirmwareType, firmware_type), z.ZeltoProtocolType.CanFd)
    hand = CanFdHand("V1Touch")
    transmits = []

    def transmit(slave_id, can_id, data):
        transmits.append((slave_id, can_id, bytes(data)))
        hand.transmit(slave_id, can_id, data)

    wv.set_canfd_tx_callback(transmit)
    wv.set_canfd_rx_callback(hand.receive)
    return hand, transmits


async def failure(awaitable):
    """(class name, text) of the failure an awaited call ends in."""
    try:
        await awaitable
    except Exception as e:  # noqa: BLE001 - the class is what is compared
        return type(e).__name__, str(e)
    raise AssertionError("no error")


def lines(records, name):
    return [(logging.getLevelName(lv), m) for n, lv, m in records if n == name and lv >= logging.INFO]


def v1_update_refused_in_order(case):
    """`case`: "empty" (no path), "missing" (no such file) or "file" (a good V1 firmware file)."""
    records = Records()
    hand, transmits = canfd_hand("V1Touch")
    path = {"empty": "", "missing": "/nonexistent/fw.bin"}[case] if case != "file" else firmware(IMAGE, ota=True)[0]
    reason, states, ota_lines = {
        "empty": ("file path is empty", [], []),
        "missing": ("file not exists", [], []),
        "file": (REFUSAL, [1, 5], [("INFO", f"load_dfu_file, file_size: {IMAGE + 20}"),
                                   ("INFO", "start_dfu for slave[1]")]),
    }[case]

    async def main():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        for attempt in range(2):  # the refusal leaves the slave free for the next start
            records.clear()
            reports = Reports()
            kind, text = await failure(c.start_dfu(1, path, 0, reports.on_state, reports.on_progress))
            assert (kind, text) == ("RuntimeError", "Error starting DFU: " + reason), (attempt, kind, text)
            if states:
                await reports.ended(1, limit=5)
            await asyncio.sleep(0.1)  # nothing more is reported
            assert [s for _, s in reports.states] == states, (attempt, reports.states)
            assert reports.progress == []
            assert lines(records, OTA) == ota_lines, (attempt, lines(records, OTA))
            assert lines(records, CLIENT) == [("INFO", text)], lines(records, CLIENT)
            assert transmits == [] and hand.sent == []  # register 900 was not written
        # The client answers; its link was not touched.
        assert await c.get_device_sn(1) == SN_V1
        assert len(transmits) == 1

    asyncio.run(main())


def protobuf_firmware_keeps_its_gate():
    """RS485Protobuf on CAN FD: the firmware-type gate, a task failure, after Starting."""
    records = Records()
    _, transmits = canfd_hand("RS485Protobuf")
    path, _ = firmware(IMAGE, ota=True)

    async def main():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        reports = Reports()
        got = await failure(c.start_dfu(1, path, 0, reports.on_state, reports.on_progress))
        assert got == ("TaskFailedError", "task failed: assertion failed: Self::is_modbus()"), got
        assert await reports.ended(1, limit=5) == [1, 5], reports.states
        assert ("INFO", "start_dfu for slave[1]") in lines(records, OTA)
        assert lines(records, CLIENT) == []  # a task failure is no "Error starting DFU"
        assert transmits == []

    asyncio.run(main())

