"""PySerialStream against a simulated device on a pseudo-terminal: opening, feeding a copy of a
MessageParser from the port, and ordered writes."""
import asyncio
import json
import time

import pytest

import wv_zelto_sdk as wv
from isolated import serial_stream
from isolated.common import wait_for
from sim.sim_kit import SimFrameDevice, kit_frame, msg_id_payload


@pytest.fixture
def dev():
    with SimFrameDevice() as d:
        yield d


def test_constructor_and_signatures():
    wv.PySerialStream("/dev/does-not-exist", 115200)
    wv.PySerialStream(port_name="x", baudrate=2**32 - 1)
    with pytest.raises(OverflowError):
        wv.PySerialStream("x", 2**32)
    with pytest.raises(TypeError, match="baudrate"):
        wv.PySerialStream("x", "115200")
    with pytest.raises(TypeError, match="port_name"):
        wv.PySerialStream(5, 115200)
    assert wv.PySerialStream.__text_signature__ == "(port_name, baudrate)"
    assert wv.PySerialStream.start_data_stream.__text_signature__ == "($self, py_parser)"
    assert wv.PySerialStream.write_data.__text_signature__ == "($self, data)"


def test_argument_errors_start_nothing(dev):
    async def body():
        s = wv.PySerialStream(dev.path, 115200)
        with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as e:
            s.write_data("ab")
        assert "data" in str(e.value)
        with pytest.raises(OverflowError):
            s.write_data([1, 256])
        with pytest.raises(TypeError, match="data"):
            s.write_data([1, "2"])
        with pytest.raises(TypeError, match="data"):
            s.write_data(7)
        with pytest.raises(TypeError, match="py_parser"):
            s.start_data_stream("not a parser")

    asyncio.run(body())


def test_calls_need_a_running_loop():
    s = wv.PySerialStream("/dev/does-not-exist", 115200)
    with pytest.raises(RuntimeError):
        s.write_data(b"\x01")
    with pytest.raises(RuntimeError):
        s.start_data_stream(wv.MessageParser("x", wv.MsgType.Qab))


def test_write_before_open_resolves_to_none_and_writes_nothing(dev):
    async def body():
        s = wv.PySerialStream(dev.path, 115200)
        assert await s.write_data(b"\x01\x02") is None
        assert await s.write_data([1, 2]) is None

    asyncio.run(body())
    time.sleep(0.1)
    assert dev.received() == b""


def test_open_failure_is_a_runtime_error():
    async def body():
        s = wv.PySerialStream("/dev/does-not-exist-wv", 115200)
        with pytest.raises(RuntimeError) as e:
            await s.start_data_stream(wv.MessageParser("x", wv.MsgType.Qab))
        assert str(e.value).startswith("Failed to open serial port: ")
        assert await s.write_data(b"\x01") is None  # still nothing to write to

    asyncio.run(body())


def test_received_frames_reach_the_dispatch_under_the_port_name(dev, replies):
    async def body():
        s = wv.PySerialStream(dev.path, 115200)
        parser = wv.MessageParser("ignored", wv.MsgType.Qab)
        first = kit_frame(2, 1, msg_id_payload(1))
        # Bytes the parser holds unparsed are carried into the reader's copy.
        parser.receive_data("ignored", first[:5])
        assert await s.start_data_stream(parser) is None
        dev.write(first[5:])
        dev.write(kit_frame(2, 1, msg_id_payload(2)) + b"noise" + kit_frame(2, 1, msg_id_payload(3))[:4])
        dev.write(kit_frame(2, 1, msg_id_payload(3))[4:])
        await wait_for(lambda: len(replies) >= 3)
        await asyncio.sleep(0.1)
        # The object handed in is not fed: its own buffer still holds its five bytes.
        parser.receive_data("ignored", first[5:])
        return parser

    asyncio.run(body())
    ids = [json.loads(t)["Dongle2App"]["msgId"] for _, t in replies]
    assert ids == [1, 2, 3, 1]
    assert [d for d, _ in replies[:3]] == [dev.path] * 3


def test_stream_started_from_the_parsers_own_callable_decodes_no_frame_twice(dev, replies):
    """Started while the parser delivers a chunk (from its callable at the first reply), the
    reader's copy starts after the bytes that delivery has taken: the rest of that chunk is
    decoded once, by the delivering call, and the copy decodes what the port brings."""
    async def body():
        s = wv.PySerialStream(dev.path, 115200)
        parser = wv.MessageParser("ignored", wv.MsgType.Qab)
        started = []

        def cb(device_id, text):
            replies.append((device_id, text))
            if not started:
                started.append(s.start_data_stream(parser))

        wv.set_msg_resp_callback(cb)
        third = kit_frame(2, 1, msg_id_payload(3))
        parser.receive_data("fed", kit_frame(2, 1, msg_id_payload(1)) + kit_frame(2, 1, msg_id_payload(2)) + third[:6])
        assert await started[0] is None
        dev.write(third[6:] + kit_frame(2, 1, msg_id_payload(4)))
        await wait_for(lambda: len(replies) >= 3)
        await asyncio.sleep(0.1)
        # The object handed in keeps its own bytes: the start of frame 3.
        parser.receive_data("fed", third[6:])

    asyncio.run(body())
    got = [(d, json.loads(t)["Dongle2App"]["msgId"]) for d, t in replies]
    assert got == [("fed", 1), ("fed", 2), (dev.path, 4), ("fed", 3)]


def test_writes_reach_the_wire_whole_and_in_order(dev):
    frames = [kit_frame(1, 3, bytes([i]) * (50 + i)) for i in range(20)]

    async def body():
        s = wv.PySerialStream(dev.path, 115200)
        assert await s.start_data_stream(wv.MessageParser(dev.path, wv.MsgType.Qab)) is None
        assert await s.write_data(b"") is None
        pending = [s.write_data(f) for f in frames]
        assert await asyncio.gather(*pending) == [None] * len(frames)
        await wait_for(lambda: len(dev.received()) >= sum(map(len, frames)))

    asyncio.run(body())
    assert dev.received() == b"".join(frames)


def test_cancelled_write_still_puts_its_whole_frame_on_the_wire(dev):
    data = bytes(range(256)) * 4096  # far more than the terminal buffers hold

    async def body():
        s = wv.PySerialStream(dev.path, 115200)
        assert await s.start_data_stream(wv.MessageParser(dev.path, wv.MsgType.Qab)) is None
        dev.hold_after(1000)
        write = s.write_data(data)
        await wait_for(lambda: len(dev.received()) >= 1000)  # the write is under way and waits
        write.cancel()
        await asyncio.sleep(0.3)  # time for the cancellation to reach the runtime
        dev.hold_after(None)
        await wait_for(lambda: len(dev.received()) >= len(data))
        assert await s.write_data(b"\x01\x02") is None  # the stream still writes afterwards
        await wait_for(lambda: len(dev.received()) >= len(data) + 2)

    asyncio.run(body())
    assert dev.received() == data + b"\x01\x02"


def test_second_start_while_the_reader_runs_is_refused(dev, replies):
    async def body():
        s = wv.PySerialStream(dev.path, 115200)
        parser = wv.MessageParser(dev.path, wv.MsgType.Qab)
        assert await s.start_data_stream(parser) is None
        with pytest.raises(RuntimeError, match=f"^a data stream is already running on {dev.path}$"):
            await s.start_data_stream(parser)
        assert await s.write_data([7, 8, 9]) is None
        await wait_for(lambda: dev.received() == bytes([7, 8, 9]))
        dev.write(b"".join(kit_frame(2, 1, msg_id_payload(i)) for i in range(1, 101)))
        await wait_for(lambda: len(replies) == 100)
        assert [json.loads(t)["Dongle2App"]["msgId"] for _, t in replies] == list(range(1, 101))

    asyncio.run(body())


def test_read_error_ends_the_reader_with_its_lines_and_a_new_start_is_accepted(run_isolated):
    """The port is the controlling terminal of a new session; put in the background of that
    session, the reader's next read fails with EIO (as when an adapter is unplugged)."""
    run_isolated(serial_stream.read_error_ends_the_reader_with_its_lines_and_a_new_start_is_accepted)


def test_end_of_stream_ends_the_reader_with_its_lines(run_isolated):
    r = run_isolated(serial_stream.end_of_stream_ends_the_reader_with_its_lines)


@pytest.mark.parametrize("run", range(5))
def test_exit_while_frames_flow(run_isolated, run):
    run_isolated(serial_stream.exit_while_frames_flow)
