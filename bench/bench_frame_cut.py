"""The frame parser's cutter alone: frames cut with their checksums, lent against appended, at
chunks from 1 byte to 64 KB (bench/tools/frame_cut_bench.cpp, a Release build in build/bench), over
two captures: the kit's mix of frames (40 to 400 payload bytes) and frames of 31 bytes each.

Per capture and chunk, lent against appended, in one run with the machine's load printed:
- instructions, counted by `valgrind --tool=callgrind` over the cutting alone (the capture's first
  4 MB, once per way): repeatable whatever the load;
- time: the tool's interleaved rounds (lent, appended and memcpy in turn, each round starting with
  another), rates over CPU time; the ratio lent/appended is taken per round, median and spread.

With --baseline SRC, the same tool is also built from another source tree (for example
`git worktree add /tmp/base <commit>`; its bench/tools/frame_cut_bench.cpp is replaced by this
tree's, so both count and time the same loop over their own cutter), and the two builds' rounds
alternate, each first in turn; the baseline's figures stand beside this tree's, with the ratio of
the lent instructions this/baseline.

    .venv/bin/python bench/bench_frame_cut.py [--rounds 7] [--chunks 1,31,...] [--frame-bytes 0,31]
    .venv/bin/python bench/bench_frame_cut.py --baseline SRC [--rounds 7]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

TOOL = "wv_frame_cut_bench"
CHUNKS = "1,31,64,100,200,256,511,512,1024,4096,65536"
WAYS = ("lent", "appended")


def build_baseline(src):
    """The tool built from the tree `src` (Release, in SRC/build/bench), with this tree's source."""
    src = Path(src).resolve()
    shutil.copyfile(benchlib.ROOT / "bench" / "tools" / "frame_cut_bench.cpp",
                    src / "bench" / "tools" / "frame_cut_bench.cpp")
    build = src / "build" / "bench"
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(src), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DWV_BUILD_PYTHON=OFF", "-DWV_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j", "3", "--target", TOOL], check=True,
                   stdout=subprocess.DEVNULL)
    return next(p for p in build.rglob(TOOL) if p.is_file() and os.access(p, os.X_OK))


def describe(frame_bytes):
    return f"{frame_bytes}-byte frames" if frame_bytes else "kit frames, 40-400 payload bytes"


def instructions(tool, way, chunk, frame_bytes):
    """Instructions spent cutting the capture's first 4 MB one way at `chunk`."""
    out = subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=*::cut_all(*",
                          "--callgrind-out-file=/dev/null", str(tool), "--only", way, "--chunks", str(chunk),
                          "--frame-bytes", str(frame_bytes)], capture_output=True, text=True, check=True).stderr
    found = re.search(r"Collected : (\d+)", out)
    if not found or int(found.group(1)) == 0:
        sys.exit(f"callgrind counted nothing in cut_all ({tool} --only {way} --chunks {chunk}):\n{out}")
    return int(found.group(1))


def count_all(tools, chunks, captures):
    """{(tool name, frame bytes, chunk, way): instructions}, counted on the processors this runs on."""
    jobs = [(name, fb, c, way) for name in tools for fb in captures for c in chunks for way in WAYS]
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        counts = pool.map(lambda j: instructions(tools[j[0]], j[3], j[2], j[1]), jobs)
        return dict(zip(jobs, counts))


def round_of(tool, chunks, frame_bytes):
    """One round of `tool` at each chunk: {chunk: (lent, appended)} in MB/s over CPU time."""
    out = subprocess.run([str(tool), "--tsv", "--rounds", "1", "--chunks", ",".join(map(str, chunks)),
                          "--frame-bytes", str(frame_bytes)], capture_output=True, text=True, check=True).stdout
    got = {}
    for line in out.splitlines():
        chunk, lend, append, _copy = line.split("\t")
        got[int(chunk)] = (float(lend), float(append))
    return got


def time_all(tools, chunks, captures, rounds):
    """{(tool name, frame bytes, chunk): [(lent, appended) per round]}, the tools alternating."""
    rates = {(name, fb, c): [] for name in tools for fb in captures for c in chunks}
    names = list(tools)
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]  # each build first in turn
        for fb in captures:
            for name in order:
                for c, pair in round_of(tools[name], chunks, fb).items():
                    rates[(name, fb, c)].append(pair)
    return rates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--chunks", default=CHUNKS)
    ap.add_argument("--frame-bytes", default="0,31", help="captures: 0 for the kit's mix, N for N-byte frames")
    ap.add_argument("--baseline", metavar="SRC", help="also count and time the cutter of the source tree SRC")
    args = ap.parse_args()
    chunks = [int(c) for c in args.chunks.split(",")]
    captures = [int(f) for f in args.frame_bytes.split(",")]
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is needed for the instruction counts")
    print(benchlib.load())
    (tool,) = benchlib.build(TOOL)
    print(benchlib.describe_tools([tool]))
    tools = {"this tree": tool}
    if args.baseline:
        tools["baseline"] = build_baseline(args.baseline)
        print(f"baseline: {tools['baseline']}")
    counts = count_all(tools, chunks, captures)
    rates = time_all(tools, chunks, captures, args.rounds)
    print(f"lent/appended: instructions (callgrind, the first 4 MB) and CPU time per byte, median "
          f"(lowest-highest) of {args.rounds} interleaved rounds; below 1 lending is cheaper")
    for fb in captures:
        print(f"-- {describe(fb)}")
        head = f"{'chunk':>6} {'instr lent':>12} {'instr app':>12}"
        for name in tools:
            head += f" {'instr l/a, ' + name:>22} {'time l/a, ' + name:>24}"
        if "baseline" in tools:
            head += f" {'lent instr this/base':>21}"
        print(head + f" {'lent MB/s':>10} {'app MB/s':>10}")
        for c in chunks:
            lent, app = counts[("this tree", fb, c, "lent")], counts[("this tree", fb, c, "appended")]
            row = f"{c:>6} {lent:>12,} {app:>12,}"
            for name in tools:
                ratio = counts[(name, fb, c, "lent")] / counts[(name, fb, c, "appended")]
                # Time per byte lent over time per byte appended: the inverse of the rates' ratio.
                per_round = [a / b for b, a in rates[(name, fb, c)]]
                row += f" {ratio:>22.4f} {benchlib.spread(per_round, 3)[1]:>24}"
            if "baseline" in tools:
                row += f" {lent / counts[('baseline', fb, c, 'lent')]:>21.4f}"
            ours = rates[("this tree", fb, c)]
            row += (f" {benchlib.spread([b for b, _ in ours], 0)[0]:>10.0f}"
                    f" {benchlib.spread([a for _, a in ours], 0)[0]:>10.0f}")
            print(row)
    print(benchlib.load())


if __name__ == "__main__":
    main()
