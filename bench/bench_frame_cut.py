"""The frame parser's cutter alone: frames cut with their checksums, lent against appended, at
chunks from 1 byte to 16 MiB (bench/tools/frame_cut_bench.cpp, a Release build in build/bench).

With --baseline SRC, the same tool is also built from another source tree (for example
`git worktree add /tmp/base <commit>`; its bench/tools/frame_cut_bench.cpp is replaced by this
tree's, so both time the same loop over their own cutter), and the two builds run in alternation,
one round each at a time; per chunk, the lent rate of each build, median and spread, and the
ratio this/baseline per round.

    .venv/bin/python bench/bench_frame_cut.py [--rounds 7]
    .venv/bin/python bench/bench_frame_cut.py --baseline SRC [--rounds 7] [--chunks 64,1024,4096,65536]
"""
import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

TOOL = "wv_frame_cut_bench"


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


def rounds_of(tool, chunks):
    """One round of `tool` at each chunk: {chunk: (lend, append)} in MB/s."""
    out = subprocess.run([str(tool), "--tsv", "--rounds", "1", "--chunks", ",".join(map(str, chunks))],
                         capture_output=True, text=True, check=True).stdout
    got = {}
    for line in out.splitlines():
        chunk, lend, append, _copy = line.split("\t")
        got[int(chunk)] = (float(lend), float(append))
    return got


def against_baseline(ours, theirs, chunks, rounds):
    print(f"this tree: {ours}\nbaseline:  {theirs}")
    print(benchlib.load())
    figures = {c: {"ours": [], "theirs": [], "ratio": [], "ours_app": [], "theirs_app": []} for c in chunks}
    for r in range(rounds):
        pair = [("ours", ours), ("theirs", theirs)]
        if r % 2:
            pair.reverse()  # interleaved, and each build first in turn
        got = {name: rounds_of(tool, chunks) for name, tool in pair}
        for c in chunks:
            f = figures[c]
            f["ours"].append(got["ours"][c][0])
            f["theirs"].append(got["theirs"][c][0])
            f["ours_app"].append(got["ours"][c][1])
            f["theirs_app"].append(got["theirs"][c][1])
            f["ratio"].append(got["ours"][c][0] / got["theirs"][c][0])
    print(f"MB/s over CPU time, median (lowest-highest) of {rounds} rounds, the two builds alternating")
    print(f"{'chunk':>9} {'lent, this tree':>24} {'lent, baseline':>24} {'this/baseline':>22} "
          f"{'appended, this':>16} {'appended, base':>16}")
    for c in chunks:
        f = figures[c]
        print(f"{c:>9} {benchlib.spread(f['ours'])[1]:>24} {benchlib.spread(f['theirs'])[1]:>24} "
              f"{benchlib.spread(f['ratio'], 3)[1]:>22} {benchlib.spread(f['ours_app'])[0]:>16.0f} "
              f"{benchlib.spread(f['theirs_app'])[0]:>16.0f}")
    print(benchlib.load())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--chunks", default="1,64,1024,4096,65536,16777216")
    ap.add_argument("--baseline", metavar="SRC", help="also time the cutter of the source tree SRC, alternating")
    args = ap.parse_args()
    chunks = [int(c) for c in args.chunks.split(",")]
    print(benchlib.load())
    (tool,) = benchlib.build(TOOL)
    print(benchlib.describe_tools([tool]))
    if args.baseline:
        against_baseline(tool, build_baseline(args.baseline), chunks, args.rounds)
        return
    subprocess.run([str(tool), f"{benchlib.build_type()} ({benchlib.BUILD})", "--rounds", str(args.rounds),
                    "--chunks", args.chunks], check=True)


if __name__ == "__main__":
    main()
