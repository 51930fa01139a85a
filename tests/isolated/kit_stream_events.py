"""Bodies of tests/python/test_kit_stream_baseline.py: one module's events for a seeded kit
capture, printed as JSON lines."""
import json
import logging
import random


class Recorder(logging.Handler):
    def __init__(self, events):
        super().__init__(logging.DEBUG)
        self.events = events

    def emit(self, record):
        if record.name.startswith("wv_zelto_sdk.proto"):
            self.events.append(["log", record.levelname, record.getMessage()])


def capture(seed, size):
    """Sensor samples of the four kinds, replies, every module route, flipped bytes, junk, cut-off
    prefixes, and now and then more junk after a frame than the parser's buffer holds."""
    from sim.protobuf import f_bytes, f_msg, f_varint
    from sim.sim_kit import KIT_PREFIX, kit_frame

    rng = random.Random(seed)
    out = bytearray()
    n = 0
    while len(out) < size:
        n += 1
        kind = rng.randrange(6)
        raw = lambda k: bytes(rng.randrange(256) for _ in range(k))  # noqa: E731
        if kind == 0:
            body = f_msg(10, f_varint(1, n) + f_bytes(4, raw(60)) + f_bytes(6, raw(60)) + f_bytes(7, raw(12)))
        elif kind == 1:
            body = f_msg(12, f_varint(1, n) + f_bytes(4, raw(18)))
        elif kind == 2:
            body = f_msg(20, f_varint(1, n) + b"".join(f_bytes(4, raw(30)) for _ in range(8)))
        elif kind == 3:
            body = f_msg(22, f_varint(2, n) + b"".join(f_bytes(4, raw(8)) for _ in range(5)))
        elif kind == 4:
            body = f_varint(3, 1 + rng.randrange(8))
        else:
            body = b"\x12\x7f"  # a length past the end: a decoding error
        src, dst = 3, 1
        pick = rng.randrange(40)
        if pick == 0:
            src, dst = rng.randrange(5), rng.randrange(5)
        if pick == 1:
            src = 2
        frame = bytearray(kit_frame(src, dst, f_varint(1, n) + body))
        if pick == 2:
            at = len(KIT_PREFIX) if rng.randrange(4) == 0 else 11 + rng.randrange(len(frame) - 11)
            frame[at] ^= 1 + rng.randrange(255)
        if pick == 3:
            out += raw(1 + rng.randrange(40)) + KIT_PREFIX[:1 + rng.randrange(len(KIT_PREFIX) - 1)]
        out += frame
        if pick == 4 and rng.randrange(10) == 0:
            out += bytes(b if b != KIT_PREFIX[0] else b + 1 for b in raw(81920 + 5000))
    while len(out) < size + 4000:
        n += 1
        out += kit_frame(3, 1, f_varint(1, n) + f_msg(12, f_varint(1, n)))
    return bytes(out)


def events(seed, size, sizes):
    """Feeds the capture in chunks of `sizes` (repeated) and prints every event of the parser: its
    log lines, the replies handed to the callback and the samples buffered, in order."""
    logging.getLogger("wv_zelto_sdk").setLevel(logging.DEBUG)
    seen = []
    logging.getLogger("wv_zelto_sdk").addHandler(Recorder(seen))
    import wv_zelto_sdk as wv

    def take_samples():
        for kind in ("imu", "mag", "afe", "flex"):
            rows = getattr(wv.qab, f"get_{kind}_buffer")(100000, True)
            if rows:
                seen.append(["samples", kind, repr(rows)])

    wv.set_msg_resp_callback(lambda device_id, text: seen.append(["reply", device_id, text]))
    data = capture(seed, size)
    parser = wv.MessageParser("kit", wv.MsgType.Qab)
    at = k = 0
    while at < len(data):
        n = sizes[k % len(sizes)]
        parser.receive_data(f"kit{(k // 7) % 3}", data[at:at + n])
        take_samples()
        at += n
        k += 1
    print(json.dumps({"module": wv.__file__, "events": seen}))
