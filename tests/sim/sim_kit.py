#!/usr/bin/env python3
"""A minimal simulated device for the framed message protocol: the far end of a
pseudo-terminal that writes frames (kit header version 2, hand header version 0) and records
every byte the host writes.

    with SimFrameDevice() as dev:
        ... dev.path ...              # the port the module opens
        dev.write(kit_frame(3, 1, payload))
        dev.received()                # bytes written by the host so far
        dev.close()                   # end of stream for the host's reader

Standard library only.
"""
from __future__ import annotations

import os
import select
import struct
import threading
import time

try:
    from sim.checksums import crc16_modbus, crc32_words
    from sim.protobuf import varint
    from sim.pty_device import PtyDevice
except ImportError:  # run as a script from tests/sim
    from checksums import crc16_modbus, crc32_words
    from protobuf import varint
    from pty_device import PtyDevice

KIT_PREFIX = b"HQVT\x02\x0c"
HAND_PREFIX = b"MxDk"


def kit_frame(source: int, destination: int, payload: bytes, prefix: bytes = KIT_PREFIX) -> bytes:
    body = prefix + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return body + struct.pack("<H", crc16_modbus(body))


def hand_frame(source: int, destination: int, payload: bytes) -> bytes:
    body = HAND_PREFIX + bytes([destination, source]) + struct.pack(">H", len(payload)) + payload
    body += b"\0" * ((4 - len(body) % 4) % 4)
    return body + struct.pack(">I", crc32_words(body))


def msg_id_payload(msg_id: int) -> bytes:
    """Field 1 (msg_id) of the kit messages."""
    return b"\x08" + varint(msg_id)


class SimFrameDevice(PtyDevice):
    """Records what the host writes and writes frames to it; serving from creation on."""

    thread_name = "sim-frame-device"

    def __init__(self):
        super().__init__()
        self._got = bytearray()
        self._lock = threading.Lock()
        self._limit = None  # stop reading once this many bytes have arrived (hold_after)
        self.start()

    def serve(self):
        while not self.stopping():
            try:
                room = 4096
                with self._lock:
                    if self._limit is not None:
                        room = min(room, self._limit - len(self._got))
                if room <= 0:
                    time.sleep(0.01)
                    continue
                r, _, _ = select.select([self.master_fd], [], [], 0.05)
                if r:
                    data = os.read(self.master_fd, room)
                    if not data:
                        return
                    with self._lock:
                        self._got += data
            except OSError:
                return

    def write(self, data: bytes):
        view = memoryview(data)
        while view:  # a full terminal buffer takes only part of a write
            view = view[os.write(self.master_fd, view):]

    def hold_after(self, count: int | None):
        """Stops reading once `count` bytes have arrived (None reads on), so that the host's
        writes fill the terminal buffer and wait."""
        with self._lock:
            self._limit = count

    def received(self) -> bytes:
        with self._lock:
            return bytes(self._got)

    def close(self):
        """Closes the device's end: the host's reader sees the end of the stream."""
        self.stop()

    def __enter__(self):
        return self
