#!/usr/bin/env python3
"""The serial reader's own cost: a kit relayed through its port, this module beside another build
of it (--baseline DIR, a folder holding the module, such as an earlier commit's unpacked from its
wheel), in one run.

Each side runs in a process of its own a round, the sides' order alternating from round to round:
a PyQabDevice on a pseudo-terminal, its parser's message stream started, relays --frames
magnetometer samples that a thread of the same process writes to the far end in 1 KB writes,
0.5 ms apart (paced, so that both sides' readers meet the same chunks); the samples are taken from the buffer every 20 ms until all have
come. Figures: the process's CPU time (getrusage, all threads) per frame and the wall time, from
the first write to the last sample taken; per round the ratio this module / baseline, then median
and spread. The reader's reads, and each read's way back to its task, are the path measured.

    .venv/bin/python bench/bench_serial_reader.py --baseline DIR [--rounds 7] [--frames 20000]

Not run in CI. The machine's load is printed before and after; figures on a loaded machine are
shown, not judged. Target: CPU per frame ratio <= 1.03 (no cost a user would notice).
"""
import argparse
import asyncio
import os
import resource
import subprocess
import sys
import threading
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import benchlib  # noqa: E402


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def side_main(frames):
    """One side's figures, printed as `key=value` words; runs with the side's module first on the
    import path."""
    import logging

    logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)
    import wv_zelto_sdk as wv
    from wv_zelto_sdk import qab
    from sim.sim_kit import kit_frame
    from sim.sim_kit_device import mag_data, sensor_app

    stream = b"".join(kit_frame(3, 1, sensor_app(mag=mag_data(k, b"\x01\x00\x02\x00\x03\x00"))) for k in range(frames))
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)

    def write_all():
        # Paced, so that each side's reader meets the same chunks (a reader that falls behind
        # reads larger ones, and fewer): 1 KB, then a pause.
        for i in range(0, len(stream), 1024):
            view = memoryview(stream)[i:i + 1024]
            while view:
                view = view[os.write(master, view):]
            time.sleep(0.0005)

    async def body():
        qab.qab_set_mag_buffer_cfg(frames)  # every sample kept until taken
        qab.qab_clear_mag_buffer()
        dev = qab.PyQabDevice(path, 115200)
        parser = wv.MessageParser(path, wv.MsgType.Qab)
        await parser.start_message_stream()
        await dev.start_data_stream(parser)
        writer = threading.Thread(target=write_all)
        c0, t0 = cpu_seconds(), time.monotonic()
        writer.start()
        got = 0
        give_up = t0 + 120
        while got < frames and time.monotonic() < give_up:
            await asyncio.sleep(0.02)
            got += len(qab.get_mag_buffer(100000, True))
        c1, t1 = cpu_seconds(), time.monotonic()
        writer.join()
        return got, c1 - c0, t1 - t0

    got, cpu, wall = asyncio.run(body())
    if got != frames:
        sys.exit(f"{got} of {frames} samples came")
    print(f"cpu_us={cpu / frames * 1e6:.3f} wall_ms={wall * 1e3:.1f} module={sys.modules['wv_zelto_sdk'].__file__}")


def run_side(side, frames, baseline):
    env = dict(os.environ)
    if side == "baseline":
        env["PYTHONPATH"] = os.pathsep.join(p for p in (baseline, os.environ.get("PYTHONPATH")) if p)
    res = subprocess.run([sys.executable, __file__, "--side", str(frames)], capture_output=True, text=True, env=env)
    if res.returncode != 0:
        sys.exit(f"{side} side failed: {res.stderr.strip()[-2000:]}")
    row = dict(kv.split("=", 1) for kv in res.stdout.split())
    if (side == "baseline") != row["module"].startswith(baseline):
        sys.exit(f"the {side} side imported {row['module']}")
    return float(row["cpu_us"]), float(row["wall_ms"]), row["module"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", metavar="DIR")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--side", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side:
        side_main(int(args.side))
        return
    if not args.baseline:
        ap.error("--baseline DIR is required")
    baseline = os.path.abspath(args.baseline)
    load_before = os.getloadavg()[0]
    print(f"before: {benchlib.load()}")
    print(benchlib.describe_module())
    cpu = {"module": [], "baseline": []}
    wall = {"module": [], "baseline": []}
    ratios = []
    for r in range(args.rounds):
        for side in (("module", "baseline") if r % 2 == 0 else ("baseline", "module")):
            c, w, where = run_side(side, args.frames, baseline)
            if r == 0:
                print(f"  {side} side: {where}")
            cpu[side].append(c)
            wall[side].append(w)
        ratios.append(cpu["module"][-1] / cpu["baseline"][-1])
    for side in ("module", "baseline"):
        print(f"{side:>9}: CPU per frame {benchlib.spread(cpu[side], 2)[1]} us, "
              f"wall {benchlib.spread(wall[side])[1]} ms for {args.frames} frames")
    ratio = benchlib.spread(ratios, 3)
    print(f"CPU per frame, this module / baseline, per round: {ratio[1]}")
    print(f"after: {benchlib.load()}")
    verdict = "met" if ratio[0] <= 1.03 else "NOT met"
    judged = "" if load_before < 1.0 else f" (load {load_before:.2f} before the run: shown, not judged)"
    print(f"target: CPU per frame ratio <= 1.03: {ratio[0]:.3f} {verdict}{judged}")


if __name__ == "__main__":
    main()
