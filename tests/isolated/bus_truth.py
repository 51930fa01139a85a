"""Bodies for test_bus_truth.py: a late reply never shifts later answers, a port is the device it is
(every name of it one link), a firmware update holds its port, the update's CAN FD reply wait ends on a chattering bus, and the checksums of
frames that carry a checked value reach no text."""
import asyncio
import logging
import os
import re
import threading
import time

import wv_zelto_sdk as wv
from isolated.common import Records, error_of, wait_for
from isolated.dfu import Reports, firmware
from sim.checksums import crc16_modbus
from sim.sim_bootloader import CanFdBootloader, SimBootloader
from sim.sim_hand import CanFdHand, Fault, SimHand

z = wv.zelto


def late_first_reply_shifts_nothing(delays_ms, trials):
    """A V2Basic hand answers one read's first attempt late, around the moment its retry goes out,
    then answers every request on time, 1.5 ms after it (a reply of one register takes 0.6 ms on
    the line alone at 115200 baud); the read and the reads after it, back to back, of other
    registers in the same reply shape, each return their own register's value. Prints the wrong
    answers, and the trials whose late reply came after the retry had reached the hand."""
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.Modbus)
    F = z.FingerId
    # (call, register it reads): max speed, protect current, limits of fingers (V2 map).
    reads = [
        (lambda c: c.get_finger_max_speed(1, F.Index), 960),
        (lambda c: c.get_finger_protect_current(1, F.Index), 932),
        (lambda c: c.get_finger_min_position(1, F.Index), 948),
        (lambda c: c.get_finger_max_position(1, F.Index), 954),
        (lambda c: c.get_finger_max_current(1, F.Index), 966),
        (lambda c: c.get_finger_protect_current(1, F.Thumb), 930),
        (lambda c: c.get_finger_max_speed(1, F.Thumb), 958),
    ]
    hand = SimHand("V2Basic").start()

    async def main():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        wrong, taken = [], 0
        n = 0
        for delay in delays_ms:
            for _ in range(trials):
                n += 1
                for i, (_, reg) in enumerate(reads):
                    hand.bank.set_holding(1, reg, [1000 + 10 * i + n % 10])
                hand.clear_requests()
                hand.faults.clear()
                hand.faults.rule(lambda r: True, Fault("late", delay=delay / 1000), times=1)
                hand.faults.rule(lambda r: True, Fault("late", delay=0.0015))
                for i, (call, reg) in enumerate(reads):
                    got, want = await call(c), hand.bank.get_holding(1, reg)[0]
                    if got != want:
                        wrong.append((delay, n, i, got, want))
                # Every reply is out before the next trial.
                await wait_for(lambda: all(r.replied_at is not None for r in hand.recorded()), 1)
                late, retry = hand.recorded()[:2]
                taken += retry.address == late.address and late.replied_at >= retry.received_at
        print(f"wrong: {wrong}")
        print(f"late after the retry: {taken} of {n}")

    try:
        asyncio.run(main())
    finally:
        hand.stop()


def in_use(path):
    return f"port {path} is in use by a firmware update"


def open_refused_while_a_serial_update_runs(link_dir):
    """While an update runs on the port, no name of it opens, and the updating client's other names
    fail at once; the update completes, and then every name opens the port anew."""
    Records()
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.Modbus)
    boot = SimBootloader("cmd").start()
    other_name = os.path.join(link_dir, "hand-by-id")
    os.symlink(boot.path, other_name)
    dotted = os.path.join(os.path.dirname(boot.path), "..", os.path.basename(os.path.dirname(boot.path)),
                          os.path.basename(boot.path))
    path, image = firmware(3000, seed=3)
    reports = Reports()
    reached, gate = threading.Event(), threading.Event()

    def hold_chunk(cmd):
        # The update goes on, but not past the chunk at offset 600, while the test looks on: the
        # hand asks for the chunk before it again, and again, until the gate opens. (Holding the
        # reply instead would end the update once its wait ran out, on a machine slow enough.)
        if cmd[0] == 0xF2 and int.from_bytes(cmd[1:4], "big") == 600 and not gate.is_set():
            reached.set()
            return bytes([0xF2]) + (540).to_bytes(3, "big")
        return ...

    boot.cmd.script = hold_chunk

    async def main():
        c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
        by_id = await z.modbus_open(other_name, z.Baudrate.Baud115200)  # the same link
        assert await c.start_dfu(1, path, 0, reports.on_state, None) == ()
        await wait_for(reached.is_set, 10)
        t0 = time.monotonic()
        try:
            for name in (boot.path, other_name, dotted):
                err = await error_of(z.modbus_open(name, z.Baudrate.Baud115200))
                assert err == "Failed to open Modbus context: " + in_use(name), err
            try:
                z.PyModbusClient(other_name, 460800, 1)
                raise AssertionError("opened during the update")
            except BaseException as e:  # the constructor's failure is fatal
                assert str(e) == "Failed to open serial port: " + in_use(other_name), e
            for client in (c, by_id):
                err = await error_of(client.get_led_info(1))
                assert err == "Error getting led info: " + in_use(boot.path), err
            err = await error_of(by_id.start_dfu(2, path, 0, None, None))
            assert err == "Error starting DFU: " + in_use(boot.path), err
        finally:
            gate.set()
        assert time.monotonic() - t0 < 10  # at once: the update, held, would not have ended
        assert await reports.ended(1) == [1, 2, 3, 4], reports.states
        assert bytes(boot.cmd.image) == image and boot.cmd.crc_ok
        # The update gave the port back: any name opens it anew.
        boot.leave_update_mode()
        again = await z.modbus_open(other_name, z.Baudrate.Baud115200)
        await again.get_led_info(1)
        same = await z.modbus_open(dotted, z.Baudrate.Baud115200)
        await same.get_led_info(1)
        err = await error_of(c.get_led_info(1))
        assert err == f"Error getting led info: port {boot.path} is closed; open it again with modbus_open", err

    asyncio.run(main())
    boot.stop()


def canfd_update_on_a_chattering_bus_ends_aborted():
    """The hand never answers the chunk at offset 60, and the receive callable always has another
    frame: another slave's reply, another master's, an answer to another command."""
    Records()
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    hand = CanFdBootloader()
    hand.boot.script = lambda cmd: None if cmd[0] == 0xF2 and cmd[3] == 60 else ...
    chatter = [((6 << 16) | 0x100 | 4, [0xF2, 0, 0, 60]),  # another slave
               ((5 << 16) | 0x200 | 4, [0xF2, 0, 0, 60]),  # another master id
               ((5 << 16) | 0x100 | 2, [0xF3, 0])]  # an answer to another command
    calls = {"rx": 0, "tx_at": 0.0, "rx_at_abort": None, "aborted_at": None}

    def transmit(slave, can_id, data):
        calls["tx_at"] = time.monotonic()
        return hand.transmit(slave, can_id, data)

    def receive(slave):
        calls["rx"] += 1
        got = hand.receive(slave)
        return got if got[0] else chatter[calls["rx"] % len(chatter)]

    def on_state(slave, state):
        if state == 5:
            calls["rx_at_abort"], calls["aborted_at"] = calls["rx"], time.monotonic()

    wv.set_canfd_tx_callback(transmit)
    wv.set_canfd_rx_callback(receive)
    path, _ = firmware(200)

    async def main():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 5)
        err = await error_of(asyncio.wait_for(c.start_dfu(5, path, 0, on_state, None), 5), Exception)
        assert err == "Error starting DFU: no reply to TransferData from slave[5] within 301 ms", err
        await wait_for(lambda: calls["aborted_at"] is not None, 2)
        assert calls["aborted_at"] - calls["tx_at"] <= 0.301 + 0.5, calls
        await asyncio.sleep(0.3)
        assert calls["rx"] == calls["rx_at_abort"], calls

    asyncio.run(main())


def secret_checksums(link):
    """Resets (the confirmation value) and a factory key whose replies carry a bad checksum, on the
    serial link or over CAN FD, with the console writer at Trace and the logger at level 1. Prints
    the errors, every log record, and the checksums of those frames (received and calculated,
    both byte orders); the console's lines go to standard output too."""
    records = Records()
    logging.getLogger("wv_zelto_sdk").setLevel(1)
    protocol = z.ZeltoProtocolType.CanFd if link == "canfd" else z.ZeltoProtocolType.Modbus
    z.init_config(z.ZeltoFirmwareType.V2Basic, protocol, wv.LogLevel.Trace)
    replies = []
    if link == "canfd":
        hand = CanFdHand("V2Basic")

        def corrupt(slave, can_id, payload):
            reply_id, data = hand._answer(payload)
            n = reply_id & 0xFF
            data = bytearray(data)
            data[n - 1] ^= 0x5A  # the checksum's second byte
            replies.append(bytes(data[:n]))
            return reply_id, bytes(data)

        hand.override = corrupt
        wv.set_canfd_tx_callback(hand.transmit)
        wv.set_canfd_rx_callback(hand.receive)
    else:
        hand = SimHand("V2Basic").start()
        secret = lambda r: r.function in (6, 16) and (r.address in (902, 903) or 910 <= r.address <= 919)
        hand.faults.rule(secret, Fault("bad_crc"))  # the echo's last byte is changed

    async def main():
        if link == "canfd":
            c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        else:
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        for call in (c.reset_default_gesture, c.reset_default_settings):
            print("error:", await error_of(call(1)), flush=True)
        print("error:", await error_of(c.factory_set_key(1, "k3y-0f-the-f4ctory")), flush=True)

    asyncio.run(main())
    if link == "canfd":
        frames = [p[:(i & 0xFF)] for _, i, p in hand.sent] + replies
    else:
        hand.stop()
        requests = [r.raw for r in hand.recorded()]
        echoes = []
        for f in requests:  # the echo of codes 6 and 16: the request's first six bytes
            c = crc16_modbus(f[:6])
            echoes.append(f[:6] + bytes([c & 0xFF, (c >> 8) ^ 0x5A]))
        frames = requests + echoes
    checksums = set()
    for f in frames:
        checksums.update({int.from_bytes(f[-2:], "little"), int.from_bytes(f[-2:], "big"), crc16_modbus(f[:-2])})
    print("checksums:", " ".join(map(str, sorted(checksums))), flush=True)
    for _, _, m in records:
        print("record:", m, flush=True)


def canfd_start():
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)


def corrupted_canfd_echo_fails_the_write(flip):
    """The echo's checksum byte `flip` (6 or 7) is changed on its way back."""
    canfd_start()
    hand = CanFdHand("V2Basic")

    def corrupted(slave, can_id, payload):
        reply_id, data = hand._answer(payload)
        data = bytearray(data)
        data[flip] ^= 0x01
        return reply_id, bytes(data)

    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)

    async def main():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        await c.set_led_enabled(1, True)  # the hand's own echo is taken
        hand.override = corrupted
        err = await error_of(c.set_led_enabled(1, False))
        assert re.fullmatch(r"Error setting led enabled status: crc check failed, expected: \d+, calculated: \d+",
                            err), err
        assert len(hand.sent) == 2  # one attempt each

    asyncio.run(main())
