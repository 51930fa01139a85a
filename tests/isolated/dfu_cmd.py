"""Bodies for test_dfu_cmd.py: firmware update of V2 hands over the command protocol, on the serial
port and over CAN FD. Each ends with the client (CAN FD) or a reopened client (serial) working and
a second update of the same slave accepted and completed."""
import asyncio
import logging
import os
import sys
import threading
import time

import wv_zelto_sdk as wv
from isolated.common import Records, error_of
from isolated.dfu import CLIENT, OTA, Reports, firmware, folder, on_bootloader, open_client, with_client
from sim.sim_bootloader import DEFAULT_GUARD, CanFdBootloader, cmd_frame

z = wv.zelto


def canfd_setup():
    """The simulated bootloader behind the CAN FD callables."""
    records = Records()
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    hand = CanFdBootloader()
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    return records, Reports(), hand


async def serial_again(boot, reports, slave, path, image):
    # A reopened client works, and a second update of the same slave completes byte for byte.
    boot.leave_update_mode()
    c = await open_client(boot)
    await c.get_led_info(slave)
    reports.states.clear()
    boot.cmd.script = None
    boot.cmd.guard = DEFAULT_GUARD
    assert await c.start_dfu(slave, path, 0, reports.on_state, None) == ()
    assert await reports.ended(slave) == [1, 2, 3, 4], reports.states
    assert bytes(boot.cmd.image) == image and boot.cmd.crc_ok
    return c


async def canfd_again(hand, reports, c, slave, path, image):
    await c.get_led_info(slave)
    reports.states.clear()
    hand.boot.script = None
    hand.boot.guard = DEFAULT_GUARD
    hand.other_id_first = False
    assert await c.start_dfu(slave, path, 0, reports.on_state, None) == ()
    assert await reports.ended(slave) == [1, 2, 3, 4], reports.states
    assert bytes(hand.boot.image) == image and hand.boot.crc_ok


def serial_update_transfers_the_image_and_hands_the_port_back():
    records, reports, boot, path, image = on_bootloader("cmd", 1000, slave_id=3)
    boot.restart_delay = 0.05

    async def main(c):
        assert await c.start_dfu(3, path, 99, reports.on_state, reports.on_progress) == ()
        assert await reports.ended(3) == [1, 2, 3, 4]
        assert bytes(boot.cmd.image) == image and boot.cmd.size == 1000 and boot.cmd.crc_ok
        assert boot.modbus_writes == [(3, 900, 1)]
        codes = [cmd[0] for cmd in boot.cmd.commands]
        assert codes == [0xF0, 0xF1] + [0xF2] * 17 + [0xF3], codes
        assert set(boot.cmd_slaves) == {3}
        got = [p for _, p in reports.progress]
        want = [min(1000, 60 * (k + 1)) / 1000 for k in range(1, 17)]
        assert all(abs(a - b) < 1e-6 for a, b in zip(got, want)) and got[-1] == 1.0, got
        assert threading.get_ident() not in reports.threads  # callbacks run on runtime threads
        assert ("Device ID: 0x03, Firmware Version: 1.2.3, Hardware Version: 4.5.6"
                in records.messages(OTA, logging.INFO))
        assert "Device ID: 0x03, Transfer Data: 60" in records.messages(OTA, logging.DEBUG)
        assert "DFU state: Transfer" in records.messages(CLIENT, logging.DEBUG)
        # A stray reply after Completed reaches nobody. Written once the hand has restarted (a
        # 50 ms gap here): from the hand's completing reply on, the module sends nothing at all.
        assert await asyncio.to_thread(boot.restarted.wait, 10)
        os.write(boot.master_fd, cmd_frame(3, bytes([0xF2, 0, 0, 60])))
        # Bytes from another writer on the line (a process that opened the terminal by its name)
        # are no frame of the module's.
        other = os.open(boot.path, os.O_WRONLY | os.O_NOCTTY)
        os.write(other, bytes(range(256)))
        os.close(other)
        await asyncio.sleep(0.5)
        assert boot.frames_since_completed() == [] and len(boot.cmd.commands) == 20, boot.frames_since_completed()
        assert [s for _, s in reports.states] == [1, 2, 3, 4]
        t0 = time.monotonic()
        err = await error_of(c.get_led_info(3))
        assert time.monotonic() - t0 < 2.0, err
        assert f"port {boot.path} is closed; open it again with modbus_open" in err, err
        await serial_again(boot, reports, 3, path, image)

    with_client(boot, main)


def serial_update_goes_on_while_its_loop_is_busy():
    records, reports, boot, path, image = on_bootloader("cmd", 1000, slave_id=3)

    async def main(c):
        assert await c.start_dfu(3, path, 99, reports.on_state, reports.on_progress) == ()
        # The thread of the loop that started it is kept busy: the update goes on by itself.
        until = time.monotonic() + 30
        while time.monotonic() < until and 4 not in [s for _, s in reports.states]:
            time.sleep(0.01)
        assert [s for _, s in reports.states] == [1, 2, 3, 4]
        assert bytes(boot.cmd.image) == image and boot.cmd.crc_ok

    with_client(boot, main)


def serial_replies_however_they_are_cut(mode):
    records, reports, boot, path, image = on_bootloader("cmd", 200, seed=5)
    boot.split_replies = mode == "split"
    boot.bytewise_replies = mode == "bytewise"
    boot.other_id_first = mode == "joined"
    boot.noise_before_replies = b"\x00\xff\xa5\x07" if mode == "junk" else b""

    async def main(c):
        assert await c.start_dfu(1, path, 0, reports.on_state, reports.on_progress) == ()
        assert await reports.ended(1) == [1, 2, 3, 4]
        assert bytes(boot.cmd.image) == image and boot.cmd.crc_ok
        assert set(boot.cmd_slaves) == {1}
        if mode == "joined":
            assert ("DFU reply from slave[2] ignored: the update is for slave[1]"
                    in records.messages(OTA, logging.DEBUG))
        await serial_again(boot, reports, 1, path, image)

    with_client(boot, main)


def serial_silent_hand_ends_aborted(code, name, sends, wait):
    """The hand withholds its reply to command `code` (for a chunk: the one at offset 60)."""
    records, reports, boot, path, image = on_bootloader("cmd", 150)
    if code == 0xF4:
        boot.cmd.guard = 0x010203  # the start is refused, so ExitUpgrade follows

    def silenced(cmd):
        return cmd[0] == code and (code != 0xF2 or cmd[3] == 60)

    boot.cmd.script = lambda cmd: None if silenced(cmd) else ...

    async def main(c):
        t0 = time.monotonic()
        assert await c.start_dfu(1, path, 0, reports.on_state, reports.on_progress) == ()
        assert (await reports.ended(1))[-1] == 5
        took = time.monotonic() - t0
        assert took < sends * wait / 1000 + 3, took
        assert sum(1 for cmd in boot.cmd.commands if silenced(cmd)) == sends
        errors = records.messages(OTA, logging.ERROR)
        assert f"no reply to {name} from slave[1] within {wait} ms" in errors, errors
        n = len(boot.cmd.commands)
        await asyncio.sleep(0.4)
        assert len(boot.cmd.commands) == n  # nothing sent after Aborted
        await serial_again(boot, reports, 1, path, image)

    with_client(boot, main)


def serial_refusals(case):
    records, reports, boot, path, image = on_bootloader("cmd", 130)
    if case == "refused_start":
        boot.cmd.guard = 0x123456
    elif case == "refused_done":
        boot.cmd.script = lambda cmd: bytes([0xF3, 2]) if cmd[0] == 0xF3 else ...
    else:
        boot.cmd.script = lambda cmd: bytes([0xF2, 0, 1, 0]) if cmd[0] == 0xF2 and cmd[3] == 60 else ...

    async def main(c):
        await c.start_dfu(1, path, 0, reports.on_state, reports.on_progress)
        got = await reports.ended(1)
        codes = [cmd[0] for cmd in boot.cmd.commands]
        errors = records.messages(OTA, logging.ERROR)
        if case == "refused_start":
            assert got == [1, 5] and codes == [0xF0, 0xF1, 0xF4] and reports.progress == []
            assert "Start Upgrade: pwd error" in records.messages(OTA, logging.INFO)
            assert "slave[1] refused StartUpgrade, status: 1" in errors
        elif case == "refused_done":
            assert got == [1, 2, 3, 5] and codes[-1] == 0xF3
            assert "slave[1] refused TransferDone, status: 2" in errors
        else:
            # An offset past the image is answered with TransferDone.
            assert codes == [0xF0, 0xF1, 0xF2, 0xF2, 0xF3] and got[-1] == 5
        # The guard value never appears in any text.
        guard = "{:06x}".format(0x5AA55A)
        texts = records.messages()
        assert not any(guard in t.lower() or str(0x5AA55A) in t for t in texts)
        assert not any("90, 165, 90" in t for t in texts)
        await serial_again(boot, reports, 1, path, image)

    with_client(boot, main)


def canfd_update_runs_inside_the_call():
    records, reports, hand = canfd_setup()
    path, image = firmware(300, seed=9)

    async def main():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 2)
        # wait_secs is not used over CAN FD.
        assert await c.start_dfu(2, path, 3600, reports.on_state, reports.on_progress) == ()
        assert bytes(hand.boot.image) == image and hand.boot.crc_ok
        assert hand.writes == [(2, 900, 1)]
        assert await reports.ended(2) == [1, 2, 3, 4]
        assert [round(p, 6) for _, p in reports.progress] == [0.4, 0.6, 0.8, 1.0], reports.progress
        assert "Device ID: 0x02, Transfer Data: 60/300" in records.messages(OTA, logging.DEBUG)
        # The guard value stays out of the CAN FD frame lines.
        frames = records.messages("wv_zelto_sdk.modbus.canfd_ctx", logging.DEBUG)
        start = [m for m in frames if "len: 7" in m]
        assert start == ["canfd send, can_id: 131335, data: [241, 0, 1, 44, <redacted>, <redacted>, <redacted>], "
                         "len: 7, dlc: 7"], start
        # Replies from another device id are passed over.
        hand.other_id_first = True
        reports.states.clear()
        assert await c.start_dfu(2, path, 0, reports.on_state, None) == ()
        assert await reports.ended(2) == [1, 2, 3, 4]
        assert {s for s, _ in hand.sent} == {2}
        assert "DFU reply from slave[3] ignored: the update is for slave[2]" in records.messages(OTA, logging.DEBUG)
        await canfd_again(hand, reports, c, 2, path, image)

    asyncio.run(main())


def canfd_failures_fail_the_pending_call(case):
    records, reports, hand = canfd_setup()
    path, image = firmware(200)
    if case == "silent":
        hand.boot.script = lambda cmd: None if cmd[0] == 0xF2 and cmd[3] == 120 else ...
        want = "Error starting DFU: no reply to TransferData from slave[5] within 301 ms"
    elif case == "refused_start":
        hand.boot.guard = 1
        want = "Error starting DFU: slave[5] refused StartUpgrade, status: 1"
    else:
        hand.boot.script = lambda cmd: bytes([0xF3, 7]) if cmd[0] == 0xF3 else ...
        want = "Error starting DFU: slave[5] refused TransferDone, status: 7"

    async def main():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 5)
        assert await error_of(c.start_dfu(5, path, 0, reports.on_state, reports.on_progress)) == want
        assert (await reports.ended(5))[-1] == 5
        assert want in records.messages(CLIENT, logging.INFO)
        await canfd_again(hand, reports, c, 5, path, image)

    asyncio.run(main())


def canfd_cancelled_mid_transfer():
    records, reports, hand = canfd_setup()
    hand.delay = 0.01
    path, image = firmware(3000)

    async def main():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 4)
        try:
            await asyncio.wait_for(c.start_dfu(4, path, 0, reports.on_state, reports.on_progress), 0.4)
        except asyncio.TimeoutError:
            pass
        else:
            raise AssertionError("the update finished first")
        got = await reports.ended(4)
        assert got[-1] == 5 and 3 in got, got
        assert "slave[4] waits in update mode until an update completes" in records.messages(OTA, logging.WARNING)
        n = len(hand.sent)
        await asyncio.sleep(0.3)
        assert len(hand.sent) <= n + 1  # a frame in flight at most; then nothing
        hand.delay = 0
        await canfd_again(hand, reports, c, 4, path, image)

    asyncio.run(main())


def no_running_loop_releases_the_callables():
    _, _, boot, path, _ = on_bootloader("cmd", 100)
    c = asyncio.run(open_client(boot))

    def cb(slave, value):
        pass

    before = sys.getrefcount(cb)
    try:
        c.start_dfu(1, path, 0, cb, cb)
    except RuntimeError as e:
        assert "no running event loop" in str(e), str(e)
    else:
        raise AssertionError("no error")
    assert sys.getrefcount(cb) == before
    assert boot.modbus_writes == []
    boot.stop()


def arguments_and_callback_failures():
    records, reports, boot, path, image = on_bootloader("cmd", 130)
    small, _ = firmware(60)

    async def main(c):
        for p, text in [("", "file path is empty"), (os.path.join(folder(), "none.bin"), "file not exists"),
                        (small, "File size too small")]:
            assert (await error_of(c.start_dfu(1, p, 0, reports.on_state, reports.on_progress))
                    == "Error starting DFU: " + text)
        assert boot.modbus_writes == [] and reports.states == []
        for kwargs, name, exc in [(dict(wait_secs=-1), "wait_secs", OverflowError),
                                  (dict(wait_secs=2**64), "wait_secs", OverflowError),
                                  (dict(slave_id=256), "slave_id", OverflowError),
                                  (dict(dfu_file_path=b"x"), "dfu_file_path", TypeError)]:
            args = dict(slave_id=1, dfu_file_path=path, wait_secs=0, dfu_state_cb=None, dfu_progress_cb=None)
            args.update(kwargs)
            try:
                c.start_dfu(**args)
            except exc as e:
                assert exc is OverflowError or str(e).startswith(f"argument '{name}': "), str(e)
            else:
                raise AssertionError(kwargs)

        # A state callable of None and a progress callable that raises: only logged; the update
        # goes on to the end.
        def bad_progress(slave, p):
            raise ValueError("boom")

        assert await c.start_dfu(1, path, 0, None, bad_progress) == ()
        # The last progress report comes before TransferDone: the end is the Completed state.
        await reports.wait_for(
            lambda: len([m for m in records.messages(CLIENT, logging.ERROR) if "ValueError" in m]) == 2
            and "DFU state: Completed" in records.messages(CLIENT, logging.DEBUG))
        assert bytes(boot.cmd.image) == image and boot.cmd.crc_ok
        errors = records.messages(CLIENT, logging.ERROR)
        assert ("Failed to call Python callback: PyErr { type: <class 'TypeError'>, "
                "value: TypeError(\"'NoneType' object is not callable\"), traceback: None }") in errors, errors

    with_client(boot, main)
