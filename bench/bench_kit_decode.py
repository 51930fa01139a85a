#!/usr/bin/env python3
"""Kit sample decoding plus JSON: the module's receive path (payload decode into the typed
message, then its JSON text; timed in-process by bench/tools/kit_decode_bench.cpp, built as a
Release build) beside the Python protobuf package (FromString, then MessageToJson), on the same
bytes, in one run of interleaved rounds.

    python bench/bench_kit_decode.py [--rounds 7]
"""
import argparse
import random
import struct
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import google.protobuf  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402
from google.protobuf.json_format import MessageToJson  # noqa: E402

import benchlib  # noqa: E402
from proto_schemas import qab  # noqa: E402

SensorApp = qab.CLASSES["SensorApp"]


def sample_mix(n, seed=1):
    """A realistic stream: IMU and magnetometer samples, analogue front-end and flex blocks."""
    rng = random.Random(seed)
    out = []
    for i in range(n):
        m = SensorApp(msg_id=i + 1)
        kind = i % 4
        if kind == 0:
            d = m.imu_data
            d.seq_num = i
            d.acc_raw_data = b"".join(struct.pack("<hhh", *(rng.randint(-2000, 2000) for _ in range(3))) for _ in range(10))
            d.gyro_raw_data = b"".join(struct.pack("<hhh", *(rng.randint(-500, 500) for _ in range(3))) for _ in range(10))
            d.euler_raw_data.extend(rng.uniform(-180, 180) for _ in range(3))
            d.port = 1
        elif kind == 1:
            d = m.mag_data
            d.seq_num = i
            d.mag_raw_data = bytes(rng.randrange(256) for _ in range(18))
            d.mag_correction_data.extend(rng.uniform(-50, 50) for _ in range(9))
        elif kind == 2:
            d = m.afe_data
            d.seq_num = i
            d.lead_off_bits = rng.randrange(256)
            d.channel_adc_value.extend(bytes(rng.randrange(256) for _ in range(30)) for _ in range(8))
        else:
            d = m.flex_data
            d.seq_num = i
            d.channel_adc_value.extend(bytes(rng.randrange(256) for _ in range(8)) for _ in range(5))
        out.append(m.SerializeToString())
    return out


def python_round(payloads):
    start = time.perf_counter()
    for p in payloads:
        MessageToJson(SensorApp.FromString(p), indent=None)
    return len(payloads) / (time.perf_counter() - start)


def engine_round(tool, hex_lines, rounds):
    proc = subprocess.run([str(tool), str(rounds)], input=hex_lines, capture_output=True, text=True, check=True)
    fields = dict(kv.split("=") for kv in proc.stdout.split())
    return int(fields["messages"]) / float(fields["seconds"]), float(fields["seconds"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    (tool,) = benchlib.build("wv_kit_decode_bench")
    payloads = sample_mix(2000)
    hex_lines = "\n".join(p.hex() for p in payloads) + "\n"
    avg = sum(len(p) for p in payloads) / len(payloads)

    # Size the engine's rounds to about half a second each.
    reps = 20
    while engine_round(tool, hex_lines, reps)[1] < 0.5:
        reps *= 2
    py_rates, cc_rates = [], []
    for _ in range(args.rounds):
        py_rates.append(sum(python_round(payloads) for _ in range(3)) / 3)
        cc_rates.append(engine_round(tool, hex_lines, reps)[0])

    py_med, py_txt = benchlib.spread(py_rates)
    cc_med, cc_txt = benchlib.spread(cc_rates)
    print(f"kit sample mix: {len(payloads)} SensorApp payloads, {avg:.1f} bytes on average; "
          f"{args.rounds} interleaved rounds")
    print(benchlib.describe_tools([tool]))
    print(f"python protobuf {google.protobuf.__version__}, backend {api_implementation.Type()}")
    print(benchlib.load())
    print(f"{'messages/s, median (lowest-highest)':44}")
    print(f"  {'python protobuf FromString + MessageToJson':46}{py_txt}")
    print(f"  {'wv receive path: decode + JSON':46}{cc_txt}")
    print(f"ratio (module path / python protobuf): {cc_med / py_med:.1f}x (target >= 50)")
    # Each round times both sides back to back; the spread of the ratio within rounds shows how
    # far a single round strays on a shared machine.
    _, paired_txt = benchlib.spread([c / p for c, p in zip(cc_rates, py_rates)])
    print(f"ratio within each round, median (lowest-highest): {paired_txt}")


if __name__ == "__main__":
    main()
