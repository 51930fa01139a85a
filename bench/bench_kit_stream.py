#!/usr/bin/env python3
"""Kit frames at stream speed, in one run:

(a) frame cutting with checksums in C++ (decoding excluded) at 64 B, 4 KB and 64 KB chunks,
    beside memcpy of the same capture: bench/tools/frame_cut_bench.cpp, built as a Release build
    in build/bench (benchlib);
(b) valid kit frames through MessageParser.receive_data at 4 KB and 64 KB chunks, with decoding
    and the kit dispatch into the sample buffers, beside a straightforward Python parser of the
    same frames (prefix search, length, CRC-16 table, the `protobuf` package's decoding, samples
    into bounded deques). The module timed is the installed one (the Release wheel of
    scripts/setup.sh); its path is printed;
(c) the whole 16 MB capture in one receive_data call beside the same bytes in 4 KB calls;
(d) 1 KB receive_data calls (a serial read's size) alone beside the same calls while another
    Python thread computes (wall-clock calls per second: the share of the interpreter lock the
    calls get).

    .venv/bin/python bench/bench_kit_stream.py [--rounds 5]

Rates are over the timing thread's CPU time (time.thread_time, CLOCK_THREAD_CPUTIME_ID): on a
loaded machine wall time mostly counts other processes; wall-time medians are printed too.
Not run in CI. Targets: (a) >= 1 GB/s at 4 KB and 64 KB; (b) >= 150 MB/s and >= 20x Python;
(c) within 0.85 of each other; (d) >= 0.2 of the rate alone.
"""
import argparse
import logging
import os
import subprocess
import sys
import threading
import time
from collections import deque

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)  # records dropped without the GIL

import benchlib  # noqa: E402
import google.protobuf  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402

import wv_zelto_sdk as wv  # noqa: E402
from wv_zelto_sdk import qab  # noqa: E402
from bench_kit_decode import SensorApp, sample_mix  # noqa: E402
from sim.checksums import crc16_modbus as crc16  # noqa: E402
from sim.sim_kit import KIT_PREFIX, kit_frame  # noqa: E402


# ---- the straightforward Python parser ---------------------------------------------------------

class PyKitParser:
    H = len(KIT_PREFIX) + 5

    def __init__(self):
        self.buf = bytearray()
        self.buffers = {k: deque(maxlen=1000) for k in ("afe_data", "imu_data", "mag_data", "flex_data")}
        self.replies = 0

    def receive_data(self, data):
        self.buf += data
        buf, H = self.buf, self.H
        pos = 0
        while True:
            i = buf.find(KIT_PREFIX, pos)
            if i < 0:
                pos = len(buf)
                break
            if len(buf) - i < H:
                pos = i
                break
            length = buf[i + 6] | (buf[i + 7] << 8)
            end = i + H + length + 2
            if end > len(buf):
                pos = i
                break
            frame = bytes(buf[i:end])
            if crc16(frame[:-2]) != (frame[-2] | (frame[-1] << 8)):
                pos = i + len(KIT_PREFIX)
                continue
            msg = SensorApp.FromString(frame[H:-2])
            found = False
            for part, store in self.buffers.items():
                if msg.HasField(part):
                    store.append(getattr(msg, part))
                    found = True
            if not found:
                self.replies += 1
            pos = end
        del buf[:pos]


# ---- timing ------------------------------------------------------------------------------------

def time_feed(feed, data, chunk):
    """(CPU seconds of this thread, wall seconds) to feed `data` in chunks."""
    w0, c0 = time.perf_counter(), time.thread_time()
    for at in range(0, len(data), chunk):
        feed(data[at:at + chunk])
    return time.thread_time() - c0, time.perf_counter() - w0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    print(benchlib.load())
    (tool,) = benchlib.build("wv_frame_cut_bench")
    print("== (a) frame cutting with checksums, decoding excluded (C++)")
    print(benchlib.describe_tools([tool]))
    subprocess.run([str(tool), f"{benchlib.build_type()} ({benchlib.BUILD})"], check=True)

    print("== (b) kit frames through MessageParser.receive_data, decoding and dispatch into the buffers")
    print(benchlib.describe_module())
    print(f"peer: python protobuf {google.protobuf.__version__}, backend {api_implementation.Type()}")
    payloads = sample_mix(4000)
    data = b"".join(kit_frame(3, 1, p) for p in payloads)
    reps = max(1, (16 << 20) // len(data))
    data *= reps
    nframes = len(payloads) * reps
    print(f"capture: {len(data) / 1e6:.1f} MB, {nframes} frames, {len(data) / nframes:.0f} bytes each on average")

    for chunk in (4096, 65536):
        ours, theirs, ours_wall, theirs_wall = [], [], [], []
        for _ in range(args.rounds):  # interleaved rounds
            parser = wv.MessageParser("kit", wv.MsgType.Qab)
            secs, wall = time_feed(lambda b: parser.receive_data("kit", b), data, chunk)
            ours.append(len(data) / secs / 1e6)
            ours_wall.append(len(data) / wall / 1e6)
            got = len(qab.get_mag_buffer(1000, True))
            for kind in ("imu", "afe", "flex"):
                getattr(qab, f"qab_clear_{kind}_buffer")()
            assert got == 1000, got
            py = PyKitParser()
            n = min(len(data), 2 << 20)  # the Python parser is timed on the first 2 MB
            secs, wall = time_feed(py.receive_data, data[:n], chunk)
            theirs.append(n / secs / 1e6)
            theirs_wall.append(n / wall / 1e6)
            assert len(py.buffers["mag_data"]) == 1000
        o, o_text = benchlib.spread(ours)
        t, t_text = benchlib.spread(theirs)
        ow, tw = benchlib.spread(ours_wall)[0], benchlib.spread(theirs_wall)[0]
        print(f"chunk {chunk:>6}: receive_data {o_text} MB/s, python parser {t_text} MB/s, ratio {o / t:.1f}x"
              f" | wall: {ow:.1f} vs {tw:.2f} MB/s, ratio {ow / tw:.1f}x")
    one_call_against_chunks(data, args.rounds)
    small_calls_beside_a_busy_thread(payloads, args.rounds)
    print(benchlib.load())


def clear_buffers():
    for kind in ("mag", "imu", "afe", "flex"):
        getattr(qab, f"qab_clear_{kind}_buffer")()


def one_call_against_chunks(data, rounds):
    print("== (c) the whole capture in one receive_data call against the same bytes in 4 KB calls")
    whole, chunked, ratios = [], [], []
    for r in range(rounds):  # interleaved, each side first in turn
        rates = {}
        for side in (("one", "4k") if r % 2 == 0 else ("4k", "one")):
            parser = wv.MessageParser("kit", wv.MsgType.Qab)
            secs, _ = time_feed(lambda b: parser.receive_data("kit", b), data, len(data) if side == "one" else 4096)
            rates[side] = len(data) / secs / 1e6
            clear_buffers()
        whole.append(rates["one"])
        chunked.append(rates["4k"])
        ratios.append(rates["one"] / rates["4k"])
    print(f"one {len(data) / 1e6:.1f} MB call: {benchlib.spread(whole)[1]} MB/s; 4 KB calls: "
          f"{benchlib.spread(chunked)[1]} MB/s; one call / 4 KB calls per round: {benchlib.spread(ratios, 2)[1]}")


def small_calls_beside_a_busy_thread(payloads, rounds, seconds=0.5):
    print("== (d) 1 KB receive_data calls alone and beside a Python thread computing (wall clock)")
    # One pass of the capture's frames, cut into 1 KB calls and fed round and round: the stream
    # stays whole, since the pass ends with a whole frame.
    stream = b"".join(kit_frame(3, 1, p) for p in payloads)
    chunks = [stream[i:i + 1024] for i in range(0, len(stream), 1024)]
    parser = wv.MessageParser("kit", wv.MsgType.Qab)
    at = 0

    def calls_per_second():
        nonlocal at
        n, end = 0, time.perf_counter() + seconds
        while time.perf_counter() < end:
            for _ in range(64):
                parser.receive_data("kit", chunks[at])
                at = (at + 1) % len(chunks)
            n += 64
        return n / seconds

    def busy(stop):
        while not stop.is_set():
            sum(range(500))

    alone, beside, ratios = [], [], []
    for _ in range(rounds):
        a = calls_per_second()
        stop = threading.Event()
        t = threading.Thread(target=busy, args=(stop,))
        t.start()
        b = calls_per_second()
        stop.set()
        t.join()
        alone.append(a)
        beside.append(b)
        ratios.append(b / a)
    clear_buffers()
    print(f"alone: {benchlib.spread(alone, 0)[1]} calls/s; beside a busy thread: {benchlib.spread(beside, 0)[1]} "
          f"calls/s; beside / alone per round: {benchlib.spread(ratios, 2)[1]}")


if __name__ == "__main__":
    main()
