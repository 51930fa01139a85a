"""Benchmark peers: the plainest asyncio Modbus RTU clients a Python program could write, the floor
under any awaited call on a pseudo-terminal. They send the same requests as bench/tools/bare_client.c
(prebuilt, CRC computed in Python once) and, like it and like the module, discard pending input
(tcflush) before each request: a stray frame would otherwise answer the next request of its shape.

- `FloorClient`, the plain asyncio client: its reader callback is registered once when the port is
  opened; each call discards input, writes the request and awaits a future that the callback
  resolves once the reply's length (5 + 2 * count bytes) is in, after checking the function code
  and byte count; the CRC is checked after the await.
- `ReaderPerCallClient`, "asyncio, reader per call": the same, but it adds its reader after each
  write and removes it with the reply (two epoll_ctl and a handle a call), as a client written
  without a long-lived connection object would.

Nothing else: no timeout, no lock, no logging, so that what an awaited call costs above the bare
blocking client here is the event loop's own share.

Not run on its own: bench_hand_calls.py runs both as sides of its rounds (see its header).
"""
import os
import struct
import sys
import termios
import tty
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from sim.checksums import crc16_modbus as crc16  # noqa: E402

SPEEDS = {115200: termios.B115200, 460800: termios.B460800}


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
    """The plain asyncio client: one reader callback for the life of the port."""

    def __init__(self, path, loop, baud=115200):
        self.loop = loop
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = SPEEDS[baud]
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.buf = bytearray()
        self.op = None
        self.fut = None
        self._register()

    def _register(self):
        self.loop.add_reader(self.fd, self._on_readable)

    def _unregister(self):
        self.loop.remove_reader(self.fd)

    def close(self):
        self._unregister()
        os.close(self.fd)

    def _finish(self, error=None):
        fut, self.fut, self.op = self.fut, None, None
        if error is None:
            fut.set_result(None)
        else:
            fut.set_exception(error)

    def _on_readable(self):
        op = self.op
        try:
            chunk = os.read(self.fd, op.length - len(self.buf) if op else 4096)
        except BlockingIOError:
            return
        except OSError as e:
            if op:
                self._finish(e)
            return
        if op is None:
            return  # nothing asked for: dropped, as the next request's flush would
        if not chunk:
            self._finish(BadReply("the line closed mid-reply"))
            return
        buf = self.buf
        buf.extend(chunk)
        # An exception reply or a wrong count is shorter than awaited: judge the header as soon
        # as it is in rather than wait for bytes that never come.
        if len(buf) >= 3 and (buf[1] != op.fc or buf[2] != 2 * op.count):
            self._finish(BadReply(f"unexpected reply header {bytes(buf[:3]).hex()}"))
        elif len(buf) == op.length:
            self._finish()

    async def read(self, op):
        """Sends op's request and returns the registers of its reply; a bad reply raises."""
        fd = self.fd
        termios.tcflush(fd, termios.TCIFLUSH)
        self.buf = buf = bytearray()
        self.op = op
        self.fut = fut = self.loop.create_future()
        if os.write(fd, op.req) != len(op.req):
            raise BadReply("short write of the request")
        self._begin()
        try:
            await fut
        finally:
            self._end()
        # The CRC taken over a frame and its own CRC (low byte first) is zero when they agree.
        if crc16(buf):
            raise BadReply(f"bad CRC in reply {bytes(buf).hex()}")
        return op.regs.unpack_from(buf, 3)

    def _begin(self):
        pass

    def _end(self):
        pass


class ReaderPerCallClient(FloorClient):
    """"asyncio, reader per call": the reader is added after each request's write and removed with
    its reply."""

    def _register(self):
        pass

    def _unregister(self):
        pass

    def _begin(self):
        self.loop.add_reader(self.fd, self._on_readable)

    def _end(self):
        self.loop.remove_reader(self.fd)


CLIENTS = {"asyncio": FloorClient, "asyncio-per-call": ReaderPerCallClient}
