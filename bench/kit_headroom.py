#!/usr/bin/env python3
"""The headroom a program needs to survive running out of memory during a kit feed.

A child process (the program is tests/isolated/kit_headroom.py) starts a message stream on a kit parser, then limits its address space
(RLIMIT_AS) to what it has mapped plus N MB, and feeds a 2 MB capture (replies and magnetometer
samples) in 64 KB calls while a second thread feeds a 1 MB capture of its own. Every call that
raises MemoryError is caught in the program's own `except` clause, which logs a line and goes on
with the next chunk, as a program that drops what it cannot take would. The program must then end
cleanly: exit 0, nothing hung. Each child ends as one of

    clean        exit 0; `errors` counts the MemoryErrors caught on the way
    in-except    a MemoryError raised inside the program's own `except` clause
    error        another exception ends the program
    crash        ended by a signal
    hung         not ended within the time limit

With --streamed N the stream first carries N replies under the limit (a stream that ran a while:
what the module keeps of them counts against the headroom). With --start-under-limit the limit is set before the message stream starts: the module's runtime
then starts its threads under it (a start that fails is caught as a program would, and the feed
goes on without the stream).

For each build the smallest headroom from which on every run ended clean is printed, and how many
MemoryErrors the clean runs caught (the chunks they dropped). Several builds side
by side: `--module NAME=DIR` (DIR holds the package `wv_zelto_sdk` of another build, e.g. one
unpacked from its wheel; the installed module when none is given). The settings and builds run
interleaved, each run in a process of its own. A measurement, not a test; the machine's load is
printed with it.

    .venv/bin/python bench/kit_headroom.py [--free 2,4,6,8] [--runs 3] [--start-under-limit]
                                           [--streamed N] [--module old=DIR ...]
"""
import argparse
import os
import subprocess
import sys
import time
from collections import Counter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

TIME_LIMIT = 60.0  # s, for one child


def classify(proc, timed_out):
    if timed_out:
        return "hung", ""
    last = [line for line in proc.stdout.splitlines() if line.startswith("result ")]
    if proc.returncode == 0 and last:
        return "clean", last[-1].split(" ", 2)[2]
    if proc.returncode < 0:
        return "crash", f"signal {-proc.returncode}"
    err = proc.stderr
    if "During handling of the above exception" in err and err.rstrip().endswith("MemoryError"):
        return "in-except", ""
    tail = err.strip().splitlines()[-1:] or [f"exit {proc.returncode}"]
    return "error", tail[0][:100]


def run_child(free_mb, module_dir, start_under_limit=False, streamed=0):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    argv = [sys.executable, os.path.abspath(__file__), "--child", str(free_mb)]
    if start_under_limit:
        argv.append("--start-under-limit")
    if streamed:
        argv += ["--streamed", str(streamed)]
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=TIME_LIMIT, cwd=ROOT)
    except subprocess.TimeoutExpired:
        return classify(None, True)
    return classify(proc, False)


def module_path(module_dir):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-c", "import wv_zelto_sdk, os; print(os.path.dirname(wv_zelto_sdk.__file__))"],
                         capture_output=True, text=True, env=env, check=True)
    return out.stdout.strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--free", default="2,4,6,8", help="headrooms in MB, comma-separated")
    ap.add_argument("--runs", type=int, default=3, help="runs per build and headroom")
    ap.add_argument("--module", action="append", default=[], metavar="NAME=DIR",
                    help="a build to measure (DIR holds its package); the installed one when none")
    ap.add_argument("--start-under-limit", action="store_true",
                    help="set the limit before the message stream starts (the runtime's threads start under it)")
    ap.add_argument("--streamed", type=int, default=0,
                    help="replies the message stream carries under the limit before the feed")
    ap.add_argument("--child", type=float, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child is not None:
        from isolated.kit_headroom import feed_under_a_limit

        feed_under_a_limit(args.child, args.start_under_limit, args.streamed)
        return
    builds = [tuple(m.split("=", 1)) for m in args.module] or [("installed", "")]
    frees = [float(f) for f in args.free.split(",")]
    import benchlib

    for name, d in builds:
        found = module_path(d)
        if d and not found.startswith(os.path.abspath(d)):
            sys.exit(f"{name}: imported {found}, not the build in {d}")
        print(f"{name}: {found}")
    print(benchlib.load())
    outcomes = {(name, f): [] for name, _ in builds for f in frees}
    dropped = {(name, f): [] for name, _ in builds for f in frees}
    started = time.monotonic()
    for r in range(args.runs):
        order = builds if r % 2 == 0 else builds[::-1]
        for f in frees:
            for name, d in order:
                kind, detail = run_child(f, d, args.start_under_limit, args.streamed)
                outcomes[(name, f)].append(kind)
                if kind == "clean":
                    dropped[(name, f)].append(int(detail.split()[0].split("=")[1]))
                print(f"run {r + 1} {name:>12} {f:>5g} MB free: {kind:<9} {detail}", flush=True)
    print(f"\n{benchlib.load()}; {time.monotonic() - started:.0f} s")
    print("per build and headroom: runs that ended clean; in brackets how the others ended, and the median")
    print("(lowest-highest) of MemoryErrors the clean runs caught (chunks they dropped)")
    print(f"{'build':>12} " + " ".join(f"{f'{f:g} MB':>26}" for f in frees) + "   smallest clean")
    for name, _ in builds:
        cells, smallest = [], None
        # The smallest headroom from which on, upwards, every run ended clean.
        for f in sorted(frees, reverse=True):
            if Counter(outcomes[(name, f)])["clean"] != args.runs:
                break
            smallest = f
        for f in frees:
            c = Counter(outcomes[(name, f)])
            cell = f"{c['clean']}/{args.runs}"
            others = ",".join(f"{k} {n}" for k, n in c.items() if k != "clean")
            if others:
                cell += f" ({others})"
            if dropped[(name, f)]:
                cell += f" {benchlib.spread(dropped[(name, f)], 0)[1]}"
            cells.append(cell)
        print(f"{name:>12} " + " ".join(f"{c:>26}" for c in cells) + f"   {f'{smallest:g} MB' if smallest else '-'}")


if __name__ == "__main__":
    main()
