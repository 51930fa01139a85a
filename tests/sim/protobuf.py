"""The protobuf wire format as the simulated devices write and read it: a small writer and reader
(standard library only)."""
from __future__ import annotations

from typing import Dict, Iterator, List, Optional, Tuple

# ---- writer ---------------------------------------------------------------------------------


def varint(v: int) -> bytes:
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def f_varint(number: int, value: int) -> bytes:
    """A varint field; a zero value is left out, as an encoder does."""
    return varint(number << 3) + varint(value) if value else b""


def f_bytes(number: int, value: bytes) -> bytes:
    return varint((number << 3) | 2) + varint(len(value)) + bytes(value)


def f_msg(number: int, body: Optional[bytes]) -> bytes:
    return b"" if body is None else f_bytes(number, body)


def f_string(number: int, text: str) -> bytes:
    return f_bytes(number, text.encode()) if text else b""


# ---- reader ---------------------------------------------------------------------------------


def read_varint(b: bytes, i: int) -> Tuple[int, int]:
    v = shift = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return v, i


def _walk(b: bytes) -> Iterator[Tuple[int, int, object]]:
    """(field number, wire type, value) in order: ints for varints, bytes for the rest."""
    i = 0
    while i < len(b):
        key, i = read_varint(b, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            v, i = read_varint(b, i)
        elif wire == 2:
            n, i = read_varint(b, i)
            v, i = bytes(b[i:i + n]), i + n
        elif wire == 5:
            v, i = bytes(b[i:i + 4]), i + 4
        elif wire == 1:
            v, i = bytes(b[i:i + 8]), i + 8
        else:
            raise ValueError(f"wire type {wire}")
        yield number, wire, v


def fields(b: bytes) -> Dict[int, List]:
    """Field number -> values in order (ints for varints, bytes for the rest)."""
    out: Dict[int, List] = {}
    for number, _, v in _walk(b):
        out.setdefault(number, []).append(v)
    return out


def last_fields(b: bytes) -> dict:
    """Field number -> its last value, as a decoder keeps a scalar: ints for varints and fixed
    widths (little-endian), bytes for length-delimited fields."""
    return {number: int.from_bytes(v, "little") if wire in (1, 5) else v for number, wire, v in _walk(b)}
