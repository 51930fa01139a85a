#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses: valid frames and payloads built with the
simulators' own writers (independent of the module). Run again after changing a seed; the files
are kept in the repository.

    python3 tests/fuzz/make_corpus.py
"""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from sim.checksums import crc16_modbus  # noqa: E402
from sim.sim_bootloader import cmd_frame, mxdk_frame, ota_response  # noqa: E402
from sim.sim_kit import kit_frame  # noqa: E402
from sim.sim_kit_device import (afe_data, device_info, dongle_app, f_bytes, f_varint, flex_data,  # noqa: E402
                                imu_data, mag_data, sensor_app)

# Positions in the harness's table of product kinds.
KIND_INDEX = {"Kumrat": 1, "Quintaro": 6, "Zelto": 10, "Hornix": 11, "Qab": 12}


def write(harness, data):
    d = os.path.join(HERE, "corpus", harness)
    os.makedirs(d, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def kit_payloads():
    return [
        (3, 1, sensor_app(5, mag=mag_data(1, bytes(range(12))))),
        (3, 1, sensor_app(6, imu=imu_data(2, bytes(12), bytes(range(12))))),
        (3, 1, sensor_app(7, afe=afe_data(3, 1, (bytes(range(24)),)))),
        (3, 1, sensor_app(8, flex=flex_data(4, (bytes(range(8)),)))),
        (3, 1, sensor_app(9, device_info_part=device_info("kit", "SN1", "1.0.0"), device_event=1)),
        (2, 1, dongle_app(10, error=2, device_info_part=device_info("dongle", "SN2", "2.0"), pairing_status=1)),
    ]


def hand_payloads():
    return [
        (2, 3, ota_response(1, 0)),
        (2, 3, ota_response(3, 0, next_offset=499)),
        (1, 3, f_varint(7, 300)),  # UMainToAppStd.message_id
        (2, 1, f_bytes(1, f_varint(1, 2))),
    ]


def v1_frame(kind, payload):
    body = b"HQVT\x01" + bytes([kind]) + struct.pack("<H", len(payload)) + payload
    return body + struct.pack("<H", crc16_modbus(body))


def v2_frame12(kind, source, destination, payload):
    body = b"HQVT\x02" + bytes([kind, 1]) + struct.pack("<H", len(payload)) + bytes([source, destination, 0]) + payload
    return body + struct.pack("<H", crc16_modbus(body))


def frame_parser():
    qab = b"".join(kit_frame(s, d, p) for s, d, p in kit_payloads())
    write("frame_parser", bytes([KIND_INDEX["Qab"], 7]) + qab)
    write("frame_parser", bytes([KIND_INDEX["Qab"], 200]) + b"junk" + qab[:40] + qab)
    hand = b"".join(mxdk_frame(p, destination=d, source=s) for s, d, p in hand_payloads())
    write("frame_parser", bytes([KIND_INDEX["Zelto"], 3]) + hand)
    write("frame_parser", bytes([KIND_INDEX["Hornix"], 9]) + kit_frame(3, 1, b"\x08\x01", prefix=b"HQVT\x02\x0b"))
    write("frame_parser", bytes([KIND_INDEX["Kumrat"], 1]) + v1_frame(1, b"\x08\x01\x10\x02"))
    write("frame_parser", bytes([KIND_INDEX["Quintaro"], 5]) + v2_frame12(2, 3, 1, b"\x08\x01"))


def pb_decode():
    for s, d, p in kit_payloads():
        write("pb_decode", bytes([0, s, d]) + p)
    for s, d, p in hand_payloads():
        write("pb_decode", bytes([1, s, d]) + p)
    write("pb_decode", bytes([2, 0, 0]) + ota_response(3, 0, next_offset=998))
    write("pb_decode", bytes([3, 0, 0]) + f_varint(1, 1))


def modbus_reply():
    def with_crc(b):
        c = crc16_modbus(b)
        return b + bytes([c & 0xFF, c >> 8])

    regs = [0x0102, 0xFFFF, 0]
    read = bytes([1, 3, 2 * len(regs)]) + b"".join(struct.pack(">H", r) for r in regs)
    write("modbus_reply", bytes([1, 0, 0x03, 0x85, len(regs) - 1]) + with_crc(read))
    write("modbus_reply", bytes([1, 1, 0x0B, 0xB8, 0]) + with_crc(bytes([1, 4, 2, 0x12, 0x34])))
    write("modbus_reply", bytes([1, 2, 0x03, 0xE8, 4]) + with_crc(bytes([1, 6, 0x03, 0xE8, 0, 5])))
    write("modbus_reply", bytes([1, 3, 0x03, 0xE8, 1]) + with_crc(bytes([1, 16, 0x03, 0xE8, 0, 2])))
    write("modbus_reply", bytes([1, 0, 0x03, 0x85, 0]) + with_crc(bytes([1, 0x83, 2])))


def dfu_cutter():
    replies = [cmd_frame(1, bytes([0xF0, 1, 2, 3, 4, 5, 6])), cmd_frame(1, bytes([0xF1, 0])),
               cmd_frame(1, bytes([0xF2, 0, 1, 0xF4])), cmd_frame(1, bytes([0xF3, 0])), cmd_frame(1, bytes([0xF4, 0]))]
    write("dfu_cutter", bytes([5]) + b"".join(replies))
    write("dfu_cutter", bytes([77]) + b"\x00\xa5" + replies[2] + b"\xa5\x01\x40" + replies[0])


if __name__ == "__main__":
    frame_parser()
    pb_decode()
    modbus_reply()
    dfu_cutter()
