"""Firmware update of V2 hands over the command protocol, against the simulated bootloader: on the
serial port at 460800 baud (the update goes on after the awaitable resolves) and over CAN FD (the
awaitable resolves when the update has ended). Each case runs in its own interpreter and ends
with the client (CAN FD) or a reopened client (serial) working and a second update of the same
slave accepted and completed."""
import textwrap

import pytest

PRELUDE = """
import asyncio, logging, os, tempfile, threading, time
records = []
class _H(logging.Handler):
    def emit(self, r): records.append((r.name, r.levelno, r.getMessage()))
_lg = logging.getLogger("wv_zelto_sdk"); _lg.setLevel(logging.DEBUG); _lg.addHandler(_H())
import wv_zelto_sdk as wv
z = wv.zelto
from sim.sim_bootloader import SimBootloader, CanFdBootloader, pattern, crc32_words, cmd_frame, DEFAULT_GUARD
z.init_config(z.ZeltoFirmwareType.V2Basic, getattr(z.ZeltoProtocolType, PROTOCOL))

tmp = tempfile.mkdtemp()
def firmware(size, seed=1):
    path = os.path.join(tmp, f"fw_{size}_{seed}.bin")
    data = pattern(size, seed)
    with open(path, "wb") as f:
        f.write(data)
    return path, data

states, progress, threads = [], [], set()
def on_state(slave, state):
    threads.add(threading.get_ident())
    states.append((slave, state))
def on_progress(slave, p):
    progress.append((slave, p))

async def wait_for(pred, limit=15.0):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            raise AssertionError(f"timed out; states={states}")
        await asyncio.sleep(0.005)

async def ended(slave):
    await wait_for(lambda: (slave, 4) in states or (slave, 5) in states)
    return [s for i, s in states if i == slave]

async def error_of(coro):
    try:
        await coro
    except RuntimeError as e:
        return str(e)
    raise AssertionError("no error")

def lines(name, level):
    return [m for n, l, m in records if n == name and l == level]
OTA = "wv_zelto_sdk.zelto.device_ota"
CLIENT = "wv_zelto_sdk.python.zelto.modbus_client"

async def serial_again(boot, slave, path, image):
    # A reopened client works, and a second update of the same slave completes byte for byte.
    boot.leave_update_mode()
    c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
    await c.get_led_info(slave)
    states.clear()
    boot.cmd.script = None
    boot.cmd.guard = DEFAULT_GUARD
    assert await c.start_dfu(slave, path, 0, on_state, None) == ()
    assert await ended(slave) == [1, 2, 3, 4], states
    assert bytes(boot.cmd.image) == image and boot.cmd.crc_ok
    return c

async def canfd_again(hand, c, slave, path, image):
    await c.get_led_info(slave)
    states.clear()
    hand.boot.script = None
    hand.boot.guard = DEFAULT_GUARD
    hand.other_id_first = False
    assert await c.start_dfu(slave, path, 0, on_state, None) == ()
    assert await ended(slave) == [1, 2, 3, 4], states
    assert bytes(hand.boot.image) == image and hand.boot.crc_ok
"""


def body(code, protocol="Modbus"):
    return f"PROTOCOL = {protocol!r}\n" + PRELUDE + textwrap.dedent(code)


def test_serial_update_transfers_the_image_and_hands_the_port_back(run_isolated):
    # The full update, checked byte for byte; at Completed the update's port is closed, so a
    # stray reply on the line afterwards makes the module send nothing, and the old client
    # fails its calls at once.
    run_isolated(body("""
        boot = SimBootloader("cmd", slave_id=3).start()
        path, image = firmware(1000)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            assert await c.start_dfu(3, path, 99, on_state, on_progress) == ()
            assert await ended(3) == [1, 2, 3, 4]
            assert bytes(boot.cmd.image) == image and boot.cmd.size == 1000 and boot.cmd.crc_ok
            assert boot.modbus_writes == [(3, 900, 1)]
            codes = [cmd[0] for cmd in boot.cmd.commands]
            assert codes == [0xF0, 0xF1] + [0xF2] * 17 + [0xF3], codes
            assert set(boot.cmd_slaves) == {3}
            got = [p for _, p in progress]
            want = [min(1000, 60 * (k + 1)) / 1000 for k in range(1, 17)]
            assert all(abs(a - b) < 1e-6 for a, b in zip(got, want)) and got[-1] == 1.0, got
            assert threading.get_ident() not in threads  # callbacks run on runtime threads
            assert "Device ID: 0x03, Firmware Version: 1.2.3, Hardware Version: 4.5.6" in lines(OTA, logging.INFO)
            assert "Device ID: 0x03, Transfer Data: 60" in lines(OTA, logging.DEBUG)
            assert "DFU state: Transfer" in lines(CLIENT, logging.DEBUG)
            # A stray reply after Completed reaches nobody.
            boot.mode = "cmd"
            sent = boot.update_bytes
            os.write(boot.master_fd, cmd_frame(3, bytes([0xF2, 0, 0, 60])))
            await asyncio.sleep(0.5)
            assert boot.update_bytes == sent and len(boot.cmd.commands) == 20
            assert [s for _, s in states] == [1, 2, 3, 4]
            t0 = time.monotonic()
            err = await error_of(c.get_led_info(3))
            assert time.monotonic() - t0 < 2.0, err
            assert f"port {boot.path} is closed; open it again with modbus_open" in err, err
            await serial_again(boot, 3, path, image)
        asyncio.run(main())
        boot.stop()
    """))


@pytest.mark.parametrize("mode", ["split", "bytewise", "joined", "junk"])
def test_serial_replies_however_they_are_cut(run_isolated, mode):
    # Replies split across writes, one byte per write, joined with another device's copy of the
    # reply in one write, or after line noise: the update completes and every command goes to
    # the slave being updated.
    run_isolated(body(f"""
        boot = SimBootloader("cmd").start()
        mode = {mode!r}
        boot.split_replies = mode == "split"
        boot.bytewise_replies = mode == "bytewise"
        boot.other_id_first = mode == "joined"
        boot.noise_before_replies = b"\\\\x00\\\\xff\\\\xa5\\\\x07" if mode == "junk" else b""
        path, image = firmware(200, seed=5)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            assert await c.start_dfu(1, path, 0, on_state, on_progress) == ()
            assert await ended(1) == [1, 2, 3, 4]
            assert bytes(boot.cmd.image) == image and boot.cmd.crc_ok
            assert set(boot.cmd_slaves) == {{1}}
            if mode == "joined":
                assert any(m == "DFU reply from slave[2] ignored: the update is for slave[1]" for m in lines(OTA, logging.DEBUG))
            await serial_again(boot, 1, path, image)
        asyncio.run(main())
        boot.stop()
    """))


@pytest.mark.parametrize("code,name,sends", [(0xF0, "QueryDeviceInfo", 3), (0xF1, "StartUpgrade", 1),
                                             (0xF2, "TransferData", 3), (0xF3, "TransferDone", 1),
                                             (0xF4, "ExitUpgrade", 1)])
def test_serial_silent_hand_ends_aborted(run_isolated, code, name, sends):
    # A hand that falls silent before a reply: the query and a chunk are sent three times in
    # all, anything else once; then the update ends Aborted with the Error line.
    wait = {0xF1: 5000, 0xF3: 5000}.get(code, 300 + (4 if code == 0xF2 else 1))
    run_isolated(body(f"""
        boot = SimBootloader("cmd").start()
        code = {code}
        if code == 0xF4:
            boot.cmd.guard = 0x010203  # the start is refused, so ExitUpgrade follows
        boot.cmd.script = lambda cmd: None if cmd[0] == code and (code != 0xF2 or cmd[3] == 60) else ...
        path, image = firmware(150)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            t0 = time.monotonic()
            assert await c.start_dfu(1, path, 0, on_state, on_progress) == ()
            assert (await ended(1))[-1] == 5
            took = time.monotonic() - t0
            assert took < {sends} * {wait} / 1000 + 3, took
            assert sum(1 for cmd in boot.cmd.commands if cmd[0] == code and (code != 0xF2 or cmd[3] == 60)) == {sends}
            line = "no reply to {name} from slave[1] within {wait} ms"
            assert line in lines(OTA, logging.ERROR), lines(OTA, logging.ERROR)
            n = len(boot.cmd.commands)
            await asyncio.sleep(0.4)
            assert len(boot.cmd.commands) == n  # nothing sent after Aborted
            await serial_again(boot, 1, path, image)
        asyncio.run(main())
        boot.stop()
    """), timeout=180)


@pytest.mark.parametrize("case", ["refused_start", "refused_done", "offset_past_image"])
def test_serial_refusals(run_isolated, case):
    run_isolated(body(f"""
        boot = SimBootloader("cmd").start()
        case = {case!r}
        path, image = firmware(130)
        if case == "refused_start":
            boot.cmd.guard = 0x123456
        elif case == "refused_done":
            boot.cmd.script = lambda cmd: bytes([0xF3, 2]) if cmd[0] == 0xF3 else ...
        else:
            boot.cmd.script = lambda cmd: bytes([0xF2, 0, 1, 0]) if cmd[0] == 0xF2 and cmd[3] == 60 else ...
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            await c.start_dfu(1, path, 0, on_state, on_progress)
            got = await ended(1)
            codes = [cmd[0] for cmd in boot.cmd.commands]
            errors = lines(OTA, logging.ERROR)
            if case == "refused_start":
                assert got == [1, 5] and codes == [0xF0, 0xF1, 0xF4] and progress == []
                assert "Start Upgrade: pwd error" in lines(OTA, logging.INFO)
                assert "slave[1] refused StartUpgrade, status: 1" in errors
            elif case == "refused_done":
                assert got == [1, 2, 3, 5] and codes[-1] == 0xF3
                assert "slave[1] refused TransferDone, status: 2" in errors
            else:
                # An offset past the image is answered with TransferDone.
                assert codes == [0xF0, 0xF1, 0xF2, 0xF2, 0xF3] and got[-1] == 5
            # The guard value never appears in any text.
            guard = "{{:06x}}".format(0x5AA55A)
            texts = [m for _, _, m in records]
            assert not any(guard in t.lower() or str(0x5AA55A) in t for t in texts)
            assert not any("90, 165, 90" in t for t in texts)
            await serial_again(boot, 1, path, image)
        asyncio.run(main())
        boot.stop()
    """))


def test_canfd_update_runs_inside_the_call(run_isolated):
    run_isolated(body("""
        hand = CanFdBootloader()
        wv.set_canfd_tx_callback(hand.transmit)
        wv.set_canfd_rx_callback(hand.receive)
        path, image = firmware(300, seed=9)
        async def main():
            c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 2)
            assert await c.start_dfu(2, path, 3600, on_state, on_progress) == ()  # wait_secs unused
            assert bytes(hand.boot.image) == image and hand.boot.crc_ok
            assert hand.writes == [(2, 900, 1)]
            assert await ended(2) == [1, 2, 3, 4]
            assert [round(p, 6) for _, p in progress] == [0.4, 0.6, 0.8, 1.0], progress
            assert "Device ID: 0x02, Transfer Data: 60/300" in lines(OTA, logging.DEBUG)
            # The guard value stays out of the CAN FD frame lines.
            frames = lines("wv_zelto_sdk.modbus.canfd_ctx", logging.DEBUG)
            start = [m for m in frames if "len: 7" in m]
            assert start == ["canfd send, can_id: 131335, data: [241, 0, 1, 44, <redacted>, <redacted>, <redacted>], "
                             "len: 7, dlc: 7"] * 1, start
            # Replies from another device id are passed over.
            hand.other_id_first = True
            states.clear()
            assert await c.start_dfu(2, path, 0, on_state, None) == ()
            assert await ended(2) == [1, 2, 3, 4]
            assert {s for s, _ in hand.sent} == {2}
            assert "DFU reply from slave[3] ignored: the update is for slave[2]" in lines(OTA, logging.DEBUG)
            await canfd_again(hand, c, 2, path, image)
        asyncio.run(main())
    """, protocol="CanFd"))


@pytest.mark.parametrize("case", ["silent", "refused_start", "refused_done"])
def test_canfd_failures_fail_the_pending_call(run_isolated, case):
    run_isolated(body(f"""
        hand = CanFdBootloader()
        wv.set_canfd_tx_callback(hand.transmit)
        wv.set_canfd_rx_callback(hand.receive)
        case = {case!r}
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
            assert await error_of(c.start_dfu(5, path, 0, on_state, on_progress)) == want
            assert (await ended(5))[-1] == 5
            assert want in lines(CLIENT, logging.INFO)
            await canfd_again(hand, c, 5, path, image)
        asyncio.run(main())
    """, protocol="CanFd"))


def test_canfd_cancelled_mid_transfer(run_isolated):
    run_isolated(body("""
        hand = CanFdBootloader()
        hand.delay = 0.01
        wv.set_canfd_tx_callback(hand.transmit)
        wv.set_canfd_rx_callback(hand.receive)
        path, image = firmware(3000)
        async def main():
            c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 4)
            try:
                await asyncio.wait_for(c.start_dfu(4, path, 0, on_state, on_progress), 0.4)
            except asyncio.TimeoutError:
                pass
            else:
                raise AssertionError("the update finished first")
            got = await ended(4)
            assert got[-1] == 5 and 3 in got, got
            assert "slave[4] waits in update mode until an update completes" in lines(OTA, logging.WARNING)
            n = len(hand.sent)
            await asyncio.sleep(0.3)
            assert len(hand.sent) <= n + 1  # a frame in flight at most; then nothing
            hand.delay = 0
            await canfd_again(hand, c, 4, path, image)
        asyncio.run(main())
    """, protocol="CanFd"))


def test_interpreter_exit_during_a_serial_update(run_isolated):
    # The update's task and report consumer are still running when the interpreter exits: the
    # process ends normally, without a crash or a hang.
    r = run_isolated(body("""
        boot = SimBootloader("cmd").start()
        boot.stall_after = 6
        path, _ = firmware(2000)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            await c.start_dfu(1, path, 0, lambda s, v: time.sleep(0.05), lambda s, p: time.sleep(0.05))
            await asyncio.sleep(0.1)
        asyncio.run(main())
        print("exiting")
    """))
    assert r.stdout.strip().endswith("exiting")
    assert "Fatal Python error" not in r.stderr


def test_no_running_loop_releases_the_callables(run_isolated):
    run_isolated(body("""
        import sys
        boot = SimBootloader("cmd").start()
        path, _ = firmware(100)
        async def open_client():
            return await z.modbus_open(boot.path, z.Baudrate.Baud115200)
        c = asyncio.run(open_client())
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
    """))


def test_arguments_and_callback_failures(run_isolated):
    run_isolated(body("""
        boot = SimBootloader("cmd").start()
        small, _ = firmware(60)
        path, image = firmware(130)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            for p, text in [("", "file path is empty"), (os.path.join(tmp, "none.bin"), "file not exists"),
                            (small, "File size too small")]:
                assert await error_of(c.start_dfu(1, p, 0, on_state, on_progress)) == "Error starting DFU: " + text
            assert boot.modbus_writes == [] and states == []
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
            # A state callable of None and a progress callable that raises: only logged; the
            # update goes on to the end.
            def bad_progress(slave, p):
                raise ValueError("boom")
            assert await c.start_dfu(1, path, 0, None, bad_progress) == ()
            await wait_for(lambda: len([m for m in lines(CLIENT, logging.ERROR) if "ValueError" in m]) == 2)
            assert bytes(boot.cmd.image) == image and boot.cmd.crc_ok
            errors = lines(CLIENT, logging.ERROR)
            assert ("Failed to call Python callback: PyErr { type: <class 'TypeError'>, "
                    "value: TypeError(\\"'NoneType' object is not callable\\"), traceback: None }") in errors, errors
        asyncio.run(main())
        boot.stop()
    """))
