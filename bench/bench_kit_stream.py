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

(e) with --baseline DIR: this module against the module found in DIR (a folder holding another
    build of it, such as main's unpacked from its wheel), each side in a process of its own a
    round, the sides' order alternating: 4 KB and 64 KB calls, one 16 MB call, and 1 KB calls
    beside a busy Python thread; per round the ratio this module / baseline, then median and
    spread of each. Targets: 4 KB calls >= 500 MB/s and >= 1.15x the baseline; the other cases
    no slower (ratio >= 0.97, inside the spread of this machine).

    .venv/bin/python bench/bench_kit_stream.py [--rounds 5]
    .venv/bin/python bench/bench_kit_stream.py --baseline DIR [--rounds 9] [--only-baseline]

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
    ap.add_argument("--baseline", metavar="DIR", help="also time the module built in DIR, interleaved")
    ap.add_argument("--only-baseline", action="store_true", help="with --baseline: that comparison only")
    ap.add_argument("--side", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side:
        return side_main(*args.side)
    if args.only_baseline and not args.baseline:
        sys.exit("--only-baseline needs --baseline DIR")
    if args.only_baseline:
        return against_baseline(os.path.abspath(args.baseline), args.rounds)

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
    if args.baseline:
        against_baseline(os.path.abspath(args.baseline), args.rounds)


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


# ---- this module against a baseline build, one process a side a round -------------------------

# (key, label, unit, chunk size: 0 the whole capture in one call; None the 1 KB calls beside a
# busy thread)
BASELINE_CASES = (("4k", "4 KB calls", "MB/s", 4096), ("64k", "64 KB calls", "MB/s", 65536),
                  ("one", "one 16 MB call", "MB/s", 0), ("busy", "1 KB calls beside a busy thread", "calls/s", None))
CAPTURE_ENV = "WV_BENCH_KIT_CAPTURE"


def kit_capture(path):
    """The 16 MB capture of (b), written to `path` for the sides' processes."""
    payloads = sample_mix(4000)
    one = b"".join(kit_frame(3, 1, p) for p in payloads)
    data = one * max(1, (16 << 20) // len(one))
    with open(path, "wb") as f:
        f.write(data)
    return len(data), len(payloads) * (len(data) // len(one))


def side_main(case, path):
    """One side's figure for one case, printed as `key=value` words; runs in its own process with
    the side's module first on the import path."""
    with open(path, "rb") as f:
        data = f.read()
    chunk = dict((k, c) for k, _, _, c in BASELINE_CASES)[case]
    if chunk is None:
        # One pass of the capture's frames in 1 KB calls, round and round (the pass ends with a
        # whole frame), while another thread computes: calls per wall-clock second.
        stream = b"".join(kit_frame(3, 1, p) for p in sample_mix(4000))
        chunks = [stream[i:i + 1024] for i in range(0, len(stream), 1024)]
        parser = wv.MessageParser("kit", wv.MsgType.Qab)
        stop = threading.Event()

        def busy():
            while not stop.is_set():
                sum(range(500))

        t = threading.Thread(target=busy)
        t.start()
        n, at, end = 0, 0, time.perf_counter() + 1.0
        start = time.perf_counter()
        while time.perf_counter() < end:
            for _ in range(64):
                parser.receive_data("kit", chunks[at])
                at = (at + 1) % len(chunks)
            n += 64
        value = n / (time.perf_counter() - start)
        stop.set()
        t.join()
    else:
        # Three passes over the capture, the first one a warm-up; the rate over the timing
        # thread's CPU time of the other two. The slices are made before the clock starts.
        pieces = [data] if chunk == 0 else [data[i:i + chunk] for i in range(0, len(data), chunk)]
        secs = 0.0
        for rnd in range(3):
            parser = wv.MessageParser("kit", wv.MsgType.Qab)
            c0 = time.thread_time()
            for b in pieces:
                parser.receive_data("kit", b)
            if rnd > 0:
                secs += time.thread_time() - c0
            clear_buffers()
        value = 2 * len(data) / secs / 1e6
    print(f"value={value:.3f} module={wv.__file__}")


def run_baseline_side(side, case, capture, baseline):
    env = None
    if side == "baseline":
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (baseline, os.environ.get("PYTHONPATH")) if p))
    res = subprocess.run([sys.executable, __file__, "--side", case, capture], capture_output=True, text=True, env=env)
    if res.returncode != 0:
        sys.exit(f"{side} side failed: {res.stderr.strip()}")
    row = dict(kv.split("=", 1) for kv in res.stdout.split())
    if (side == "baseline") != row["module"].startswith(baseline):
        sys.exit(f"the {side} side imported {row['module']}")
    return float(row["value"]), row["module"]


def against_baseline(baseline, rounds):
    import tempfile

    print(f"== (e) this module against the baseline in {baseline}, one process a side a round")
    load_before = os.getloadavg()[0]
    print(f"before: {benchlib.load()}")
    print(benchlib.describe_module())
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "capture.bin")
        size, frames = kit_capture(capture)
        print(f"capture: {size / 1e6:.1f} MB, {frames} frames, {size / frames:.0f} bytes each on average")
        results = {}
        for key, label, unit, _ in BASELINE_CASES:
            ours, theirs, ratios = [], [], []
            for r in range(rounds):
                got = {}
                for side in (("module", "baseline") if r % 2 == 0 else ("baseline", "module")):
                    got[side], where = run_baseline_side(side, key, capture, baseline)
                    if r == 0 and key == BASELINE_CASES[0][0]:
                        print(f"  {side} side: {where}")
                ours.append(got["module"])
                theirs.append(got["baseline"])
                ratios.append(got["module"] / got["baseline"])
            results[key] = (benchlib.spread(ours)[0], benchlib.spread(ratios, 3)[0])
            print(f"{label:>32}: this module {benchlib.spread(ours)[1]} {unit}, baseline {benchlib.spread(theirs)[1]} "
                  f"{unit}, ratio per round {benchlib.spread(ratios, 3)[1]}")
    print(f"after: {benchlib.load()}")
    rate_4k, ratio_4k = results["4k"]
    targets = [("4 KB calls: rate", ">= 500 MB/s", rate_4k >= 500), ("4 KB calls: ratio to the baseline", ">= 1.15",
                                                                    ratio_4k >= 1.15)]
    targets += [(f"{label}: ratio to the baseline", ">= 0.97", results[key][1] >= 0.97)
                for key, label, _, _ in BASELINE_CASES[1:]]
    print("targets (judged when the load before the run is below 1.0):")
    if load_before >= 1.0:
        print(f"  the load before this run was {load_before:.2f}: these figures are shown, not judged")
    for text, target, ok in targets:
        print(f"  {text:52} target {target:12} {'met' if ok else 'NOT met'}")


if __name__ == "__main__":
    main()
