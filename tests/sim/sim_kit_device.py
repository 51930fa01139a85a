#!/usr/bin/env python3
"""Simulated sensor kit: the dongle and the sensor behind one pseudo-terminal, speaking framed
protobuf (kit frames and their checksum from sim_kit.py).

Every request frame the host writes is cut out, checked and recorded with its fields. The kit
answers information requests (dongle information, sensor device information) and sends the
sample messages and events a test scripts with send_sensor() / send_dongle(). Garbage and broken
frames can be written with send_raw().

In-process:   kit = SimKit(); kit.start(); ... kit.path ...; kit.stop()
Own process:  python tests/sim/sim_kit_device.py   (prints the pty path, streams samples; lives and
              ends as the simulated hand does: standalone.py)

Standard library only (never the module under test).
"""
from __future__ import annotations

import argparse
import os
import select
import struct
import threading
import time
from typing import Dict, List, Optional, Tuple

try:
    from sim.protobuf import f_bytes, f_msg, f_string, f_varint, fields
    from sim.pty_device import PtyDevice
    from sim.standalone import leave_the_terminal, serve_until_stopped
    from sim.sim_kit import KIT_PREFIX as PREFIX, crc16_modbus, kit_frame
except ImportError:  # run as a script from tests/sim
    from protobuf import f_bytes, f_msg, f_string, f_varint, fields
    from pty_device import PtyDevice
    from standalone import leave_the_terminal, serve_until_stopped
    from sim_kit import KIT_PREFIX as PREFIX, crc16_modbus, kit_frame

HEADER_LEN = 11
APP, DONGLE, SENSOR = 1, 2, 3


def frame(payload: bytes, source: int, destination: int) -> bytes:
    return kit_frame(source, destination, payload)


# Parts of SensorApp (field numbers of the kit message set).
def mag_data(seq: int, raw: bytes = b"") -> bytes:
    return f_varint(1, seq) + (f_bytes(4, raw) if raw else b"")


def imu_data(seq: int, acc: bytes = b"", gyro: bytes = b"") -> bytes:
    return f_varint(1, seq) + (f_bytes(4, acc) if acc else b"") + (f_bytes(6, gyro) if gyro else b"")


def afe_data(seq: int, lead_off: int = 0, channels: Tuple[bytes, ...] = ()) -> bytes:
    return f_varint(1, seq) + f_varint(2, lead_off) + b"".join(f_bytes(4, c) for c in channels)


def flex_data(seq: int, channels: Tuple[bytes, ...] = ()) -> bytes:
    return f_varint(2, seq) + b"".join(f_bytes(4, c) for c in channels)


def device_info(model: str, sn: str, fw: str) -> bytes:
    return f_varint(1, 2) + f_string(2, model) + f_string(3, sn) + f_string(5, fw)


def sensor_app(msg_id: int = 0, *, device_info_part: Optional[bytes] = None, device_event: int = 0,
               imu: Optional[bytes] = None, mag: Optional[bytes] = None, imu2: Optional[bytes] = None,
               afe: Optional[bytes] = None, flex: Optional[bytes] = None) -> bytes:
    return (f_varint(1, msg_id) + f_msg(2, device_info_part) + f_varint(3, device_event) + f_msg(10, imu)
            + f_msg(12, mag) + f_msg(17, imu2) + f_msg(20, afe) + f_msg(22, flex))


def dongle_app(msg_id: int = 0, *, error: int = 0, device_info_part: Optional[bytes] = None,
               pairing_status: int = 0) -> bytes:
    return f_varint(1, msg_id) + f_varint(2, error) + f_msg(3, device_info_part) + f_varint(5, pairing_status)


class Request:
    """One request frame written by the host."""

    def __init__(self, raw: bytes, source: int, destination: int, payload: bytes):
        self.raw, self.source, self.destination, self.payload = raw, source, destination, payload
        self.fields = fields(payload)

    def first(self, number: int, default=0):
        return self.fields.get(number, [default])[0]

    @property
    def msg_id(self) -> int:
        return self.first(1)

    @property
    def command(self) -> int:
        """msg_type of a dongle request, msg_cmd of a sensor request."""
        return self.first(2)

    def part(self, number: int) -> Optional[Dict[int, List]]:
        return fields(self.fields[number][0]) if number in self.fields else None

    def __repr__(self) -> str:
        return f"Request(dst={self.destination}, id={self.msg_id}, cmd={self.command}, fields={self.fields})"


# ---- the kit --------------------------------------------------------------------------------

class SimKit(PtyDevice):
    MODEL, SN, FW = "QAB-SIM", "QAB-0001", "1.2.3"

    def __init__(self, answer: bool = True):
        self.answer = answer  # answer information requests
        self.requests: List[Request] = []
        self.bad_frames = 0
        self._buf = bytearray()
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        super().__init__()

    # Sending to the host.
    def send_raw(self, data: bytes) -> None:
        os.write(self.master_fd, data)

    def send_sensor(self, payload: bytes) -> None:
        self.send_raw(frame(payload, SENSOR, APP))

    def send_dongle(self, payload: bytes) -> None:
        self.send_raw(frame(payload, DONGLE, APP))

    def stream(self, pause: float = 0.0005) -> None:
        """Sends a magnetometer sample and a device event, then pauses, over and over until the
        line is closed. Run it on a thread of its own."""
        seq = 0
        while True:
            seq += 1
            try:
                self.send_sensor(sensor_app(mag=mag_data(seq)))
                self.send_sensor(sensor_app(seq, device_event=1))
            except OSError:
                return
            time.sleep(pause)

    def wait_requests(self, count: int, timeout: float = 5.0) -> List[Request]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self.requests)} of {count} requests: {self.requests}")
                self._cond.wait(left)
            return list(self.requests)

    def serve(self) -> None:
        while not self._stop.is_set():
            r, _, _ = select.select([self.master_fd], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.master_fd, 4096)
            except OSError:
                return
            if not data:
                return
            self._buf += data
            self._cut()

    def _cut(self) -> None:
        while True:
            start = self._buf.find(PREFIX)
            if start < 0:
                del self._buf[: max(0, len(self._buf) - len(PREFIX) + 1)]
                return
            del self._buf[:start]
            if len(self._buf) < HEADER_LEN:
                return
            length = struct.unpack_from("<H", self._buf, 6)[0]
            total = HEADER_LEN + length + 2
            if len(self._buf) < total:
                return
            raw = bytes(self._buf[:total])
            if struct.unpack_from("<H", raw, total - 2)[0] != crc16_modbus(raw[:-2]):
                self.bad_frames += 1
                del self._buf[:1]
                continue
            del self._buf[:total]
            req = Request(raw, raw[8], raw[9], raw[HEADER_LEN:total - 2])
            with self._cond:
                self.requests.append(req)
                self._cond.notify_all()
            self._answer(req)

    def _answer(self, req: Request) -> None:
        if not self.answer:
            return
        info = device_info(self.MODEL, self.SN, self.FW)
        if req.destination == DONGLE and req.command == 2:  # CONFIG_GET
            self.send_dongle(dongle_app(req.msg_id, error=1, device_info_part=info))
        elif req.destination == SENSOR and req.command == 1:  # GET_DEVICE_INFO
            self.send_sensor(sensor_app(req.msg_id, device_info_part=info))


def main() -> None:
    stopper = leave_the_terminal()
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rate", type=float, default=100.0, help="magnetometer samples per second")
    ap.add_argument("--follow", type=int, metavar="PID", help="also stop when process PID ends")
    args = ap.parse_args()
    kit = SimKit().start()
    seq = 0

    def sample():
        nonlocal seq
        seq += 1
        kit.send_sensor(sensor_app(mag=mag_data(seq, struct.pack("<3h", seq, -seq, 2 * seq))))

    try:
        serve_until_stopped(kit.path, "sim_kit_device", stopper, args.follow, sample, 1.0 / args.rate)
    finally:
        kit.stop()


if __name__ == "__main__":
    main()
