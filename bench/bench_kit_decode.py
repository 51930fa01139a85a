"""Kit sample decoding plus JSON: this library's protobuf engine beside the Python protobuf
package, on the same bytes, in one run.

The engine is timed through the test tool in batch mode (wv_proto_tool --bench). Build an
optimised one first:
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DWV_BUILD_PYTHON=OFF -DWV_BUILD_TESTS=ON
    cmake --build build/bench --target wv_proto_tool
then run: python bench/bench_kit_decode.py  (WV_PROTO_TOOL overrides the tool's path).
"""

import os
import random
import struct
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from google.protobuf.json_format import MessageToJson  # noqa: E402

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


def python_rate(payloads, min_seconds=2.0):
    rounds = 0
    start = time.perf_counter()
    while True:
        for p in payloads:
            MessageToJson(SensorApp.FromString(p), indent=None)
        rounds += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return rounds * len(payloads), elapsed


def engine_rate(tool, payloads, rounds):
    proc = subprocess.run([str(tool), "--bench", "SensorApp", str(rounds)],
                          input="\n".join(p.hex() for p in payloads) + "\n",
                          capture_output=True, text=True, check=True)
    fields = dict(kv.split("=") for kv in proc.stdout.split())
    return int(fields["messages"]), float(fields["seconds"])


def main():
    default = ROOT / "build" / "bench" / "wv_proto_tool"
    if not default.exists():
        default = ROOT / "build" / "cpp-san" / "wv_proto_tool"
    tool = Path(os.environ.get("WV_PROTO_TOOL", default))
    if not tool.exists():
        sys.exit(f"wv_proto_tool not found at {tool}; build it as the docstring says")
    payloads = sample_mix(2000)
    nbytes = sum(len(p) for p in payloads)
    avg = nbytes / len(payloads)

    py_msgs, py_secs = python_rate(payloads)
    rounds = 50
    cc_msgs, cc_secs = engine_rate(tool, payloads, rounds)
    while cc_secs < 1.0:
        rounds *= 2
        cc_msgs, cc_secs = engine_rate(tool, payloads, rounds)

    py_rate, cc_rate = py_msgs / py_secs, cc_msgs / cc_secs
    print(f"kit sample mix: {len(payloads)} SensorApp messages, {avg:.1f} bytes on average")
    print(f"tool: {tool}")
    print(f"{'':28}{'messages/s':>14}{'MB/s':>10}")
    print(f"{'python protobuf + MessageToJson':28}{py_rate:>14,.0f}{py_rate * avg / 1e6:>10.2f}")
    print(f"{'wv engine decode + JSON':28}{cc_rate:>14,.0f}{cc_rate * avg / 1e6:>10.2f}")
    print(f"ratio (engine / python): {cc_rate / py_rate:.1f}x")


if __name__ == "__main__":
    main()
