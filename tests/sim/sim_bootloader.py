#!/usr/bin/env python3
"""Simulated hand bootloaders for the firmware update.

The hand first answers Modbus RTU on a pseudo-terminal (register reads and single writes);
writing 1 to register 900 puts it into update mode, where it answers one of the two update
protocols on the same line until the update completes or it leaves update mode (ExitUpgrade, or
`leave_update_mode()`, which stands for a power cycle):

- "cmd": the command protocol of V2 hands (0xA5 frames; query, start, data, done, exit),
- "ota": the message protocol of V1 hands (MxDk frames carrying UAppToMtr requests and
  UMtrToApp OTA responses).

Either bootloader keeps the image it receives and checks it against the CRC it is given
(CRC-32 over little-endian words), so a test can tell that the image arrived whole. Faults are
scriptable: a hook may replace or withhold any reply, and replies can be split across writes or
preceded by line noise.

The command protocol is also reachable over CAN FD (`CanFdBootloader`: pass its `transmit` and
`receive` to the module's CAN FD callback setters).

In-process:  boot = SimBootloader("cmd"); boot.start(); ... boot.path ...; boot.stop()

This file depends on the standard library only (never on the module under test).
"""
from __future__ import annotations

import os
import struct
import threading
import time
from typing import Callable, List, Optional, Tuple

from sim.checksums import crc16_modbus as crc16
from sim.checksums import crc32_words
from sim.protobuf import f_bytes, f_varint, last_fields, varint
from sim.pty_device import PtyDevice
from sim.sim_hand import RegisterBank, parse_request, with_crc
from sim.sim_kit import hand_frame

ENTER_OTA_REGISTER = 900
DEFAULT_GUARD = 0x5AA55A  # the build's default guard value


# ---------------------------------------------------------------------------------------------
# Checksums




# ---------------------------------------------------------------------------------------------
# Firmware files


def ota_image_file(image: bytes, ota_version: int = 0x0102) -> bytes:
    """A message-protocol firmware file: the image, then a 20-byte trailer with the image size
    (low half at bytes 2-3; bytes 0-3 hold the whole size big-endian), the version at 10-11 and
    the image's CRC at 16-19."""
    trailer = bytearray(20)
    trailer[0:4] = struct.pack(">I", len(image))
    trailer[10:12] = struct.pack(">H", ota_version)
    trailer[16:20] = struct.pack(">I", crc32_words(image))
    return bytes(image) + bytes(trailer)


def pattern(size: int, seed: int = 1) -> bytes:
    x = seed * 2654435761 + 1
    out = bytearray(size)
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


# ---------------------------------------------------------------------------------------------
# Command protocol (V2)


def cmd_frame(device_id: int, data: bytes) -> bytes:
    f = bytes([0xA5, device_id, len(data)]) + data
    return f + bytes([sum(f) & 0xFF])


class CmdBootloader:
    """The command protocol's device side: command data in, reply data out (None: silence).

    `script(cmd) -> bytes | None | Ellipsis`: bytes replace the reply, None withholds it,
    Ellipsis (the default) keeps the normal reply."""

    def __init__(self, guard: int = DEFAULT_GUARD, fw=(1, 2, 3), hw=(4, 5, 6)):
        self.guard = guard
        self.fw, self.hw = fw, hw
        self.image = bytearray()
        self.size = 0
        self.crc_ok: Optional[bool] = None
        self.commands: List[bytes] = []
        self.script: Optional[Callable[[bytes], object]] = None
        self.lock = threading.Lock()

    def answer(self, cmd: bytes) -> Optional[bytes]:
        with self.lock:
            self.commands.append(bytes(cmd))
            if self.script is not None:
                r = self.script(bytes(cmd))
                if r is not Ellipsis:
                    return r
            if not cmd:
                return None
            code = cmd[0]
            u24 = lambda i: (cmd[i] << 16) | (cmd[i + 1] << 8) | cmd[i + 2]
            if code == 0xF0:
                return bytes([0xF0, *self.fw, *self.hw])
            if code == 0xF1:
                self.size = u24(1)
                self.image = bytearray()
                return bytes([0xF1, 0 if u24(4) == self.guard else 1])
            if code == 0xF2:
                off = u24(1)
                if off == len(self.image):
                    self.image += cmd[4:]
                return bytes([0xF2]) + len(self.image).to_bytes(3, "big")
            if code == 0xF3:
                crc = int.from_bytes(cmd[1:5], "big")
                self.crc_ok = crc == crc32_words(bytes(self.image)) and len(self.image) == self.size
                return bytes([0xF3, 0 if self.crc_ok else 1])
            if code == 0xF4:
                return bytes([0xF4, 0])
            return None


class CanFdBootloader:
    """A V2 hand on the CAN FD link: Modbus register writes are echoed (and recorded), raw
    frames go to the command bootloader."""

    def __init__(self, boot: Optional[CmdBootloader] = None):
        self.boot = boot or CmdBootloader()
        self.writes: List[Tuple[int, int, int]] = []  # (slave, address, value)
        self.pending = {}
        self.other_id_first = False  # each reply is preceded by the same reply from slave + 1
        self.delay = 0.0  # seconds the hand takes for each update reply
        self.sent: List[Tuple[int, bytes]] = []  # (slave, payload) of every frame received
        self.bank = RegisterBank("V2Basic", slave_ids=range(1, 8))  # register reads
        self.lock = threading.Lock()
        self.threads = set()

    def transmit(self, slave_id: int, can_id: int, data):
        self.threads.add(threading.get_ident())
        payload = bytes(data)[: can_id & 0xFF]
        with self.lock:
            self.sent.append((slave_id, payload))
        if len(payload) >= 6 and payload[0] == slave_id and payload[1] in (3, 4):
            pdu = self.bank.execute(parse_request(payload, time.monotonic()))
            c = crc16(pdu)
            reply = pdu + bytes([c >> 8, c & 0xFF])
        elif len(payload) >= 6 and payload[0] == slave_id and payload[1] == 6:
            addr, value = struct.unpack(">HH", payload[2:6])
            with self.lock:
                self.writes.append((slave_id, addr, value))
            echo = payload[:6]
            c = crc16(echo)
            reply = echo + bytes([c >> 8, c & 0xFF])
        else:
            if self.delay:
                time.sleep(self.delay)
            reply = self.boot.answer(payload)
            with self.lock:
                if reply and self.other_id_first:
                    self.pending[slave_id] = [(slave_id + 1, reply), (slave_id, reply)]
                    return
        with self.lock:
            self.pending[slave_id] = [(slave_id, reply)] if reply else []

    def receive(self, slave_id: int):
        with self.lock:
            queue = self.pending.get(slave_id) or []
            if not queue:
                return (0, [])
            sender, reply = queue.pop(0)
        return ((sender << 16) | 0x100 | len(reply), list(reply))


# ---------------------------------------------------------------------------------------------
# Message protocol (V1): MxDk frames and the few protobuf fields the update uses

OTACMD_ENTER_OTA, OTACMD_SEND_FW_INFO, OTACMD_SEND_FW_DATA = 1, 2, 3
OK_ENTER_OTA_PREP, OK_OTA_STARTED, OK_FW_INFO, OK_FW_DATA_ACCEPTED, OK_FW_UPDATED = 1, 3, 4, 5, 6
ERR_FW_CRC_CHECK = 11


def ota_response(cmd_code: int, cmd_status: int, next_offset: Optional[int] = None) -> bytes:
    """UMtrToApp { ota_resp: MtrOtaResp { cmd_code, cmd_status, cmd_extra_info } }"""
    resp = f_varint(1, cmd_code) + f_varint(2, cmd_status)
    if next_offset is not None:
        resp += f_bytes(3, varint(1 << 3) + varint(next_offset))
    return f_bytes(1, resp)


def mxdk_frame(payload: bytes, destination: int = 3, source: int = 2) -> bytes:
    """A hand frame from the motor board (2) to the application (3)."""
    return hand_frame(source, destination, payload)


class OtaBootloader:
    """The message protocol's device side: one UAppToMtr request in, zero or more UMtrToApp
    payloads out. `script(request_fields) -> list | Ellipsis` may replace the replies."""

    def __init__(self):
        self.image = bytearray()
        self.info = None  # (ota_version, image_size, crc32)
        self.requests: List[dict] = []
        self.frames: List[Tuple[int, int, bytes]] = []  # (destination, source, payload)
        self.script: Optional[Callable[[dict], object]] = None
        self.crc_ok: Optional[bool] = None
        self.image_crc_wrong = False  # the image arrives damaged: ERR_FW_CRC_CHECK
        self.lock = threading.Lock()

    def answer(self, destination: int, source: int, payload: bytes) -> List[bytes]:
        with self.lock:
            self.frames.append((destination, source, payload))
            req = last_fields(last_fields(payload).get(1, b""))
            fw_data = last_fields(req[2]) if 2 in req else None
            fw_info = last_fields(req[3]) if 3 in req else None
            entry = {"cmd": req.get(1, 0), "data": fw_data, "info": fw_info, "t": time.monotonic()}
            self.requests.append(entry)
            if self.script is not None:
                r = self.script(entry)
                if r is not Ellipsis:
                    return list(r)
            cmd = entry["cmd"]
            if cmd == OTACMD_ENTER_OTA:
                return [ota_response(1, OK_ENTER_OTA_PREP), ota_response(1, OK_OTA_STARTED)]
            if cmd == OTACMD_SEND_FW_INFO:
                info = fw_info or {}
                self.info = (info.get(1, 0), info.get(2, 0), info.get(3, 0))
                self.image = bytearray()
                return [ota_response(2, OK_FW_INFO)]
            if cmd == OTACMD_SEND_FW_DATA:
                d = fw_data or {}
                off, chunk = d.get(1, 0), d.get(2, b"")
                if off == len(self.image):
                    self.image += chunk
                size = self.info[1] if self.info else 0
                if len(self.image) >= size:
                    self.crc_ok = crc32_words(bytes(self.image)) == (self.info[2] if self.info else None)
                    self.crc_ok = self.crc_ok and not self.image_crc_wrong
                    return [ota_response(3, OK_FW_UPDATED if self.crc_ok else ERR_FW_CRC_CHECK, len(self.image))]
                return [ota_response(3, OK_FW_DATA_ACCEPTED, len(self.image))]
            return []


def cut_mxdk(buf: bytearray) -> List[Tuple[int, int, bytes]]:
    """Cuts whole, checked MxDk frames off the front of buf (in place)."""
    out = []
    while True:
        i = buf.find(b"MxDk")
        if i < 0:
            del buf[: max(0, len(buf) - 3)]
            return out
        del buf[:i]
        if len(buf) < 8:
            return out
        n = struct.unpack(">H", buf[6:8])[0]
        pad = (4 - (8 + n) % 4) % 4
        total = 8 + n + pad + 4
        if len(buf) < total:
            return out
        frame = bytes(buf[:total])
        if crc32_words(frame[:-4]) == struct.unpack(">I", frame[-4:])[0]:
            out.append((frame[4], frame[5], frame[8 : 8 + n]))
            del buf[:total]
        else:
            del buf[:4]


# ---------------------------------------------------------------------------------------------
# The hand on a pseudo-terminal


class SimBootloader(PtyDevice):
    """Modbus RTU until register 900 is written with 1, then the chosen update protocol."""

    thread_name = "sim-bootloader"

    def __init__(self, protocol: str = "cmd", slave_id: int = 1, guard: int = DEFAULT_GUARD):
        assert protocol in ("cmd", "ota")
        self.protocol = protocol
        self.slave_id = slave_id
        self.cmd = CmdBootloader(guard)
        self.ota = OtaBootloader()
        self.mode = "modbus"
        self.modbus_writes: List[Tuple[int, int, int]] = []
        self.entered_at: Optional[float] = None
        self.first_update_byte_at: Optional[float] = None
        self.split_replies = False  # each reply goes out in two writes, 30 ms apart
        self.bytewise_replies = False  # each reply goes out one byte per write
        self.other_id_first = False  # each reply is preceded, in the same write, by a copy from slave + 1
        # Message protocol: the module the responses come from, and whether another motor board
        # (module slave + 10) answers first, in the same write, refusing with ERR_FW_CRC_CHECK.
        self.ota_source = 2
        self.ota_other_refuses_first = False
        self.noise_before_replies = b""  # written before each reply
        self.bank = RegisterBank("V2Basic" if protocol == "cmd" else "V1Touch", slave_ids=(slave_id,))
        self.cmd_slaves: List[int] = []  # slave id of every update command received
        self.update_bytes = 0  # bytes received in update mode
        self.stall_after: Optional[int] = None  # stop answering after this many update replies
        self.replies_sent = 0
        # Seconds the hand takes to restart after the reply that completes an update: it reads
        # nothing meanwhile, and what came then it reads as Modbus.
        self.restart_delay = 0.0
        # Set once the hand has left update mode after a completed update; cleared when it enters
        # update mode again.
        self.restarted = threading.Event()
        # Everything received since the reply that completed the latest update, in either mode.
        self.since_completed: Optional[bytearray] = None
        super().__init__()
        self._rx = bytearray()

    def hang_up(self):
        """Closes the line: the module's reader sees the end of the stream."""
        self.stop()

    def _write(self, data: bytes):
        try:
            os.write(self.master_fd, data)
        except OSError:
            pass

    def leave_update_mode(self):
        """The hand is power-cycled: Modbus again."""
        self.mode = "modbus"
        self._rx.clear()

    def frames_since_completed(self) -> List[bytes]:
        """The update commands to this hand and the Modbus requests found in what it received since
        the reply that completed the latest update, whatever its mode then: what the module sent
        after the update's end. Bytes another writer put on the line form no such frame."""
        data = bytes(self.since_completed or b"")
        found = []
        for i in range(len(data)):
            if data[i] == 0xA5 and i + 3 < len(data) and data[i + 1] == self.slave_id and data[i + 2]:
                frame = data[i : i + data[i + 2] + 4]
                if (len(frame) == data[i + 2] + 4 and sum(frame[:-1]) & 0xFF == frame[-1]
                        and 0xF0 <= frame[3] <= 0xF4):
                    found.append(frame)
            frame = data[i : i + 8]
            if len(frame) == 8 and frame[1] in (3, 4, 6) and crc16(frame[:6]) == (frame[6] | frame[7] << 8):
                found.append(frame)
        return found

    def _completed(self):
        # Whatever followed the completing command in the same read counts as sent after it.
        self.since_completed = bytearray(self._rx)
        if self.restart_delay:
            time.sleep(self.restart_delay)
        self.leave_update_mode()
        self.restarted.set()

    def _reply(self, data: bytes, other: Optional[bytes] = None):
        if self.stall_after is not None and self.replies_sent >= self.stall_after:
            return
        self.replies_sent += 1
        if self.noise_before_replies:
            self._write(self.noise_before_replies)
        if other is not None:
            data = other + data
        if self.bytewise_replies:
            for b in data:
                self._write(bytes([b]))
                time.sleep(0.0005)
        elif self.split_replies and len(data) > 1:
            self._write(data[:1])
            time.sleep(0.03)
            self._write(data[1:])
        else:
            self._write(data)

    def serve(self):
        while not self._stop.is_set():
            chunk = self.receive()
            if not chunk:
                continue
            if self.since_completed is not None:
                self.since_completed += chunk
            if self.mode != "modbus":
                self.update_bytes += len(chunk)
                if self.first_update_byte_at is None:
                    self.first_update_byte_at = time.monotonic()
            self._rx += chunk
            self._consume()

    def _consume(self):
        if self.mode == "modbus":
            # Register reads (3, 4) and single writes (6) are served; anything else is dropped.
            while len(self._rx) >= 8:
                frame = bytes(self._rx[:8])
                if frame[1] not in (3, 4, 6) or crc16(frame[:6]) != (frame[6] | frame[7] << 8):
                    del self._rx[:1]
                    continue
                del self._rx[:8]
                if frame[0] != self.slave_id:
                    continue
                req = parse_request(frame, time.monotonic())
                pdu = self.bank.execute(req)
                self._write(with_crc(pdu))
                if frame[1] != 6:
                    continue
                addr, value = struct.unpack(">HH", frame[2:6])
                self.modbus_writes.append((frame[0], addr, value))
                if addr == ENTER_OTA_REGISTER and value == 1:
                    self.restarted.clear()
                    self.since_completed = None
                    self.mode = self.protocol
                    self.entered_at = time.monotonic()
                    self._rx.clear()
                    return
            return
        if self.mode == "cmd":
            while True:
                i = self._rx.find(b"\xA5")
                if i < 0:
                    self._rx.clear()
                    return
                del self._rx[:i]
                if len(self._rx) < 3 or len(self._rx) < self._rx[2] + 4:
                    return
                n = self._rx[2]
                frame = bytes(self._rx[: n + 4])
                if sum(frame[:-1]) & 0xFF != frame[-1]:
                    del self._rx[:1]
                    continue
                del self._rx[: n + 4]
                self.cmd_slaves.append(frame[1])
                reply = self.cmd.answer(frame[3:-1])
                if reply is not None:
                    other = cmd_frame(self.slave_id + 1, reply) if self.other_id_first else None
                    self._reply(cmd_frame(self.slave_id, reply), other)
                    # Done with status 0, and ExitUpgrade, restart the hand's firmware.
                    if reply[:2] == b"\xF3\x00":
                        self._completed()
                        return
                    if reply[:1] == b"\xF4":
                        self.leave_update_mode()
                        return
        else:
            for dest, src, payload in cut_mxdk(self._rx):
                for out in self.ota.answer(dest, src, payload):
                    other = None
                    if self.ota_other_refuses_first:
                        code = last_fields(last_fields(out).get(1, b"")).get(1, 0)
                        other = mxdk_frame(ota_response(code, ERR_FW_CRC_CHECK), source=self.slave_id + 10)
                    self._reply(mxdk_frame(out, source=self.ota_source), other)
                    if last_fields(last_fields(out).get(1, b"")).get(2) == OK_FW_UPDATED:
                        self.leave_update_mode()
                        return
