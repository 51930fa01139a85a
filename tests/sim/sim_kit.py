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
import tty

KIT_PREFIX = b"HQVT\x02\x0c"
HAND_PREFIX = b"MxDk"


def crc16_modbus(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def crc32_words(data: bytes) -> int:
    """CRC-32 (0x04C11DB7, no reflection, no final XOR) over little-endian 32-bit words."""
    reg = 0xFFFFFFFF
    for i in range(0, len(data), 4):
        reg ^= int.from_bytes(data[i:i + 4].ljust(4, b"\0"), "little")
        for _ in range(32):
            reg = ((reg << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if reg & 0x80000000 else (reg << 1) & 0xFFFFFFFF
    return reg


def kit_frame(source: int, destination: int, payload: bytes, prefix: bytes = KIT_PREFIX) -> bytes:
    body = prefix + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return body + struct.pack("<H", crc16_modbus(body))


def hand_frame(source: int, destination: int, payload: bytes) -> bytes:
    body = HAND_PREFIX + bytes([destination, source]) + struct.pack(">H", len(payload)) + payload
    body += b"\0" * ((4 - len(body) % 4) % 4)
    return body + struct.pack(">I", crc32_words(body))


def varint(v: int) -> bytes:
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def msg_id_payload(msg_id: int) -> bytes:
    """Field 1 (msg_id) of the kit messages."""
    return b"\x08" + varint(msg_id)


class SimFrameDevice:
    def __init__(self):
        self._master, self._slave = os.openpty()
        tty.setraw(self._master)
        tty.setraw(self._slave)
        self.path = os.ttyname(self._slave)
        self._got = bytearray()
        self._lock = threading.Lock()
        self._stop = False
        self._limit = None  # stop reading once this many bytes have arrived (hold_after)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                room = 4096
                with self._lock:
                    if self._limit is not None:
                        room = min(room, self._limit - len(self._got))
                if room <= 0:
                    time.sleep(0.01)
                    continue
                r, _, _ = select.select([self._master], [], [], 0.05)
                if r:
                    data = os.read(self._master, room)
                    if not data:
                        return
                    with self._lock:
                        self._got += data
            except OSError:
                return

    def write(self, data: bytes):
        view = memoryview(data)
        while view:  # a full terminal buffer takes only part of a write
            view = view[os.write(self._master, view):]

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
        self._stop = True
        self._thread.join()
        for fd in (self._master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self._stop:
            self.close()
