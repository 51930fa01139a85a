"""Bodies for test_dfu_ota.py: firmware update of V1 hands over the message protocol, against the
simulated bootloader on a pseudo-terminal (slave 1)."""
import asyncio
import logging
import os
import threading
import time

import wv_zelto_sdk as wv
from isolated.common import error_of
from isolated.dfu import OTA, folder, on_bootloader, open_client, with_client
from sim import sim_bootloader as sb
from sim.protobuf import f_bytes
from sim.sim_bootloader import crc32_words, ota_response

z = wv.zelto


async def ended(reports):
    """Every state reported, once the update of slave 1 has ended."""
    await reports.ended(1, limit=20)
    return [s for _, s in reports.states]


async def updated(c, path, reports):
    """Updates slave 1 with the file `path`: every state reported, once the update has ended."""
    assert await c.start_dfu(1, path, 0, reports.on_state, reports.on_progress) == ()
    return await ended(reports)


async def again(boot, reports, path, image):
    # A reopened client works, and a second update of the same slave completes byte for byte.
    boot.leave_update_mode()
    boot.ota.script = None
    boot.ota.image_crc_wrong = False
    c = await open_client(boot)
    await c.get_led_info(1)
    reports.states.clear()
    assert await c.start_dfu(1, path, 0, reports.on_state, None) == ()
    assert await ended(reports) == [1, 2, 3, 4], reports.states
    assert bytes(boot.ota.image) == image and boot.ota.crc_ok


def update_transfers_the_image_and_reports():
    records, reports, boot, path, image = on_bootloader("ota", 1500)

    async def main(c):
        assert await c.start_dfu(1, path, 0, reports.on_state, reports.on_progress) == ()
        await reports.wait_for(lambda: (1, 4) in reports.states, limit=10)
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
        await reports.wait_for(lambda: len(reports.progress) == 3, limit=10)
        got = [p for _, p in reports.progress]
        want = [998 / 1500, 1497 / 1500, 1.0]
        assert all(abs(a - b) < 1e-6 for a, b in zip(got, want)), got
        assert reports.states == [(1, 1), (1, 2), (1, 3), (1, 4)]
        info = records.messages(OTA, logging.INFO)
        for line in ["start_dfu for slave[1]", "wait for device to enter OTA mode", "Device entered OTA prep mode",
                     "Device entered OTA mode", "Device validated FW info",
                     "Device validated FW info, send data, offset: 0", "OTA finished"]:
            assert line in info, line
        assert "Device send FW data, offset: 499" in records.messages(OTA, logging.DEBUG)
        builder = records.messages("wv_zelto_sdk.proto.zelto.msg_builder.zelto_msg_builder", logging.DEBUG)
        assert any(m.startswith('encode_app_to_mtr: {"otaOperationRequest"') for m in builder)
        await again(boot, reports, path, image)

    with_client(boot, main)


def image_beyond_64_kib():
    records, reports, boot, path, image = on_bootloader("ota", 70001, seed=3)

    async def main(c):
        await c.start_dfu(1, path, 0, reports.on_state, reports.on_progress)
        await reports.wait_for(lambda: (1, 4) in reports.states, limit=30)
        assert boot.ota.info[1] == 70001 and bytes(boot.ota.image) == image and boot.ota.crc_ok
        await again(boot, reports, path, image)

    with_client(boot, main)


def file_refused_before_the_hand_is_touched():
    records, reports, boot, path, image = on_bootloader("ota", 600)
    small = os.path.join(folder(), "small.bin")
    with open(small, "wb") as f:
        f.write(bytes(512))
    odd = os.path.join(folder(), "odd.bin")  # trailer names 9000 image bytes in a 600-byte file
    with open(odd, "wb") as f:
        f.write(bytes(582) + (9000).to_bytes(2, "big") + bytes(16))

    async def main(c):
        assert (await error_of(c.start_dfu(1, small, 0, reports.on_state, reports.on_progress))
                == "Error starting DFU: File size too small")
        assert (await error_of(c.start_dfu(1, odd, 0, reports.on_state, reports.on_progress))).startswith(
            "Error starting DFU: image size in the trailer (9000) does not fit the file (600 bytes)")
        assert boot.modbus_writes == [] and boot.ota.requests == []
        assert reports.states == [] and reports.progress == []
        errors = records.messages(OTA, logging.ERROR)
        assert "Error reading ota file, file_size: 512" in errors
        assert "Error loading ota file: File size too small" in errors
        assert await c.start_dfu(1, path, 0, reports.on_state, reports.on_progress) == ()
        await reports.wait_for(lambda: (1, 4) in reports.states, limit=10)
        assert bytes(boot.ota.image) == image

    with_client(boot, main)


def wait_secs_pauses_before_reopening():
    records, reports, boot, path, image = on_bootloader("ota", 600)

    async def main(c):
        t0 = time.monotonic()
        assert await c.start_dfu(1, path, 1, reports.on_state, reports.on_progress) == ()
        assert time.monotonic() - t0 >= 0.95
        await reports.wait_for(lambda: boot.first_update_byte_at is not None, limit=10)
        assert boot.first_update_byte_at - boot.entered_at >= 0.95
        await reports.wait_for(lambda: (1, 4) in reports.states, limit=10)
        assert bytes(boot.ota.image) == image
        await again(boot, reports, path, image)

    with_client(boot, main)


def second_started_warns_and_offset_at_the_end_waits_for_the_report():
    records, reports, boot, path, image = on_bootloader("ota", 700)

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

    async def main(c):
        assert await updated(c, path, reports) == [1, 2, 3, 4]
        assert [r["cmd"] for r in boot.ota.requests] == [1, 2, 3, 3]
        assert bytes(boot.ota.image) == image
        assert reports.progress == [(1, 1.0)]  # 201 bytes from 499 of 700
        await again(boot, reports, path, image)

    with_client(boot, main)


def refusals_end_the_update_aborted(case):
    records, reports, boot, path, image = on_bootloader("ota", 1200)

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

    async def main(c):
        got = await updated(c, path, reports)
        assert got[-1] == 5, got
        errors = records.messages(OTA, logging.ERROR)
        want = {"enter": "Device failed to enter OTA mode, status: FATAL_OTA_DISABLED (13)",
                "info": "Device failed to validate FW info, status: ERR_FW_INFO_WRONG (9)",
                "crc": "Device refused FW data, status: ERR_FW_CRC_CHECK (11)",
                "offset": "Device named a new offset 3 times in a row, last: 499",
                "silent": "no reply to SendFwData from slave[1] within 403 ms"}[case]
        assert want in errors, errors
        data = [r for r in boot.ota.requests if r["cmd"] == 3]
        if case in ("offset", "silent"):
            assert [r["data"].get(1, 0) for r in data] == [0, 499, 499, 499]
        if case == "crc":
            assert len(data) == 3  # the module did not send chunk 0 again
        n = len(boot.ota.requests)
        await asyncio.sleep(0.5)
        assert len(boot.ota.requests) == n  # nothing after Aborted
        await again(boot, reports, path, image)

    with_client(boot, main)


def responses_from_another_motor_board_are_ignored(case):
    records, reports, boot, path, image = on_bootloader("ota", 1200)
    boot.ota_other_refuses_first = case == "other_refuses_first"
    boot.ota_source = 2 if case == "other_refuses_first" else 11

    async def main(c):
        got = await updated(c, path, reports)
        debug = records.messages(OTA, logging.DEBUG)
        assert "OTA response from module 11 ignored: the update is for slave[1]" in debug, debug
        if case == "other_refuses_first":
            assert got == [1, 2, 3, 4], got
            assert bytes(boot.ota.image) == image and boot.ota.crc_ok
            offsets = [r["data"].get(1, 0) for r in boot.ota.requests if r["cmd"] == 3]
            assert offsets == [0, 499, 998], offsets
        else:
            assert got == [1, 5], got
            assert "no reply to EnterOta from slave[1] within 317 ms" in records.messages(OTA, logging.ERROR)
            assert [r["cmd"] for r in boot.ota.requests] == [1]
        boot.ota_source = 2
        await again(boot, reports, path, image)

    with_client(boot, main)


def messages_seen_during_the_update_are_logged_without_keys():
    records, reports, boot, path, image = on_bootloader("ota", 700)
    echoed = f_bytes(4, f_bytes(1, b"KEY-9f3a"))  # UAppToMtr { factory_req { operation_key } }

    def script(req):
        if req["cmd"] == sb.OTACMD_SEND_FW_INFO:
            boot._write(sb.mxdk_frame(echoed, destination=2, source=3))
        return ...

    boot.ota.script = script

    async def main(c):
        assert await updated(c, path, reports) == [1, 2, 3, 4]
        received = [m for m in records.messages(OTA, logging.DEBUG) if m.startswith("Received message: Zelto(App2Mtr(")]
        assert received and all("<redacted>" in m for m in received), received
        assert not any("KEY-9f3a" in m for m in records.messages())
        await again(boot, reports, path, image)

    with_client(boot, main)


def completion_report_that_cannot_be_rendered():
    records, reports, boot, path, image = on_bootloader("ota", 700)

    def script(req):
        if req["cmd"] == sb.OTACMD_SEND_FW_DATA and req["data"].get(1, 0) == 499:
            boot.ota.image += req["data"][2]
            return [ota_response(99, sb.OK_FW_UPDATED, 700)]
        return ...

    boot.ota.script = script

    async def main(c):
        assert await updated(c, path, reports) == [1, 2, 3, 4]
        assert "OTA finished" in records.messages(OTA, logging.INFO)
        boot.mode = "modbus"
        await again(boot, reports, path, image)

    with_client(boot, main)


def cancelled_during_wait_secs():
    records, reports, boot, path, image = on_bootloader("ota", 600)

    async def main(c):
        t0 = time.monotonic()
        try:
            await asyncio.wait_for(c.start_dfu(1, path, 30, reports.on_state, reports.on_progress), 0.5)
        except asyncio.TimeoutError:
            pass
        assert time.monotonic() - t0 < 3
        assert await ended(reports) == [1, 5]
        assert "slave[1] waits in update mode until an update completes" in records.messages(OTA, logging.WARNING)
        await asyncio.sleep(0.3)
        assert boot.ota.requests == []
        await again(boot, reports, path, image)

    with_client(boot, main)
