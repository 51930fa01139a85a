"""Firmware update of V1 hands over the message protocol, against the simulated bootloader on a
pseudo-terminal: OTA requests in hand frames, the hand's OTA responses read back through a
frame parser. Each body runs in its own interpreter (init_config is once per process)."""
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
from sim import sim_bootloader as sb
from sim.sim_bootloader import SimBootloader, pattern, ota_image_file, ota_response, crc32_words
z.init_config(z.ZeltoFirmwareType.V1Touch)

tmp = tempfile.mkdtemp()
def firmware(size, seed=1, version=0x0102):
    image = pattern(size, seed)
    path = os.path.join(tmp, f"ota_{size}_{seed}.bin")
    with open(path, "wb") as f:
        f.write(ota_image_file(image, version))
    return path, image

states, progress = [], []
def on_state(slave, state): states.append((slave, state))
def on_progress(slave, p): progress.append((slave, p))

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

def lines(level, name="wv_zelto_sdk.zelto.device_ota"):
    return [m for n, l, m in records if n == name and l == level]

async def ended():
    await wait_for(lambda: (1, 4) in states or (1, 5) in states, limit=20)
    return [s for _, s in states]

async def again(boot, path, image):
    # A reopened client works, and a second update of the same slave completes byte for byte.
    boot.leave_update_mode()
    boot.ota.script = None
    boot.ota.image_crc_wrong = False
    c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
    await c.get_led_info(1)
    states.clear()
    assert await c.start_dfu(1, path, 0, on_state, None) == ()
    assert await ended() == [1, 2, 3, 4], states
    assert bytes(boot.ota.image) == image and boot.ota.crc_ok
"""


def body(code):
    return PRELUDE + textwrap.dedent(code)


def test_update_transfers_the_image_and_reports(run_isolated):
    run_isolated(body("""
        boot = SimBootloader("ota", slave_id=1).start()
        path, image = firmware(1500)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            assert await c.start_dfu(1, path, 0, on_state, on_progress) == ()
            await wait_for(lambda: (1, 4) in states)
            ota = boot.ota
            assert bytes(ota.image) == image and ota.crc_ok
            assert ota.info == (0x0102, 1500, crc32_words(image))
            assert boot.modbus_writes == [(1, 900, 1)]
            reqs = ota.requests
            assert [r["cmd"] for r in reqs] == [1, 2, 3, 3, 3, 3]
            assert [r["data"][1] if 1 in r["data"] else 0 for r in reqs[2:]] == [0, 499, 998, 1497]
            assert [len(r["data"][2]) for r in reqs[2:]] == [499, 499, 499, 3]
            # 200 ms before the firmware info, and before the chunk at offset 0.
            assert reqs[1]["t"] - reqs[0]["t"] >= 0.19 and reqs[2]["t"] - reqs[1]["t"] >= 0.19
            # Enter and info go to the motor board (module 2); data to the slave id below 10: 2.
            assert {d for d, s, p in ota.frames} == {2} and {s for d, s, p in ota.frames} == {3}
            await wait_for(lambda: len(progress) == 3)
            got = [p for _, p in progress]
            want = [998 / 1500, 1497 / 1500, 1.0]
            assert all(abs(a - b) < 1e-6 for a, b in zip(got, want)), got
            assert states == [(1, 1), (1, 2), (1, 3), (1, 4)]
            info = lines(logging.INFO)
            for line in ["start_dfu for slave[1]", "wait for device to enter OTA mode", "Device entered OTA prep mode",
                         "Device entered OTA mode", "Device validated FW info",
                         "Device validated FW info, send data, offset: 0", "OTA finished"]:
                assert line in info, line
            assert "Device send FW data, offset: 499" in lines(logging.DEBUG)
            assert any(m.startswith("encode_app_to_mtr: {\\"otaOperationRequest\\"") for m in
                       lines(logging.DEBUG, "wv_zelto_sdk.proto.zelto.msg_builder.zelto_msg_builder"))
            await again(boot, path, image)
        asyncio.run(main())
        boot.stop()
    """))


def test_image_beyond_64_kib(run_isolated):
    # The trailer carries the size's low 16 bits; the rest comes from the file: the whole image,
    # and not a byte of the trailer, reaches the hand.
    run_isolated(body("""
        boot = SimBootloader("ota").start()
        path, image = firmware(70001, seed=3)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            await c.start_dfu(1, path, 0, on_state, on_progress)
            await wait_for(lambda: (1, 4) in states, limit=30)
            assert boot.ota.info[1] == 70001 and bytes(boot.ota.image) == image and boot.ota.crc_ok
            await again(boot, path, image)
        asyncio.run(main())
        boot.stop()
    """))


def test_file_refused_before_the_hand_is_touched(run_isolated):
    # A file that cannot be sent fails the start before update mode is asked for; the slave stays
    # Idle and takes a good file afterwards.
    run_isolated(body("""
        boot = SimBootloader("ota").start()
        small = os.path.join(tmp, "small.bin")
        with open(small, "wb") as f:
            f.write(bytes(512))
        odd = os.path.join(tmp, "odd.bin")  # trailer names 9000 image bytes in a 600-byte file
        with open(odd, "wb") as f:
            f.write(bytes(582) + (9000).to_bytes(2, "big") + bytes(16))
        path, image = firmware(600)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            assert await error_of(c.start_dfu(1, small, 0, on_state, on_progress)) == \
                "Error starting DFU: File size too small"
            assert (await error_of(c.start_dfu(1, odd, 0, on_state, on_progress))).startswith(
                "Error starting DFU: image size in the trailer (9000) does not fit the file (600 bytes)")
            assert boot.modbus_writes == [] and boot.ota.requests == []
            assert states == [] and progress == []
            errors = lines(logging.ERROR)
            assert "Error reading ota file, file_size: 512" in errors
            assert "Error loading ota file: File size too small" in errors
            assert await c.start_dfu(1, path, 0, on_state, on_progress) == ()
            await wait_for(lambda: (1, 4) in states)
            assert bytes(boot.ota.image) == image
        asyncio.run(main())
        boot.stop()
    """))


def test_wait_secs_pauses_before_reopening(run_isolated):
    run_isolated(body("""
        boot = SimBootloader("ota").start()
        path, image = firmware(600)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            t0 = time.monotonic()
            assert await c.start_dfu(1, path, 1, on_state, on_progress) == ()
            assert time.monotonic() - t0 >= 0.95
            await wait_for(lambda: boot.first_update_byte_at is not None)
            assert boot.first_update_byte_at - boot.entered_at >= 0.95
            await wait_for(lambda: (1, 4) in states)
            assert bytes(boot.ota.image) == image
            await again(boot, path, image)
        asyncio.run(main())
        boot.stop()
    """))


def test_second_started_warns_and_offset_at_the_end_waits_for_the_report(run_isolated):
    # An offset at the image size sends nothing more: the update waits for the completion report.
    run_isolated(body("""
        boot = SimBootloader("ota").start()
        path, image = firmware(700)
        def script(req):
            if req["cmd"] == sb.OTACMD_ENTER_OTA:
                return [ota_response(1, sb.OK_ENTER_OTA_PREP), ota_response(1, sb.OK_OTA_STARTED),
                        ota_response(1, sb.OK_OTA_STARTED)]
            if req["cmd"] == sb.OTACMD_SEND_FW_DATA and req["data"].get(1, 0) == 499:
                boot.ota.image += req["data"][2]
                threading.Timer(0.5, lambda: boot._reply(sb.mxdk_frame(ota_response(3, sb.OK_FW_UPDATED)))).start()
                return [ota_response(3, sb.OK_FW_DATA_ACCEPTED, 700)]
            return ...
        boot.ota.script = script
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            await c.start_dfu(1, path, 0, on_state, on_progress)
            assert await ended() == [1, 2, 3, 4]
            assert [r["cmd"] for r in boot.ota.requests] == [1, 2, 3, 3]
            assert bytes(boot.ota.image) == image
            assert progress == [(1, 1.0)]  # 201 bytes from 499 of 700
            await again(boot, path, image)
        asyncio.run(main())
        boot.stop()
    """))


@pytest.mark.parametrize("case", ["enter", "info", "crc", "offset", "silent"])
def test_refusals_end_the_update_aborted(run_isolated, case):
    run_isolated(body(f"""
        boot = SimBootloader("ota").start()
        case = {case!r}
        path, image = firmware(1200)
        def script(req):
            if case == "enter" and req["cmd"] == sb.OTACMD_ENTER_OTA:
                return [ota_response(1, sb.OK_ENTER_OTA_PREP), ota_response(1, 13)]
            if case == "info" and req["cmd"] == sb.OTACMD_SEND_FW_INFO:
                return [ota_response(2, 9)]
            if case == "offset" and req["cmd"] == sb.OTACMD_SEND_FW_DATA and req["data"].get(1, 0) >= 499:
                return [ota_response(3, 10, 499)]
            if case == "silent" and req["cmd"] == sb.OTACMD_SEND_FW_DATA and req["data"].get(1, 0) >= 499:
                return []
            return ...
        boot.ota.script = script
        if case == "crc":
            boot.ota.image_crc_wrong = True
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            assert await c.start_dfu(1, path, 0, on_state, on_progress) == ()
            got = await ended()
            assert got[-1] == 5, got
            errors = lines(logging.ERROR)
            want = {{"enter": "Device failed to enter OTA mode, status: FATAL_OTA_DISABLED (13)",
                     "info": "Device failed to validate FW info, status: ERR_FW_INFO_WRONG (9)",
                     "crc": "Device refused FW data, status: ERR_FW_CRC_CHECK (11)",
                     "offset": "Device named a new offset 3 times in a row, last: 499",
                     "silent": "no reply to SendFwData from slave[1] within 403 ms"}}[case]
            assert want in errors, errors
            data = [r for r in boot.ota.requests if r["cmd"] == 3]
            if case == "offset":
                assert [r["data"].get(1, 0) for r in data] == [0, 499, 499, 499]
            if case == "silent":
                assert [r["data"].get(1, 0) for r in data] == [0, 499, 499, 499]
            if case == "crc":
                assert len(data) == 3  # the module did not send chunk 0 again
            n = len(boot.ota.requests)
            await asyncio.sleep(0.5)
            assert len(boot.ota.requests) == n  # nothing after Aborted
            await again(boot, path, image)
        asyncio.run(main())
        boot.stop()
    """), timeout=180)


def test_completion_report_that_cannot_be_rendered(run_isolated):
    # A completion report whose cmd_code is outside the known codes has no JSON text; it still
    # completes the update.
    run_isolated(body("""
        boot = SimBootloader("ota").start()
        path, image = firmware(700)
        def script(req):
            if req["cmd"] == sb.OTACMD_SEND_FW_DATA and req["data"].get(1, 0) == 499:
                boot.ota.image += req["data"][2]
                return [ota_response(99, sb.OK_FW_UPDATED, 700)]
            return ...
        boot.ota.script = script
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            await c.start_dfu(1, path, 0, on_state, on_progress)
            assert await ended() == [1, 2, 3, 4]
            assert "OTA finished" in lines(logging.INFO)
            boot.mode = "modbus"
            await again(boot, path, image)
        asyncio.run(main())
        boot.stop()
    """))


def test_cancelled_during_wait_secs(run_isolated):
    run_isolated(body("""
        boot = SimBootloader("ota").start()
        path, image = firmware(600)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            t0 = time.monotonic()
            try:
                await asyncio.wait_for(c.start_dfu(1, path, 30, on_state, on_progress), 0.5)
            except asyncio.TimeoutError:
                pass
            assert time.monotonic() - t0 < 3
            assert await ended() == [1, 5]
            assert "slave[1] waits in update mode until an update completes" in lines(logging.WARNING)
            await asyncio.sleep(0.3)
            assert boot.ota.requests == []
            await again(boot, path, image)
        asyncio.run(main())
        boot.stop()
    """))


def test_interpreter_exit_during_an_ota_update(run_isolated):
    r = run_isolated(body("""
        boot = SimBootloader("ota").start()
        boot.stall_after = 4
        path, _ = firmware(5000)
        async def main():
            c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
            await c.start_dfu(1, path, 0, lambda s, v: time.sleep(0.05), lambda s, p: time.sleep(0.05))
            await asyncio.sleep(0.3)
        asyncio.run(main())
        print("exiting")
    """))
    assert r.stdout.strip().endswith("exiting")
    assert "Fatal Python error" not in r.stderr
