"""Bodies for test_serial_stream.py that need a process of their own."""
import asyncio
import fcntl
import os
import signal
import subprocess
import sys
import termios
import threading
import time

import wv_zelto_sdk as wv
from isolated.common import Records
from isolated.common import wait_for as common_wait_for
from sim.sim_kit import SimFrameDevice, kit_frame, msg_id_payload


def read_error_ends_the_reader_with_its_lines_and_a_new_start_is_accepted():
    os.setsid()
    records = Records()

    dev = SimFrameDevice()
    ctty = os.open(dev.path, os.O_RDWR)
    fcntl.ioctl(ctty, termios.TIOCSCTTY, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    other = subprocess.Popen([sys.executable, "-c", "import os, time; os.setpgid(0, 0); time.sleep(60)"])
    for _ in range(100):
        if os.getpgid(other.pid) == other.pid:
            break
        time.sleep(0.02)
    got = []
    wv.set_msg_resp_callback(lambda d, t: got.append(t))

    def wait_for(cond):
        return common_wait_for(cond, detail=lambda: records.items)

    async def body():
        s = wv.PySerialStream(dev.path, 115200)
        parser = wv.MessageParser(dev.path, wv.MsgType.Qab)
        assert await s.start_data_stream(parser) is None
        dev.write(kit_frame(2, 1, msg_id_payload(1)) + kit_frame(2, 1, msg_id_payload(2)))
        await wait_for(lambda: len(got) == 2)
        os.tcsetpgrp(ctty, other.pid)  # we are in the background now
        dev.write(kit_frame(2, 1, msg_id_payload(3)))
        await wait_for(lambda: any("end of loop" in m for _, _, m in records))
        os.tcsetpgrp(ctty, os.getpgrp())
        assert await s.start_data_stream(parser) is None
        dev.write(kit_frame(2, 1, msg_id_payload(4)))
        await wait_for(lambda: len(got) == 3)
    try:
        asyncio.run(body())
    finally:
        other.kill()
    assert [t for t in got] == ['{"Dongle2App":{"msgId":1}}', '{"Dongle2App":{"msgId":2}}',
                                '{"Dongle2App":{"msgId":4}}'], got
    serial = [(l, m) for n, l, m in records if n == "wv_zelto_sdk.serial.serialport"]
    assert serial[:3] == [(20, "Connected to port: " + dev.path),
                          (40, "failed to read from serial port: Input/output error"),
                          (20, "listen_serial_stream, end of loop")], serial
    assert serial[3:] == [(20, "Connected to port: " + dev.path)], serial


def hang_up(dev):
    """Closes the device's end and returns once the kernel has hung the port up for all who hold
    it: until then a read of the port fails with EIO instead of ending, and a write may still be
    taken."""
    probe = os.dup(dev.slave_fd)  # the same open file as the test's end: hung up with it
    os.set_blocking(probe, False)
    dev.close()
    try:
        for _ in range(500):
            try:
                if os.read(probe, 1) == b"":
                    return
            except OSError:
                pass
            time.sleep(0.01)
        raise AssertionError("the port was not hung up within 5 s of the device's end closing")
    finally:
        os.close(probe)


def end_of_stream_ends_the_reader_with_its_lines():
    """A read that returns no byte ends the stream. Closing the device's end gives one only once
    the kernel has hung the port up in full: a reader that comes between (on a loaded machine it
    does) reads EIO, the read-error case above. So the end here is the terminal's own: in
    canonical mode an end-of-file character at the start of a line makes the next read return no
    byte, whenever the reader comes to it. The device's end is then closed, and once the port is
    hung up a write fails."""
    records = Records()

    async def body():
        dev = SimFrameDevice()
        s = wv.PySerialStream(dev.path, 115200)
        assert await s.start_data_stream(wv.MessageParser(dev.path, wv.MsgType.Qab)) is None
        # The module set the port raw when it opened it; only canonical mode changes here.
        attrs = termios.tcgetattr(dev.slave_fd)
        attrs[3] |= termios.ICANON
        attrs[6][termios.VEOF] = b"\x04"
        termios.tcsetattr(dev.slave_fd, termios.TCSANOW, attrs)
        dev.write(b"\x01\x04\x04")  # a line of one byte, then the end of the stream
        await common_wait_for(lambda: any("end of loop" in m for _, _, m in records), limit=30,
                              detail=lambda: records.items)
        hang_up(dev)
        assert await s.write_data(b"\x01") is None
        return dev.path
    path = asyncio.run(body())
    serial = [(l, m) for n, l, m in records if n == "wv_zelto_sdk.serial.serialport"]
    assert serial == [(20, "Connected to port: " + path), (30, "serial_read EOF, end of stream"),
                      (20, "listen_serial_stream, end of loop")], serial
    writes = [m for n, l, m in records if n == "wv_zelto_sdk.python.py_serial"]
    assert writes == ["Failed to write to serial port: Input/output error"], writes


def exit_while_frames_flow():
    Records()  # every record crosses into Python

    dev = SimFrameDevice()
    got = []
    wv.set_msg_resp_callback(lambda d, t: got.append(t))

    def pump():
        i = 0
        while True:
            try:
                dev.write(kit_frame(2, 1, msg_id_payload(i % 1000)) * 20 + b"junk")
            except OSError:
                return
            i += 1
            time.sleep(0.001)

    async def body():
        s = wv.PySerialStream(dev.path, 115200)
        parser = wv.MessageParser(dev.path, wv.MsgType.Qab)
        await parser.start_message_stream()
        await s.start_data_stream(parser)
        threading.Thread(target=pump, daemon=True).start()
        for _ in range(300):
            if len(got) > 50:
                break
            await asyncio.sleep(0.01)
        assert len(got) > 50
        s.write_data(b"x" * 1000)  # left in flight
    asyncio.run(body())
