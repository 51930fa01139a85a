#!/usr/bin/env python3
"""Awaited hand calls beside the leanest peers sending the same requests to the same responder:

- wv_zelto_sdk: the module's awaited call (get_sku_type: holding register 901; get_device_info:
  holding 901, input 3010 x10 and input 3000 x10, one await);
- plain asyncio client (bench/asyncio_floor.py): its reader registered once, prebuilt requests,
  CRC in Python; the floor under any awaited call;
- asyncio, reader per call: the same client adding and removing its reader on every call;
- bare C client (bench/tools/bare_client.c): blocking write and read, no event loop.

Every side discards pending input (tcflush) before each request, as the module must. The
responder is bench/tools/hand_responder.c on a pseudo-terminal, in its own process: instant (each
reply written as soon as its request is read), then holding each reply for the line time of its
exchange at 115200 and at 460800 baud; the line-timed one asks for real-time scheduling and the
run prints whether it got it. Each side runs in its own client process a round, so that its CPU
time per call is that process's getrusage(RUSAGE_SELF) user + system time (all its threads) over
the timed calls, summed over the side's rounds and divided by its calls. Rounds interleave the
sides (their order rotates from round to round); each figure is the median over the rounds with
its spread (lowest-highest). The native tools are Release builds (build/bench), the module is the
installed wheel. Finally the module's sched_yield calls are counted with
`strace -f -c -e trace=sched_yield` over --yield-calls calls a round, --yield-rounds rounds for each
responder, median and spread (strace: Debian's
`strace` package).

    python bench/bench_hand_calls.py [--calls 2000] [--rounds 7] [--yield-calls 2000] [--yield-rounds 3]
    python bench/bench_hand_calls.py --only-yields      # the sched_yield count alone
    python bench/bench_hand_calls.py --skip-yields      # no strace
    python bench/bench_hand_calls.py --baseline DIR     # and the module built in DIR, before/after

--baseline DIR adds a side: the module as found in DIR (a folder holding another build of it, such
as one of an earlier commit unpacked from its wheel), interleaved with the others, so that a
change is timed against the build before it in one run.

Figures are judged on runs whose load average printed before the run is below 1.0 and where the
line-timed responder got real-time scheduling; the run prints both, and each target beside its
figure.
"""
import argparse
import asyncio
import logging
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

SIDES = ("module", "asyncio", "asyncio-per-call", "bare")
LABELS = {"module": "wv_zelto_sdk awaited", "asyncio": "plain asyncio client",
          "asyncio-per-call": "asyncio, reader per call", "bare": "bare C client",
          "baseline": "baseline module"}
METHODS = {"sku": "get_sku_type", "info": "get_device_info"}
CASE_LABELS = {"sku": "single-register call (get_sku_type)", "info": "get_device_info (three reads)"}
# (name, baud: 0 answers at once, cases)
RESPONDERS = (("instant responder", 0, ("sku", "info")),
              ("line-timed responder at 115200 baud", 115200, ("sku",)),
              ("line-timed responder at 460800 baud", 460800, ("sku",)))
SHORT = {0: "instant", 115200: "115200 baud", 460800: "460800 baud"}
WARMUP = 50


def cpu_s():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


async def timed(call, calls, warmup):
    for _ in range(warmup):
        await call()
    lat = []
    rss0 = benchlib.rss_mib()
    cpu0 = cpu_s()
    start = time.perf_counter()
    for _ in range(calls):
        t = time.perf_counter()
        await call()
        lat.append(time.perf_counter() - t)
    elapsed = time.perf_counter() - start
    cpu = cpu_s() - cpu0
    rss = benchlib.rss_mib()
    return elapsed, statistics.median(lat) * 1e6, cpu, rss, rss - rss0


async def module_side(path, mode, calls, baud, warmup):
    import wv_zelto_sdk as wv

    z = wv.zelto
    client = await z.modbus_open(path, z.Baudrate.Baud460800 if baud == 460800 else z.Baudrate.Baud115200)
    method = getattr(client, METHODS[mode])
    try:
        return await timed(lambda: method(1), calls, warmup)
    finally:
        await z.modbus_close(client)


async def asyncio_side(kind, path, mode, calls, baud, warmup):
    import asyncio_floor

    loop = asyncio.get_running_loop()
    client = asyncio_floor.CLIENTS[kind](path, loop, baud or 115200)
    ops = asyncio_floor.MODES[mode]

    async def call():
        for op in ops:
            await client.read(op)

    try:
        return await timed(call, calls, warmup)
    finally:
        client.close()


def side_main(side, path, mode, calls, baud, warmup):
    """One side's round in this process: prints its figures as key=value."""
    # Timing calls that log: let the bridge drop records without taking the interpreter lock.
    logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)
    if side == "module":
        coro = module_side(path, mode, calls, baud, warmup)
    else:
        coro = asyncio_side(side, path, mode, calls, baud, warmup)
    elapsed, p50, cpu, rss, grew = asyncio.run(coro)
    loop = asyncio.new_event_loop()
    name = f"{type(loop).__name__}/{type(getattr(loop, '_selector', None)).__name__}"
    loop.close()
    where = f" module={sys.modules['wv_zelto_sdk'].__file__}" if side == "module" else ""
    print(f"calls={calls} seconds={elapsed:.6f} p50_us={p50:.2f} cpu_s={cpu:.6f} loop={name} "
          f"rss_mib={rss:.2f} rss_growth_mib={grew:.2f}{where}")


def parse(out):
    return dict(kv.split("=", 1) for kv in out.split())


def run_side(side, bare, path, mode, calls, baud, baseline=None):
    env = None
    if side == "bare":
        cmd = [str(bare), path, mode, str(calls), str(baud or 115200), str(WARMUP)]
    else:
        # The baseline is the module side with the other build first on the import path.
        inner = "module" if side == "baseline" else side
        cmd = [sys.executable, __file__, "--side", inner, path, mode, str(calls), str(baud), str(WARMUP)]
        if side == "baseline":
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (baseline, os.environ.get("PYTHONPATH")) if p))
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        sys.exit(f"{side} side failed: {res.stderr.strip()}")
    row = parse(res.stdout)
    if side == "baseline" and not row["module"].startswith(baseline):
        sys.exit(f"the baseline side imported {row['module']}, not the build in {baseline}")
    return row


class Responder:
    def __init__(self, tool, baud):
        args = [str(tool)] + (["--baud", str(baud)] if baud else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()
        self.realtime = self.proc.stdout.readline().strip() == "realtime=yes" if baud else None

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


def count_yields(path, mode, calls, baud):
    """The module's sched_yield calls over `calls` calls (no warm-up) in a client process under
    strace."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "strace.txt")
        subprocess.run(["strace", "-f", "-c", "-e", "trace=sched_yield", "-o", out,
                        sys.executable, __file__, "--side", "module", path, mode, str(calls), str(baud), "0"],
                       check=True, capture_output=True)
        count = 0
        for line in Path(out).read_text().splitlines():
            f = line.split()
            if f and f[-1] == "sched_yield":
                count = int(f[3])
    return count


def med(rows, key):
    return benchlib.spread([float(r[key]) for r in rows])


def rate(row):
    return int(row["calls"]) / float(row["seconds"])


def verdict(ok):
    return "met" if ok else "NOT met"


def report(results, responders, args):
    targets = []
    print(f"{args.rounds} interleaved rounds of {args.calls} calls a side (after {WARMUP} warm-up calls), "
          f"each side in its own client process a round")
    for name, baud, cases in RESPONDERS:
        if baud not in responders:
            continue
        rt = responders[baud]
        extra = f" (real-time scheduling: {'yes' if rt else 'NO'})" if baud else ""
        for mode in cases:
            rows = results[baud, mode]
            rates = {s: benchlib.spread([rate(r) for r in rows[s]]) for s in rows}
            p50 = {s: med(rows[s], "p50_us") for s in rows}
            cpu = {s: sum(float(r["cpu_s"]) for r in rows[s]) / sum(int(r["calls"]) for r in rows[s]) * 1e6
                   for s in rows}
            print(f"{name}{extra}, {CASE_LABELS[mode]}")
            print(f"  {'':20}" + "".join(f"{LABELS[s]:>31}" for s in SIDES))
            print(f"  {'calls/s':20}" + "".join(f"{rates[s][1]:>31}" for s in SIDES))
            print(f"  {'p50 latency (us)':20}" + "".join(f"{p50[s][1]:>31}" for s in SIDES))
            print(f"  {'CPU per call (us)':20}" + "".join(f"{cpu[s]:>31.1f}" for s in SIDES))
            for peer in ("bare", "asyncio", "asyncio-per-call") + (("baseline",) if "baseline" in rows else ()):
                within = statistics.median(rate(m) / rate(p) for m, p in zip(rows["module"], rows[peer]))
                print(f"  module / {LABELS[peer]}: rate {rates['module'][0] / rates[peer][0]:.3f} "
                      f"(within a round {within:.3f}), added p50 {p50['module'][0] - p50[peer][0]:+.1f} us, "
                      f"CPU per call {cpu['module'] / cpu[peer]:.2f}x")
            for peer in ("asyncio", "asyncio-per-call"):
                print(f"  {LABELS[peer]} / bare C client: rate {rates[peer][0] / rates['bare'][0]:.3f}, "
                      f"added p50 {p50[peer][0] - p50['bare'][0]:+.1f} us")
            grew = max(float(r["rss_growth_mib"]) for r in rows["module"])
            print(f"  module's resident memory: {med(rows['module'], 'rss_mib')[1]} MiB after a round's calls, "
                  f"grown by at most {grew:.2f} MiB over one round's timed calls")
            if mode == "info":
                print("  (the asyncio clients await each of the three reads, a loop wake-up each; the module's "
                      "call is one await)")
            r_bare = rates["module"][0] / rates["bare"][0]
            cpu_ratio = cpu["module"] / cpu["asyncio"]
            where = f"{SHORT[baud]}, {METHODS[mode]}"
            if baud == 0 and mode == "sku":
                added = p50["module"][0] - p50["bare"][0]
                r_async = rates["module"][0] / rates["asyncio"][0]
                targets.append((f"{where}: added p50 over bare C {added:.1f} us", "<= 40 us", added <= 40))
                targets.append((f"{where}: rate / plain asyncio {r_async:.3f}", ">= 0.95", r_async >= 0.95))
            if baud == 0 and mode == "info":
                targets.append((f"{where}: rate / bare C {r_bare:.3f}", ">= 0.80", r_bare >= 0.80))
            if baud:
                need = 0.95 if baud == 115200 else 0.92
                targets.append((f"{where}: rate / bare C {r_bare:.3f}", f">= {need}", r_bare >= need))
            targets.append((f"{where}: CPU per call / plain asyncio {cpu_ratio:.2f}x", "<= 1.5x", cpu_ratio <= 1.5))
    return targets


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=2000, help="timed calls per round and side")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--yield-calls", type=int, default=2000, help="module calls a round counted under strace")
    ap.add_argument("--yield-rounds", type=int, default=3, help="rounds of the sched_yield count per responder")
    ap.add_argument("--skip-yields", action="store_true", help="do not count sched_yield (no strace)")
    ap.add_argument("--only-yields", action="store_true", help="count sched_yield only")
    ap.add_argument("--baseline", metavar="DIR", help="also time the module built in DIR, interleaved")
    ap.add_argument("--side", nargs=6, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side:
        side, path, mode, calls, baud, warmup = args.side
        side_main(side, path, mode, int(calls), int(baud), int(warmup))
        return

    strace = shutil.which("strace")
    if not args.skip_yields and not strace:
        sys.exit("strace not found: install Debian's strace package (apt-get install strace), or pass --skip-yields")
    tool, bare = benchlib.build("wv_hand_responder", "wv_bare_client")
    load_before = os.getloadavg()[0]
    print(f"before the run: {benchlib.load()}")
    print(benchlib.describe_tools([tool, bare]))
    print(benchlib.describe_module())
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    if baseline:
        print(f"baseline: the module built in {baseline}")
    sides = SIDES + (("baseline",) if baseline else ())
    print(f"Python {sys.version.split()[0]}")
    results, responders, loops, yields = {}, {}, set(), []
    for name, baud, cases in RESPONDERS:
        resp = Responder(tool, baud)
        responders[baud] = resp.realtime
        try:
            if not args.only_yields:
                for mode in cases:
                    rows = {s: [] for s in sides}
                    for r in range(args.rounds):
                        for side in sides[r % len(sides):] + sides[:r % len(sides)]:
                            row = run_side(side, bare, resp.path, mode, args.calls, baud, baseline)
                            rows[side].append(row)
                            if side.startswith("asyncio"):
                                loops.add(row["loop"])
                    results[baud, mode] = rows
            if not args.skip_yields:
                counts = [count_yields(resp.path, "sku", args.yield_calls, baud) for _ in range(args.yield_rounds)]
                yields.append((baud, resp.realtime, counts))
        finally:
            resp.close()
    print(f"after the run: {benchlib.load()}")
    targets = []
    if results:
        print(f"event loop of the asyncio sides: {', '.join(sorted(loops))}")
        targets = report(results, responders, args)
    for baud, rt, counts in yields:
        rt_text = "" if rt is None else f" (real-time scheduling: {'yes' if rt else 'NO'})"
        per, per_text = benchlib.spread([c / args.yield_calls for c in counts], 2)
        print(f"sched_yield, {SHORT[baud]}{rt_text}: {per_text} a call over {len(counts)} rounds of "
              f"{args.yield_calls} get_sku_type calls of the module (strace -f -c; counts {counts})")
        targets.append((f"{SHORT[baud]}, get_sku_type: sched_yield per call {per:.2f}", "< 1", per < 1))
    print("targets (judged when the load before the run is below 1.0 and the line-timed responder got real-time "
          "scheduling):")
    if load_before >= 1.0:
        print(f"  the load before this run was {load_before:.2f}: these figures are shown, not judged")
    if any(rt is False for rt in responders.values()):
        print("  the line-timed responder did not get real-time scheduling: its figures are shown, not judged")
    for text, target, ok in targets:
        print(f"  {text:62} target {target:9} {verdict(ok)}")


if __name__ == "__main__":
    main()
