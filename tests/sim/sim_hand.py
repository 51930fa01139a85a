#!/usr/bin/env python3
"""Simulated hand: a Modbus RTU slave on a pseudo-terminal, and the same hand over CAN FD
through transmit/receive callables.

Register banks (holding and input) per slave id, filled from per-firmware default tables.
The latest requests (HISTORY of them) are recorded with their timing, so tests can check that
requests never overlap on the line, and a hand polled without end keeps its memory flat. Faults
are scriptable per request: silence, a late reply, a bad CRC, an exception reply, a short reply,
garbage.

In-process:   hand = SimHand("V2Basic"); hand.start(); ... hand.path ...; hand.stop()
Own process:  python tests/sim/sim_hand.py --firmware V2Basic   (prints the pty path on a line of
              its own, closes its standard output and serves until SIGTERM or Ctrl-C in its
              terminal's foreground, however it was started and whatever its standard input; in
              the background it leaves the terminal's reach (standalone.py); with --follow PID it
              also stops when process PID ends; its fingers travel to their targets at --speed
              position units a second)

This file depends on the standard library only (never on the module under test).
"""
from __future__ import annotations

import argparse
import dataclasses
import os
import select
import signal
import struct
import sys
import threading
import time
from typing import Callable, Dict, List, Optional, Tuple

try:
    from sim.checksums import crc16_modbus as crc16
    from sim.pty_device import PtyDevice
    from sim.standalone import leave_the_terminal, serve_until_stopped
except ImportError:  # run as a script from tests/sim
    from checksums import crc16_modbus as crc16
    from pty_device import PtyDevice
    from standalone import leave_the_terminal, serve_until_stopped

# ---------------------------------------------------------------------------------------------
# Tables: defaults per firmware generation. Extend by adding rows.

SKU_MEDIUM_RIGHT = 1

# Register numbers (same number in both maps unless noted).
REG_SKU = 901
REG_SLAVE_ID = 1000
REG_BAUDRATE = 1001
REG_1002 = 1002  # V1: force level, V2: CAN FD bit rate
REG_FW_VERSION = 3000  # input, 10 registers of text
REG_SN = 3010  # input, 10 registers of text

# Requests a hand keeps for tests to read: the latest ones, so a control loop polling the hand
# without end does not grow it.
HISTORY = 10_000


class Latest(list):
    """A list of the latest `limit` entries, oldest first: tests read and compare it as the list it
    is, and a hand polled without end keeps it at `limit`. Append under the owner's lock."""

    def __init__(self, limit: int = HISTORY):
        super().__init__()
        self.limit = limit

    def append(self, item) -> None:
        super().append(item)
        if len(self) > self.limit:
            del self[0]


def text_registers(text: str, count: int = 10) -> List[int]:
    """Two characters a register, high byte first, zero-filled."""
    raw = text.encode("latin-1")[: 2 * count].ljust(2 * count, b"\0")
    return [(raw[i] << 8) | raw[i + 1] for i in range(0, 2 * count, 2)]


@dataclasses.dataclass
class FirmwareDefaults:
    sku: int
    serial_number: str
    firmware_version: str
    holding: Dict[int, int]
    inputs: Dict[int, int] = dataclasses.field(default_factory=dict)


FIRMWARE_DEFAULTS: Dict[str, FirmwareDefaults] = {
    "V1Basic": FirmwareDefaults(SKU_MEDIUM_RIGHT, "ZH1B-SIM-0001", "V1.0.7", {REG_SLAVE_ID: 1, REG_BAUDRATE: 0, REG_1002: 2}),
    "V1Touch": FirmwareDefaults(SKU_MEDIUM_RIGHT, "ZH1T-SIM-0001", "V1.3.2-touch", {REG_SLAVE_ID: 1, REG_BAUDRATE: 0, REG_1002: 2}),
    "V2Basic": FirmwareDefaults(SKU_MEDIUM_RIGHT, "ZH2B-SIM-0001", "V2.1.0", {REG_SLAVE_ID: 1, REG_BAUDRATE: 0, REG_1002: 10}),
}


# ---------------------------------------------------------------------------------------------
# Modbus pieces


def with_crc(frame: bytes) -> bytes:
    c = crc16(frame)
    return frame + bytes([c & 0xFF, c >> 8])


@dataclasses.dataclass
class Fault:
    """What the hand does with one request instead of answering normally."""

    kind: str  # "silence" | "late" | "bad_crc" | "exception" | "short" | "garbage"
    delay: float = 0.0  # late: seconds
    code: int = 4  # exception code

    KINDS = ("silence", "late", "bad_crc", "exception", "short", "garbage")

    def __post_init__(self):
        if self.kind not in self.KINDS:
            raise ValueError(f"unknown fault {self.kind!r}")


@dataclasses.dataclass
class Request:
    slave: int
    function: int
    address: int
    word: int  # count (3, 4, 16) or value (6)
    values: List[int]
    raw: bytes
    received_at: float
    replied_at: Optional[float] = None  # None: no reply (silence) or not yet sent
    fault: Optional[str] = None


class RegisterBank:
    """Holding and input registers of every slave id."""

    def __init__(self, firmware: str = "V2Basic", slave_ids=(1,)):
        self.firmware = firmware
        self.lock = threading.Lock()
        # The slave ids this hand answers to: a request for any other id gets silence, as on a
        # real line.
        self.slave_ids = set(slave_ids)
        self.holding: Dict[Tuple[int, int], int] = {}
        self.inputs: Dict[Tuple[int, int], int] = {}
        for sid in slave_ids:
            self.load_defaults(sid)

    def load_defaults(self, slave: int):
        d = FIRMWARE_DEFAULTS[self.firmware]
        self.set_holding(slave, REG_SKU, [d.sku])
        for addr, value in d.holding.items():
            self.set_holding(slave, addr, [value])
        self.set_input(slave, REG_SN, text_registers(d.serial_number))
        self.set_input(slave, REG_FW_VERSION, text_registers(d.firmware_version))
        for addr, value in d.inputs.items():
            self.set_input(slave, addr, [value])

    def set_holding(self, slave: int, address: int, values: List[int]):
        with self.lock:
            for i, v in enumerate(values):
                self.holding[(slave, address + i)] = v & 0xFFFF

    def set_input(self, slave: int, address: int, values: List[int]):
        with self.lock:
            for i, v in enumerate(values):
                self.inputs[(slave, address + i)] = v & 0xFFFF

    def get_holding(self, slave: int, address: int, count: int = 1) -> List[int]:
        with self.lock:
            return [self.holding.get((slave, address + i), 0) for i in range(count)]

    def get_input(self, slave: int, address: int, count: int = 1) -> List[int]:
        with self.lock:
            return [self.inputs.get((slave, address + i), 0) for i in range(count)]

    def execute(self, req: Request) -> bytes:
        """The normal reply PDU (slave, code, payload) without CRC."""
        s, fc = req.slave, req.function
        if fc in (3, 4):
            regs = (self.get_holding if fc == 3 else self.get_input)(s, req.address, req.word)
            return bytes([s, fc, 2 * len(regs)]) + struct.pack(f">{len(regs)}H", *regs)
        if fc == 6:
            self.set_holding(s, req.address, [req.word])
        elif fc == 16:
            self.set_holding(s, req.address, req.values)
        return bytes([s, fc, req.address >> 8, req.address & 0xFF, req.word >> 8, req.word & 0xFF])


def parse_request(frame: bytes, now: float) -> Request:
    slave, fc = frame[0], frame[1]
    address = (frame[2] << 8) | frame[3]
    word = (frame[4] << 8) | frame[5]
    values = []
    if fc == 16:
        values = [(frame[7 + 2 * i] << 8) | frame[8 + 2 * i] for i in range(word)]
    return Request(slave, fc, address, word, values, bytes(frame), now)


class FaultScript:
    """Faults handed out per request: a queue consumed in order of arrival, plus rules that match
    requests by slave, function code or address."""

    def __init__(self):
        self.lock = threading.Lock()
        self.queue: List[Optional[Fault]] = []
        self.rules: List[Tuple[Callable[[Request], bool], Fault, int]] = []

    def push(self, *faults: Optional[Fault]):
        with self.lock:
            self.queue.extend(faults)

    def rule(self, match: Callable[[Request], bool], fault: Fault, times: int = -1):
        with self.lock:
            self.rules.append((match, fault, times))

    def clear(self):
        with self.lock:
            self.queue.clear()
            self.rules.clear()

    def next_for(self, req: Request) -> Optional[Fault]:
        with self.lock:
            for i, (match, fault, times) in enumerate(self.rules):
                if match(req):
                    if times > 0:
                        self.rules[i] = (match, fault, times - 1)
                        if times == 1:
                            del self.rules[i]
                    return fault
            if self.queue:
                return self.queue.pop(0)
        return None


# ---------------------------------------------------------------------------------------------
# The serial hand


class SimHand(PtyDevice):
    """A Modbus RTU slave on the master side of a pseudo-terminal pair."""

    thread_name = "sim-hand"

    def __init__(self, firmware: str = "V2Basic", slave_ids=(1,), bank: Optional[RegisterBank] = None,
                 history: int = HISTORY):
        self.bank = bank or RegisterBank(firmware, slave_ids)
        self.faults = FaultScript()
        self.requests: Latest = Latest(history)
        self._req_lock = threading.Lock()
        self._write_lock = threading.Lock()
        super().__init__()
        self._rx = b""
        self._timers: List[threading.Timer] = []

    def stop(self):
        super().stop()
        for t in self._timers:
            t.cancel()

    # -- what tests look at
    def recorded(self) -> List[Request]:
        with self._req_lock:
            return list(self.requests)

    def clear_requests(self):
        with self._req_lock:
            self.requests.clear()

    def overlaps(self) -> List[Tuple[Request, Request]]:
        """Pairs where a request arrived while the previous one's normal reply was still due: the
        client sent before the hand had answered. Requests the hand never answered (silence) or
        answered late are excluded: the client was right to give up on them."""
        out = []
        reqs = self.recorded()
        for prev, cur in zip(reqs, reqs[1:]):
            if prev.fault in ("silence", "late"):
                continue
            if prev.replied_at is None or cur.received_at < prev.replied_at:
                out.append((prev, cur))
        return out

    # -- serving
    def _read_exact(self, n: int) -> Optional[bytes]:
        # Bytes arrive in bursts: keep what a read brought beyond the n asked for.
        while len(self._rx) < n:
            if self._stop.is_set():
                return None
            self._rx += self.receive()
        out, self._rx = self._rx[:n], self._rx[n:]
        return out

    def _read_request(self) -> Optional[bytes]:
        head = self._read_exact(2)
        if head is None:
            return None
        fc = head[1]
        if fc in (3, 4, 6):
            rest = self._read_exact(6)
            return None if rest is None else head + rest
        if fc == 16:
            mid = self._read_exact(5)
            if mid is None:
                return None
            rest = self._read_exact(mid[4] + 2)
            return None if rest is None else head + mid + rest
        # Unknown function code: drop whatever follows and go on.
        time.sleep(0.005)
        self._rx = b""
        try:
            while select.select([self.master_fd], [], [], 0)[0]:
                os.read(self.master_fd, 256)
        except OSError:
            pass
        return b""

    def _send(self, data: bytes, req: Request):
        with self._write_lock:
            try:
                os.write(self.master_fd, data)
            except OSError:
                return
            req.replied_at = time.monotonic()

    def serve(self):
        while not self._stop.is_set():
            frame = self._read_request()
            if frame is None:
                break
            if not frame:
                continue
            now = time.monotonic()
            if crc16(frame[:-2]) != (frame[-2] | (frame[-1] << 8)):
                continue  # a real device ignores frames with a bad CRC
            req = parse_request(frame, now)
            if req.slave not in self.bank.slave_ids:
                continue  # another device's address: not ours to answer
            fault = self.faults.next_for(req)
            req.fault = fault.kind if fault else None
            with self._req_lock:
                self.requests.append(req)
            reply = with_crc(self.bank.execute(req))
            self._respond(req, reply, fault)

    def _respond(self, req: Request, reply: bytes, fault: Optional[Fault]):
        if fault is None:
            self._send(reply, req)
        elif fault.kind == "silence":
            pass
        elif fault.kind == "late":
            t = threading.Timer(fault.delay, self._send, args=(reply, req))
            t.daemon = True
            self._timers.append(t)
            t.start()
        elif fault.kind == "bad_crc":
            self._send(reply[:-1] + bytes([reply[-1] ^ 0x5A]), req)
        elif fault.kind == "exception":
            self._send(with_crc(bytes([req.slave, req.function | 0x80, fault.code])), req)
        elif fault.kind == "short":
            self._send(reply[:-3], req)
        elif fault.kind == "garbage":
            self._send(bytes([0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x13, 0x37]), req)


# ---------------------------------------------------------------------------------------------
# The CAN FD hand: the application's transmit and receive callables


class CanFdHand:
    """Answers the module's CAN FD frames from a register bank. Pass `transmit` and `receive` to
    the module's CAN FD callback setters. Read replies carry their CRC high byte first, as the
    hand's CAN FD firmware does; write replies echo the request. `sent` holds the latest
    `history` frames received."""

    def __init__(self, firmware: str = "V2Basic", slave_ids=(1,), bank: Optional[RegisterBank] = None,
                 history: int = HISTORY):
        self.bank = bank or RegisterBank(firmware, slave_ids)
        self.sent: Latest = Latest(history)  # (slave_id, can_id, frame)
        self.pending: Dict[int, Tuple[int, bytes]] = {}
        self.override: Optional[Callable[[int, int, bytes], Optional[Tuple[int, bytes]]]] = None
        self.lock = threading.Lock()

    def transmit(self, slave_id: int, can_id: int, data: List[int]):
        frame = bytes(data)
        with self.lock:
            self.sent.append((slave_id, can_id, frame))
        n = can_id & 0xFF
        payload = frame[:n]
        reply: Optional[Tuple[int, bytes]]
        if self.override is not None:
            reply = self.override(slave_id, can_id, payload)
        elif not payload or payload[0] not in self.bank.slave_ids:
            reply = None  # another device's address: nothing comes back
        else:
            reply = self._answer(payload)
        with self.lock:
            if reply is not None:
                self.pending[slave_id] = reply

    def receive(self, slave_id: int):
        with self.lock:
            return self.pending.pop(slave_id, (0, b""))

    def _answer(self, payload: bytes) -> Tuple[int, bytes]:
        req = parse_request(payload, time.monotonic())
        pdu = self.bank.execute(req)
        if req.function in (3, 4):
            c = crc16(pdu)
            pdu += bytes([c >> 8, c & 0xFF])
        else:
            c = crc16(pdu)
            pdu += bytes([c & 0xFF, c >> 8])
        # The identifier keeps the reply's own length; the frame is padded as the bus pads it.
        return ((req.slave << 16) | 0x100 | len(pdu), canfd_padded(pdu))


CANFD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)


def canfd_padded(data: bytes) -> bytes:
    """`data` with zero bytes up to the next length a CAN FD frame has (longer data as it is)."""
    return data.ljust(next((n for n in CANFD_LENGTHS if n >= len(data)), len(data)), b"\0")


# ---------------------------------------------------------------------------------------------


def main(argv=None) -> int:
    # Its standard input and its parent play no part: a closed input (a background job's, a
    # notebook's subprocess's) must not stop it, and whether its starter has ended by the time it
    # looks would be a race (a launcher that reads the port line and exits would leave a port that
    # is gone). The one process it ends with is the one --follow names.
    stopper = leave_the_terminal()
    ap = argparse.ArgumentParser(description="Simulated hand on a pseudo-terminal")
    ap.add_argument("--firmware", default="V2Basic", choices=sorted(FIRMWARE_DEFAULTS))
    ap.add_argument("--slave", type=int, action="append", help="slave ids served (default 1)")
    ap.add_argument("--follow", type=int, metavar="PID",
                    help="also stop when process PID ends (the script or notebook kernel that starts it)")
    try:
        from sim.sim_motion import DEFAULT_SPEED, MovingBank
    except ImportError:  # run as a script from tests/sim
        from sim_motion import DEFAULT_SPEED, MovingBank
    ap.add_argument("--speed", type=float, default=DEFAULT_SPEED,
                    help="position units a second the fingers travel (0: at their targets at once)")
    args = ap.parse_args(argv)
    slaves = tuple(args.slave or [1])
    hand = SimHand(args.firmware, slaves, bank=MovingBank(args.firmware, slaves, speed=args.speed or None))
    hand.start()
    try:
        serve_until_stopped(hand.path, "sim_hand", stopper, args.follow)
    finally:
        hand.stop()
        # Held from here on: the interpreter as it ends takes them the default way, killed by them.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    return 0


if __name__ == "__main__":
    sys.exit(main())
