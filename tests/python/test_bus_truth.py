"""Every answer is its own request's: bytes that arrived before a request are never taken as its
reply, nor is a late reply or the retry's that took it; every name of one device is one link; a firmware update holds its port; and the CAN FD link
checks what it is told (write echoes, closed clients, padded frames)."""
import asyncio
import os
import re
import time

import pytest

from isolated import bus_truth
from sim.sim_hand import CanFdHand, Fault, SimHand, canfd_padded

wv = pytest.importorskip("wv_zelto_sdk")
z = wv.zelto

SN, FW = "ZH1T-SIM-0001", "V1.3.2-touch"  # the simulated V1Touch hand's two texts of one shape


class DuplicatingHand(SimHand):
    """Sends some replies twice, as a second responder or an echoing adapter would: `again(req)`
    says whether, `gap` how long after the first (None: in the same write)."""

    def __init__(self, again, gap):
        super().__init__("V1Touch")
        self.again, self.gap = again, gap
        self.duplicated = 0

    def _respond(self, req, reply, fault):
        if fault is not None or not self.again(req):
            return super()._respond(req, reply, fault)
        self.duplicated += 1
        if self.gap is None:
            return self._send(reply + reply, req)
        self._send(reply, req)
        time.sleep(self.gap)
        self._send(reply, req)


def text_read(req):
    return req.function == 4 and req.address in (3000, 3010) and req.word == 10


async def ten_rounds(client, pause):
    wrong = 0
    for _ in range(10):
        for call, want in ((client.get_device_sn, SN), (client.get_device_fw_version, FW)):
            wrong += await call(1) != want
            if pause:
                await asyncio.sleep(pause)
    return wrong


def test_one_duplicated_reply_misaligns_nothing():
    first = [True]

    def once(req):
        if text_read(req) and req.address == 3010 and first[0]:
            first[0] = False
            return True
        return False

    with DuplicatingHand(once, 0.0) as hand:
        async def body():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            return await ten_rounds(c, 0.01)

        assert asyncio.run(body()) == 0
        assert hand.duplicated == 1


# (gap of the second copy after the reply, pause between calls): the copy lands before the next
# request is written (the simulated hand is a thread of this process, so a pause leaves it room); a
# copy that lands after the request cannot be told from an answer.
@pytest.mark.parametrize("gap, pause", [(None, 0), (None, 0.01), (None, 0.02), (0.0, 0.01), (0.0, 0.02),
                                        (0.0, 0.05), (0.002, 0.01), (0.002, 0.02), (0.002, 0.05)])
@pytest.mark.serial
def test_every_reply_duplicated_misaligns_nothing(gap, pause):
    with DuplicatingHand(text_read, gap) as hand:
        async def body():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            return await ten_rounds(c, pause)

        assert asyncio.run(body()) == 0
        assert hand.duplicated == 20


@pytest.mark.serial
def test_a_late_first_reply_shifts_no_later_answer(run_isolated):
    """A read whose first attempt is answered late, just as its retry goes out (the 51.9 ms answer
    window of a one-register read at 115200 baud and the 20 ms quiet wait after it end near 72 ms),
    and six back-to-back reads of other registers after it: none returns another's value."""
    delays = [71 + 0.25 * i for i in range(17)]  # 71 to 75 ms
    out = run_isolated(bus_truth.late_first_reply_shifts_nothing, delays, 3).stdout
    assert re.search(r"^wrong: \[\]$", out, re.M), out
    # The trials did reach the case: in some the late reply came after the retry's request.
    taken = int(re.search(r"^late after the retry: (\d+) of", out, re.M).group(1))
    assert taken > 0, out


@pytest.fixture
def names(hand, tmp_path):
    """Three names of the simulated hand's port: its path, a symlink, and a path through `..`."""
    link = tmp_path / "usb-hand-if00"
    link.symlink_to(hand.path)
    folder, leaf = os.path.split(hand.path)
    return hand.path, str(link), os.path.join(folder, "..", os.path.basename(folder), leaf)


def test_every_name_of_a_port_is_one_link(hand, names):
    path, link, dotted = names
    positions, speeds = [1, 2, 3, 4, 5, 6], [11, 12, 13, 14, 15, 16]
    hand.bank.set_input(1, 2000, positions)
    hand.bank.set_input(1, 2006, speeds)

    async def body():
        a = await z.modbus_open(path, z.Baudrate.Baud115200)
        for other in (link, dotted):
            with pytest.raises(RuntimeError) as refused:
                await z.modbus_open(other, z.Baudrate.Baud57600)
            assert str(refused.value) == f"Failed to open Modbus context: port {other} is already open at 115200 baud"
        with pytest.raises(BaseException) as refused:
            z.PyModbusClient(link, 57600, 1)
        assert str(refused.value) == f"Failed to open serial port: port {link} is already open at 115200 baud"
        b = await z.modbus_open(link, z.Baudrate.Baud115200)
        c = z.PyModbusClient(dotted, 115200, 1)
        clients = (a, b, c)
        calls = [clients[i % 3].get_finger_positions(1) if i % 2 else clients[i % 3].get_finger_speeds(1)
                 for i in range(200)]
        results = await asyncio.gather(*calls)
        wrong = [(i, r) for i, r in enumerate(results) if list(r) != (positions if i % 2 else speeds)]
        assert wrong == []
        assert hand.overlaps() == []
        # One link: a close through one name closes them all.
        assert await z.modbus_close(b) == ()
        with pytest.raises(RuntimeError) as closed:
            await a.get_sku_type(1)
        assert str(closed.value) == f"Error getting sku type: port {path} is closed; open it again with modbus_open"

    asyncio.run(body())


def test_a_new_link_waits_out_the_window_its_closed_predecessor_left(hand, names):
    """A call abandoned just before its link is closed may still be answered: the device's next
    link, under whatever name, does not take that answer for its own first request's."""
    path, link, _ = names
    positions, speeds = [1, 2, 3, 4, 5, 6], [11, 12, 13, 14, 15, 16]
    hand.bank.set_input(1, 2000, positions)
    hand.bank.set_input(1, 2006, speeds)
    # The abandoned reply comes 20 ms after its request; a request that followed at once would be
    # answered 15 ms after it, later than that.
    hand.faults.push(Fault("late", delay=0.02), Fault("late", delay=0.015))

    async def body():
        a = await z.modbus_open(path, z.Baudrate.Baud115200)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(a.get_finger_positions(1), 0.01)
        assert await z.modbus_close(a) == ()
        b = await z.modbus_open(link, z.Baudrate.Baud115200)
        assert list(await b.get_finger_speeds(1)) == speeds

    asyncio.run(body())


def test_a_path_that_does_not_exist_fails_as_before(tmp_path):
    missing = str(tmp_path / "nothing-here")

    async def body():
        with pytest.raises(RuntimeError) as info:
            await z.modbus_open(missing, z.Baudrate.Baud115200)
        assert str(info.value) == f"Failed to open Modbus context: {missing}: No such file or directory (os error 2)"

    asyncio.run(body())


@pytest.mark.parametrize("kind", ["/dev/null", "regular file", "directory"])
def test_a_path_that_is_no_serial_port_is_named_with_the_problem(tmp_path, kind):
    if kind == "regular file":
        path = str(tmp_path / "notes.txt")
        with open(path, "w") as f:
            f.write("not a port\n")
    elif kind == "directory":
        path = str(tmp_path)
    else:
        path = kind
    # The system's reason: the port requests of a terminal are refused, or a directory is no file.
    reason = "Is a directory (os error 21)" if kind == "directory" else "Inappropriate ioctl for device (os error 25)"
    expected = f"{path} is not a serial port ({reason})"
    parser = getattr(wv, "MessageParser", None)
    openers = [
        ("Failed to open Modbus context: ", lambda: z.modbus_open(path, z.Baudrate.Baud115200)),
        ("Failed to open serial port: ", lambda: wv.PySerialStream(path, 115200).start_data_stream(parser("x", wv.MsgType.Qab))),
        ("Failed to open serial port: ", lambda: wv.qab.PyQabDevice(path, 115200).start_data_stream(parser("x", wv.MsgType.Qab))),
    ]
    if parser is None:
        openers = openers[:1]

    async def body():
        for prefix, call in openers:
            with pytest.raises(RuntimeError) as info:
                await call()
            assert str(info.value) == prefix + expected

    asyncio.run(body())


def test_open_during_a_serial_update_is_refused_and_the_update_completes(run_isolated, tmp_path):
    run_isolated(bus_truth.open_refused_while_a_serial_update_runs, str(tmp_path))


def test_canfd_update_on_a_chattering_bus_ends_aborted_within_its_waits(run_isolated):
    run_isolated(bus_truth.canfd_update_on_a_chattering_bus_ends_aborted)


@pytest.mark.parametrize("link, shape", [
    ("serial", "crc mismatch: received <redacted>, calculated <redacted>"),
    ("canfd", "crc check failed, expected: <redacted>, calculated: <redacted>"),
])
def test_no_checksum_of_a_secret_frame_in_any_text(run_isolated, link, shape):
    out = run_isolated(bus_truth.secret_checksums, link, env={"NO_COLOR": "1"}).stdout
    errors = [line[len("error: "):] for line in out.splitlines() if line.startswith("error: ")]
    assert len(errors) == 3, errors
    checksums = [int(v) for v in re.search(r"^checksums: (.*)$", out, re.M).group(1).split()]
    lines = [line for line in out.splitlines() if not line.startswith("checksums: ")]
    assert any(line.startswith("record: ") for line in lines), out
    assert link == "canfd" or any("TRACE" in line for line in lines), out
    assert any(shape in line for line in lines), out
    for line in lines:
        if "crc" in line:
            assert shape in line, line
        for c in checksums:
            assert f"{c:#06x}" not in line and f"{c:#x}" not in line, (c, line)
            if c >= 1000:
                assert not re.search(rf"\b{c}\b", line), (c, line)


@pytest.mark.parametrize("flip", [6, 7])
def test_corrupted_canfd_echo_fails_the_write(run_isolated, flip):
    run_isolated(bus_truth.corrupted_canfd_echo_fails_the_write, flip)


@pytest.mark.parametrize("count, unpadded, frame", [(6, 17, 20), (10, 25, 32), (24, 53, 64), (1, 7, 7)])
def test_simulated_canfd_hand_pads_replies_to_frame_lengths(count, unpadded, frame):
    hand = CanFdHand("V2Basic")
    request = bytes([1, 4, 0x0B, 0xB8, 0, count])  # input registers from 3000
    hand.transmit(1, (1 << 16) | 0x100 | 8, list(request) + [0, 0])
    reply_id, data = hand.receive(1)
    assert reply_id & 0xFF == unpadded and len(data) == frame
    assert data[unpadded:] == bytes(frame - unpadded)
    write = bytes([1, 6, 0x03, 0xF2, 0, 5])
    hand.transmit(1, (1 << 16) | 0x100 | 8, list(write) + [0, 0])
    reply_id, echo = hand.receive(1)
    assert reply_id & 0xFF == 8 and len(echo) == 8
    assert canfd_padded(b"x" * 9) == b"x" * 9 + bytes(3)
