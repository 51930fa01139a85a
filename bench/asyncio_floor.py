"""Benchmark peer: the plainest asyncio Modbus RTU client a Python program could write, the floor
under any awaited call on a pseudo-terminal. It sends the same requests as bench/tools/bare_client.c
and waits for each reply with the loop's reader callback: write the request, add_reader, read until
the reply's length (5 + 2 * count bytes), check the function code, byte count and CRC, resolve a
future, remove_reader. Nothing else: no timeout, no lock, no logging, so that what an awaited call
costs above the bare blocking client here is the event loop's own share.
"""
import os
import struct
import sys
import termios
import tty
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from sim.checksums import crc16_modbus as crc16  # noqa: E402


def request(fc, addr, count, slave=1):
    """A read request (codes 3 and 4) with its CRC, low byte first."""
    body = bytes((slave, fc, addr >> 8, addr & 0xFF, count >> 8, count & 0xFF))
    return body + crc16(body).to_bytes(2, "little")


class BadReply(Exception):
    pass


class Read:
    """One prepared register read: its request bytes, reply length and decoder."""

    __slots__ = ("fc", "count", "req", "length", "regs")

    def __init__(self, fc, addr, count):
        self.fc = fc
        self.count = count
        self.req = request(fc, addr, count)
        self.length = 5 + 2 * count
        self.regs = struct.Struct(f">{count}H")


# The same requests as the bare C client's modes: sku reads holding 901; info reads holding 901,
# then input 3010 x10 and input 3000 x10, each awaited in turn.
MODES = {
    "sku": (Read(3, 901, 1),),
    "info": (Read(3, 901, 1), Read(4, 3010, 10), Read(4, 3000, 10)),
}


class FloorClient:
    def __init__(self, path, loop):
        self.loop = loop
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        termios.tcflush(self.fd, termios.TCIOFLUSH)

    def close(self):
        os.close(self.fd)

    async def read(self, op):
        """Sends op's request and returns the registers of its reply; a bad reply raises."""
        loop, fd = self.loop, self.fd
        fut = loop.create_future()
        buf = bytearray()
        want = op.length

        def on_readable():
            try:
                chunk = os.read(fd, want - len(buf))
            except BlockingIOError:
                return
            except OSError as e:
                loop.remove_reader(fd)
                fut.set_exception(e)
                return
            if not chunk:
                loop.remove_reader(fd)
                fut.set_exception(BadReply("the line closed mid-reply"))
                return
            buf.extend(chunk)
            # An exception reply or a wrong count is shorter than awaited: judge the header as
            # soon as it is in rather than wait for bytes that never come.
            if len(buf) >= 3 and (buf[1] != op.fc or buf[2] != 2 * op.count):
                loop.remove_reader(fd)
                fut.set_exception(BadReply(f"unexpected reply header {bytes(buf[:3]).hex()}"))
            elif len(buf) == want:
                loop.remove_reader(fd)
                fut.set_result(None)

        if os.write(fd, op.req) != len(op.req):
            raise BadReply("short write of the request")
        loop.add_reader(fd, on_readable)
        await fut
        # The CRC taken over a frame and its own CRC (low byte first) is zero when they agree.
        if crc16(buf):
            raise BadReply(f"bad CRC in reply {bytes(buf).hex()}")
        return op.regs.unpack_from(buf, 3)
