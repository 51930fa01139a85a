"""Firmware update of V2 hands over the command protocol, against the simulated bootloader: on the
serial port (the update goes on after the awaitable resolves) and over CAN FD (the awaitable
resolves when the update has ended). Each body runs in its own interpreter (init_config is once
per process)."""
import textwrap

PRELUDE = """
import asyncio, logging, os, tempfile, threading, time
records = []
class _H(logging.Handler):
    def emit(self, r): records.append((r.name, r.levelno, r.getMessage()))
_lg = logging.getLogger("wv_zelto_sdk"); _lg.setLevel(logging.DEBUG); _lg.addHandler(_H())
import wv_zelto_sdk as wv
z = wv.zelto
from sim.sim_bootloader import SimBootloader, CanFdBootloader, pattern, crc32_words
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

async def wait_for(pred, limit=10.0):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            raise AssertionError(f"timed out; states={states}")
        await asyncio.sleep(0.005)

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
"""


def body(code, protocol="Modbus"):
    return f"PROTOCOL = {protocol!r}\n" + PRELUDE + textwrap.dedent(code)


def test_serial_update_transfers_the_image_and_reports(run_isolated):
    run_isolated(body("""
        boot = SimBootloader("cmd", slave_id=3).start()
        path, image = firmware(1000)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            assert await c.start_dfu(3, path, 99, on_state, on_progress) == ()
            await wait_for(lambda: (3, 4) in states)
            assert bytes(boot.cmd.image) == image and boot.cmd.size == 1000 and boot.cmd.crc_ok
            assert boot.modbus_writes == [(3, 900, 1)]
            # Query, start, 17 chunks, done.
            codes = [cmd[0] for cmd in boot.cmd.commands]
            assert codes == [0xF0, 0xF1] + [0xF2] * 17 + [0xF3], codes
            assert sorted(set(states)) == [(3, 1), (3, 2), (3, 3), (3, 4)], states
            await wait_for(lambda: len(progress) == 16)
            got = sorted(p for _, p in progress)
            want = sorted(min(1000, 60 * (k + 1)) / 1000 for k in range(1, 17))
            assert all(abs(a - b) < 1e-6 for a, b in zip(got, want)) and got[-1] == 1.0 and got[0] > 0, got
            assert all(type(p) is float for _, p in progress)
            assert threading.get_ident() not in threads  # callbacks run on runtime threads
            # The slave's record stays Starting after a serial update: a second start is refused.
            assert await error_of(c.start_dfu(3, path, 0, on_state, on_progress)) == "Error starting DFU: dfu is not available"
            assert "start_dfu, while dfu is not available for slave[3], state: Starting" in lines(OTA, logging.WARNING)
            assert "Error starting DFU: dfu is not available" in lines(CLIENT, logging.INFO)
            assert "DFU state: Transfer" in lines(CLIENT, logging.DEBUG)
            assert "DFU progress: 100.00%" in lines(CLIENT, logging.DEBUG)
            assert "Device ID: 0x03, Firmware Version: 1.2.3, Hardware Version: 4.5.6" in lines(OTA, logging.INFO)
            assert "Device ID: 0x03, Transfer Data: 60" in lines(OTA, logging.DEBUG)
        asyncio.run(main())
        boot.stop()
    """))


def test_split_and_noisy_replies_still_complete(run_isolated):
    # The reader finds reply frames across reads: a reply split in two writes, or preceded by
    # line noise, is still understood (one-read-one-frame would stall the update here).
    run_isolated(body("""
        boot = SimBootloader("cmd").start()
        boot.split_replies = True
        boot.noise_before_replies = b"\\x00\\xff"
        path, image = firmware(200, seed=5)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            assert await c.start_dfu(1, path, 0, on_state, on_progress) == ()
            await wait_for(lambda: (1, 4) in states)
            assert bytes(boot.cmd.image) == image and boot.cmd.crc_ok
        asyncio.run(main())
        boot.stop()
    """))


def test_guard_refused_exits_and_aborts(run_isolated):
    run_isolated(body("""
        boot = SimBootloader("cmd", guard=0x123456).start()
        path, _ = firmware(100)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            await c.start_dfu(1, path, 0, on_state, on_progress)
            await wait_for(lambda: (1, 5) in states)
            assert [cmd[0] for cmd in boot.cmd.commands] == [0xF0, 0xF1, 0xF4]
            assert sorted(set(states)) == [(1, 1), (1, 5)] and progress == []
            assert "Start Upgrade: pwd error" in lines(OTA, logging.INFO)
        asyncio.run(main())
        boot.stop()
    """))


def test_refusals_arguments_and_callback_failures(run_isolated):
    run_isolated(body("""
        boot = SimBootloader("cmd").start()
        small, _ = firmware(60)
        path, image = firmware(130)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            for p, text in [("", "file path is empty"), (os.path.join(tmp, "none.bin"), "file not exists"),
                            (small, "File size too small"), (tmp, "Is a directory (os error 21)")]:
                assert await error_of(c.start_dfu(1, p, 0, on_state, on_progress)) == "Error starting DFU: " + text
            assert "Error reading ota file, file_size: 60" in lines(OTA, logging.ERROR)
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
                    # A type error names the argument; an out-of-range int is the overflow error.
                    assert exc is OverflowError or str(e).startswith(f"argument '{name}': "), str(e)
                else:
                    raise AssertionError(kwargs)
            # A state callable of None and a progress callable that raises: only logged; the
            # update goes on to the end.
            def bad_progress(slave, p):
                raise ValueError("boom")
            assert await c.start_dfu(1, path, 0, None, bad_progress) == ()
            await wait_for(lambda: boot.cmd.crc_ok is not None)
            assert bytes(boot.cmd.image) == image and boot.cmd.crc_ok
            await wait_for(lambda: len([m for m in lines(CLIENT, logging.ERROR) if "ValueError" in m]) == 2)
            errors = lines(CLIENT, logging.ERROR)
            assert ("Failed to call Python callback: PyErr { type: <class 'TypeError'>, "
                    "value: TypeError(\\"'NoneType' object is not callable\\"), traceback: None }") in errors, errors
            assert any(m.startswith("Failed to call Python callback: PyErr { type: <class 'ValueError'>, "
                                    "value: ValueError('boom'), traceback: Some(<traceback object at ") for m in errors)
        asyncio.run(main())
        boot.stop()
    """))


def test_raising_state_callable_still_told_later_states(run_isolated):
    run_isolated(body("""
        boot = SimBootloader("cmd").start()
        path, _ = firmware(70)
        seen = []
        def cb(slave, state):
            seen.append(state)
            if state == 1:
                raise RuntimeError("first")
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            await c.start_dfu(1, path, 0, cb, None)
            await wait_for(lambda: 4 in seen)
            assert sorted(set(seen)) == [1, 2, 3, 4]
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
            await wait_for(lambda: (2, 4) in states and len(progress) == 4)
            assert sorted(set(states)) == [(2, 1), (2, 2), (2, 3), (2, 4)]
            assert sorted(p for _, p in progress)[-1] == 1.0
            assert "Device ID: 0x02, Transfer Data: 60/300" in lines(OTA, logging.DEBUG)
            # Other operations of the client waited for the update; completed means busy.
            assert await error_of(c.start_dfu(2, path, 0, None, None)) == "Error starting DFU: dfu is not available"
            # A hand that stops answering fails the start with the link's error.
            hand.boot.script = lambda cmd: None if cmd[0] == 0xF1 else ...
            assert await error_of(c.start_dfu(5, path, 0, None, None)) == "Error starting DFU: No response from slave"
            # The failed start left the slave Aborted: it takes a new start.
            hand.boot.script = None
            states.clear()
            assert await c.start_dfu(5, path, 0, on_state, None) == ()
            await wait_for(lambda: (5, 4) in states)
        asyncio.run(main())
    """, protocol="CanFd"))


def test_interpreter_exit_during_a_serial_update(run_isolated):
    # The update's reader and callback tasks are still running when the interpreter exits: the
    # process ends normally, without a crash or a hang.
    r = run_isolated(body("""
        boot = SimBootloader("cmd").start()
        boot.stall_after = 6
        path, _ = firmware(2000)
        def slow_state(slave, state):
            time.sleep(0.05)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            await c.start_dfu(1, path, 0, slow_state, lambda s, p: time.sleep(0.05))
            await asyncio.sleep(0.1)
        asyncio.run(main())
        print("exiting")
    """))
    assert r.stdout.strip().endswith("exiting")
    assert "Fatal Python error" not in r.stderr


def test_slow_state_callable_delays_only_itself(run_isolated):
    run_isolated(body("""
        boot = SimBootloader("cmd").start()
        path, image = firmware(400)
        release = threading.Event()
        def slow_state(slave, state):
            release.wait(10)
            states.append((slave, state))
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            assert await c.start_dfu(1, path, 0, slow_state, on_progress) == ()
            # The update and the progress callable go on while the state callable is held up.
            await wait_for(lambda: boot.cmd.crc_ok is not None and len(progress) == 6)
            assert bytes(boot.cmd.image) == image and states == []
            release.set()
            await wait_for(lambda: len(states) == 4)
            assert sorted(states) == [(1, 1), (1, 2), (1, 3), (1, 4)]
        asyncio.run(main())
        boot.stop()
    """))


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
