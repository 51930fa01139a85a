"""Bodies for test_configured_road.py: a client whose link is not the configured protocol's, the
first hand call without init_config, the V1 update on a CAN FD client, and CAN FD callables that
do not return in time. Each configures its own process."""
import asyncio
import logging
import os
import tempfile
import threading
import time

import wv_zelto_sdk as wv
from isolated.common import Records, error_of, wait_for
from sim.sim_bootloader import ota_image_file
from sim.sim_hand import CanFdHand, SimHand

z = wv.zelto

NO_CANFD = "no CAN FD driver: this client was opened on a serial port, but the configured protocol is CanFd"
NO_RTU = "no Modbus RTU client: this client was opened for CAN FD, but the configured protocol is Modbus"
API = "wv_zelto_sdk.zelto.api"
CLIENT = "wv_zelto_sdk.python.zelto.modbus_client"
SN_V1 = "ZH1T-SIM-0001"  # the simulated V1Touch hand's serial number

# The corner where the client's link and the configured protocol disagree. Each row: the call, then
# how it ends (the exception's class name and text, or "value" and the value) and the records of
# the operation's own loggers (level, logger, text); {link} stands for the refusal of the link.
# Checks of the arguments and the operation's own lines come first, as on a link that serves the
# configured protocol; the refusal comes where a register would be sent, inside the exchange.
MISMATCH_CASES = [
    ("single-register read keeps its prefix", lambda c: c.get_sku_type(1),
     ("RuntimeError", "Error getting sku type: Failed, {link}"),
     [("INFO", CLIENT, "Error getting sku type: Failed, {link}")]),
    ("text read", lambda c: c.get_device_sn(1),
     ("RuntimeError", "Error getting device sn: {link}"),
     [("INFO", CLIENT, "Error getting device sn: {link}")]),
    ("list length refused first", lambda c: c.set_finger_positions(1, [1] * 7),
     ("TaskFailedError", "task failed: invalid positions length"),
     [("DEBUG", API, "set_finger_positions: [1, 1, 1, 1, 1, 1, 1]")]),
    ("key length refused first", lambda c: c.factory_set_key(1, "k" * 21),
     ("TaskFailedError", "task failed: invalid key length"), []),
    ("slave id refused first", lambda c: c.set_slave_id(1, 0),
     ("RuntimeError", "Error setting serialport device id: invalid slave id: 0"),
     [("INFO", CLIENT, "Error setting serialport device id: invalid slave id: 0")]),
    ("slave id write: its warning, then the refusal", lambda c: c.set_slave_id(1, 2),
     ("RuntimeError", "Error setting serialport device id: {link}"),
     [("WARNING", API, "set_slave_id: 2"), ("INFO", CLIENT, "Error setting serialport device id: {link}")]),
    ("reboot: its warning, then the refusal", lambda c: c.reboot(1),
     ("RuntimeError", "Error rebooting: {link}"),
     [("WARNING", API, "send reboot command"), ("INFO", CLIENT, "Error rebooting: {link}")]),
    ("action rows of the wrong length", lambda c: c.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, [[0] * 3]),
     ("RuntimeError", "Error transferring action sequence: Each sequence must have exactly 20 elements"),
     [("ERROR", API, "Each sequence must have exactly 20 elements"),
      ("INFO", CLIENT, "Error transferring action sequence: Each sequence must have exactly 20 elements")]),
    ("too many action rows", lambda c: c.transfer_action_sequence(1, z.ActionSequenceId.CustomGesture1, [[0] * 20] * 256),
     ("RuntimeError", "Error transferring action sequence: An action sequence holds at most 255 rows, got 256"),
     [("ERROR", API, "An action sequence holds at most 255 rows, got 256"),
      ("INFO", CLIENT, "Error transferring action sequence: An action sequence holds at most 255 rows, got 256")]),
    ("touch sensor index refused first", lambda c: c.get_single_touch_sensor_status(1, 5),
     ("RuntimeError", "Error getting single touch sensor status: get_single_touch_sensor_status: invalid index"),
     [("INFO", CLIENT, "Error getting single touch sensor status: get_single_touch_sensor_status: invalid index")]),
    ("touch reset of no sensor sends nothing", lambda c: c.touch_sensor_reset(1, 0),
     ("value", ()), [("DEBUG", API, "send touch sensor reset command, bits: 0")]),
    ("touch calibration of no sensor sends nothing", lambda c: c.touch_sensor_calibrate(1, 0),
     ("value", ()), [("DEBUG", API, "send touch sensor calibrate command, bits: 0")]),
    ("touch reset of one sensor", lambda c: c.touch_sensor_reset(1, 1),
     ("RuntimeError", "Error resetting touch sensor: {link}"),
     [("DEBUG", API, "send touch sensor reset command, bits: 1"), ("INFO", CLIENT, "Error resetting touch sensor: {link}")]),
]

# Loggers whose records belong to the operations and the bus (the runtime's own Debug lines about
# tasks are not part of what an operation says).
OWN = (API, CLIENT, "wv_zelto_sdk.modbus.modbus_ctx", "wv_zelto_sdk.modbus.canfd_ctx", "wv_zelto_sdk.zelto.config")


async def outcome_of(make):
    try:
        value = await make()
    except Exception as e:  # noqa: BLE001 - the class is what is compared
        return (type(e).__name__, str(e))
    return ("value", value)


def own_records(records):
    return [(logging.getLevelName(level), name, text) for name, level, text in records if name in OWN]


def mismatched(side):
    """`side` "serial": a serial client under the CAN FD configuration; "canfd": a CAN FD client
    under the Modbus configuration. Returns the hands and the client's opener."""
    proto = z.ZeltoProtocolType.CanFd if side == "serial" else z.ZeltoProtocolType.Modbus
    z.init_config(z.ZeltoFirmwareType.V1Touch, proto)
    canfd_hand = CanFdHand("V1Touch")
    wv.set_canfd_tx_callback(canfd_hand.transmit)
    wv.set_canfd_rx_callback(canfd_hand.receive)
    return canfd_hand, (NO_CANFD if side == "serial" else NO_RTU)


async def open_client(side, serial_hand):
    if side == "serial":
        return await z.modbus_open(serial_hand.path, z.Baudrate.Baud115200)
    return await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)


def mismatch_corner(side):
    records = Records()
    canfd_hand, link = mismatched(side)
    with SimHand("V1Touch") as serial_hand:
        async def main():
            c = await open_client(side, serial_hand)
            failures = []
            for name, call, outcome, lines in MISMATCH_CASES:
                records.clear()
                got = await outcome_of(lambda: call(c))
                want = (outcome[0], outcome[1].format(link=link) if isinstance(outcome[1], str) else outcome[1])
                want_lines = [(lv, lg, t.format(link=link)) for lv, lg, t in lines]
                if got != want:
                    failures.append(f"{name}: {got!r} != {want!r}")
                if own_records(records) != want_lines:
                    failures.append(f"{name}: records {own_records(records)!r} != {want_lines!r}")
                if canfd_hand.sent or serial_hand.recorded():
                    failures.append(f"{name}: traffic {canfd_hand.sent!r} {serial_hand.recorded()!r}")
            assert not failures, "\n".join(failures)
        asyncio.run(main())


def touch_stream_under_mismatch(side):
    records = Records()
    canfd_hand, link = mismatched(side)
    delivered = []
    wv.set_touch_sensor_callback(lambda slave, items: delivered.append(items))
    with SimHand("V1Touch") as serial_hand:
        async def main():
            c = await open_client(side, serial_hand)
            records.clear()
            assert await c.start_touch_sensor_stream(1, 0, 1) == ()
            await asyncio.sleep(0.6)  # a failed poll waits 100 ms before the next
            assert await c.stop_touch_sensor_stream(1) == ()
            await asyncio.sleep(0.3)  # a poll under way ends
            errors = records.messages(API, logging.ERROR)
            assert len(errors) >= 2, records.items
            assert set(errors) == {"Error getting touch sensor data: " + link}, errors
            assert canfd_hand.sent == [] and serial_hand.recorded() == [] and delivered == []
            # Each failed poll said so once: the stream stopped, and no line came after.
            after = len(records.items)
            await asyncio.sleep(0.3)
            assert len(records.items) == after
        asyncio.run(main())


def v1_update_on_a_canfd_client():
    z.init_config(z.ZeltoFirmwareType.V1Touch, z.ZeltoProtocolType.CanFd)
    hand = CanFdHand("V1Touch")
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    states, progress = [], []
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "fw.bin")
        with open(path, "wb") as f:
            f.write(ota_image_file(bytes(range(256)) * 4))  # a V1 firmware file: image and trailer

        async def main():
            c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
            text = await error_of(c.start_dfu(1, path, 0, lambda s, v: states.append(v),
                                              lambda s, p: progress.append(p)))
            assert text == ("Error starting DFU: the V1 firmware update runs over a serial port; "
                            "open the hand with modbus_open"), text
            assert hand.sent == []  # register 900 was not written: the hand is not in update mode
            await wait_for(lambda: len(states) >= 2, 10)
            assert states == [1, 5] and progress == []  # Starting, then Aborted by the refusal
            assert await c.get_device_sn(1) == SN_V1
        asyncio.run(main())


def first_call_without_init_config(configure):
    records = Records()
    if configure:
        z.init_config(z.ZeltoFirmwareType.V1Touch)
    warn = "init_config was not called before the first hand call: using fw_type V1Touch, protocol Modbus"
    with SimHand("V1Touch") as hand:
        async def main():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            assert records.messages(level=logging.WARNING) == []  # opening is no hand call
            assert await c.get_device_sn(1) == SN_V1
            first = records.messages("wv_zelto_sdk.zelto.config", logging.WARNING)
            assert first == ([] if configure else [warn]), first
            assert await c.get_device_sn(1) == SN_V1
            assert await c.get_finger_positions(1) is not None
            assert records.messages(level=logging.WARNING) == first
        asyncio.run(main())


def callable_that_does_not_return(which):
    """The transmit or the receive callable of one exchange blocks for 3 s."""
    records = Records()
    z.init_config(z.ZeltoFirmwareType.V1Touch, z.ZeltoProtocolType.CanFd)
    hand = CanFdHand("V1Touch")
    block = threading.Event()
    returned = threading.Event()
    calls = {"transmit": 0, "receive": 0}

    def held(name):
        calls[name] += 1
        if name == which and block.is_set():
            block.clear()
            time.sleep(3.0)
            returned.set()

    def tx(slave_id, can_id, data):
        held("transmit")
        hand.transmit(slave_id, can_id, data)

    def rx(slave_id):
        held("receive")
        return hand.receive(slave_id)

    wv.set_canfd_tx_callback(tx)
    wv.set_canfd_rx_callback(rx)
    stuck = f"CAN FD {which} callable did not return within 1000 ms"

    async def main():
        loop = asyncio.get_running_loop()
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        assert await c.get_device_sn(1) == SN_V1
        records.clear()
        block.set()
        t0 = loop.time()
        text = await error_of(c.get_device_sn(1))
        took = loop.time() - t0
        assert text == "Error getting device sn: " + stuck, text
        assert 0.95 <= took < 2.5, took  # at its deadline, long before the callable returns
        seen = dict(calls)
        # While the callable has not returned, a call fails at once and calls nothing.
        t1 = loop.time()
        text = await error_of(c.get_sku_type(1))
        assert text == "Error getting sku type: Failed, " + stuck, text
        assert loop.time() - t1 < 0.5
        assert calls == seen
        assert not returned.is_set()
        warnings = records.messages("wv_zelto_sdk.modbus.canfd_ctx", logging.WARNING)
        assert warnings == [stuck], warnings
        # Once it has returned, the link serves again; a transmit that returned late was not
        # followed by its receive.
        await loop.run_in_executor(None, returned.wait, 5.0)
        await asyncio.sleep(0.2)
        if which == "transmit":
            assert calls["receive"] == seen["receive"]
        assert await c.get_device_sn(1) == SN_V1
    asyncio.run(main())
