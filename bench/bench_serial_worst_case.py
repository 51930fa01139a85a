#!/usr/bin/env python3
"""How long a serial call lasts when nothing answers it, each figure printed beside the bound the
client's timeouts add up to, which the README states.

The call is `get_sku_type` (one holding register) at 115200 baud: each attempt waits 51.9 ms for
its reply (50 ms plus the line time of request, reply and two 3.5-character gaps), counted from
when its request has gone out; before a retry the line must be quiet for 20 ms once the last
attempt's window has passed. The line is a pseudo-terminal whose other end is a responder in its
own process that records when each request reaches it. Cases, one call of each a round, their order
turning from round to round:

- silent: the responder reads every request and answers none;
- held 30 ms: as silent, but the line takes no bytes for the first 30 ms of the call (the
  responder has filled the terminal's buffer and drains it then), so the first request goes out
  30 ms late;
- held: the line takes no bytes for the whole call and a second after it.

Before each measured call an answered one settles the client, so that no call starts with the
wait that follows an unanswered one. Per case: the call's duration, and for the cases whose
requests reach the line, the last attempt (from the last request's arrival to the call's end; a
responder held up reads the request late, so a figure below 51.9 is the responder's delay); min,
median and max over the calls, the machine's load before and after.

    python bench/bench_serial_worst_case.py [--calls 20]

The module is whichever `import wv_zelto_sdk` finds (PYTHONPATH=build/<dir> for a build tree).
"""
import argparse
import asyncio
import logging
import os
import select
import statistics
import subprocess
import sys
import threading
import time
import tty
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import benchlib  # noqa: E402
from sim.checksums import crc16_modbus as crc16  # noqa: E402

BAUD = 115200
ATTEMPT_MS = 50 + (8 + 7 + 2 * 3.5) * 10 * 1000 / BAUD  # 51.9
QUIET_MS = 20
SHORT_HOLD_MS = 30
# What the README states, and what the timeouts add up to.
BOUNDS = {
    "attempt": ATTEMPT_MS,
    "silent": 3 * ATTEMPT_MS + 2 * QUIET_MS,
    f"held {SHORT_HOLD_MS} ms": SHORT_HOLD_MS + 3 * ATTEMPT_MS + 2 * QUIET_MS,
    # Each unsent attempt ends at its limit; the retry after it waits out that attempt's window,
    # counted from the attempt's end, and then the quiet.
    "held": 3 * ATTEMPT_MS + 2 * (ATTEMPT_MS + QUIET_MS),
}


# ---------------------------------------------------------------------------------------------
# The responder, in its own process: commands on its standard input, one line each, answered on
# its standard output.


class Responder:
    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.slave, False)
        self.answer = True
        self.holding = False
        self.paused = threading.Event()
        self.filler = 0  # bytes of the responder's own in the terminal's buffer, ahead of the module's
        self.arrivals = []
        self.lock = threading.Lock()

    def fill(self):
        """Stops reading and fills the terminal's buffer until it takes no more: the module's
        writes then wait. The buffer takes more for a while after it first refuses, so this goes
        on until a whole pass of small writes is refused."""
        self.holding = True
        self.paused.wait()
        while True:
            wrote = 0
            for size in (4096, 64, 1):
                try:
                    while True:
                        wrote += os.write(self.slave, bytes(size))
                except BlockingIOError:
                    pass
            self.filler += wrote
            if not wrote:
                return
            time.sleep(0.05)

    def release(self):
        self.holding = False

    def serve(self):
        rx = bytearray()
        while True:
            if self.holding:
                self.paused.set()
                time.sleep(0.0005)
                continue
            self.paused.clear()
            if not select.select([self.master], [], [], 0.01)[0]:
                continue
            data = os.read(self.master, 4096)
            now = time.monotonic()
            if self.filler:
                skip = min(self.filler, len(data))
                self.filler -= skip
                data = data[skip:]
            rx += data
            while len(rx) >= 8:
                frame = bytes(rx[:8])
                if frame[1] != 3 or crc16(frame[:6]) != (frame[6] | frame[7] << 8):
                    del rx[:1]
                    continue
                del rx[:8]
                with self.lock:
                    self.arrivals.append(now)
                if self.answer:
                    body = bytes([frame[0], 3, 2, 0, 1])
                    os.write(self.master, body + crc16(body).to_bytes(2, "little"))


def responder_main():
    r = Responder()
    threading.Thread(target=r.serve, daemon=True).start()
    print(r.path, flush=True)
    for line in sys.stdin:
        cmd, *arg = line.split()
        if cmd == "answer":
            r.answer = arg[0] == "1"
        elif cmd == "hold":
            r.fill()
        elif cmd == "release":
            delay = float(arg[0]) if arg else 0.0
            if delay:
                time.sleep(delay)
            r.release()
        elif cmd == "arrivals":
            with r.lock:
                got, r.arrivals = r.arrivals, []
            print(" ".join(repr(t) for t in got), flush=True)
            continue
        print("ok", flush=True)


# ---------------------------------------------------------------------------------------------
# The bench


class Line:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, __file__, "--responder"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.path = self.proc.stdout.readline().strip()

    def send(self, command):
        """Sends a command now; `done()` reads its answer."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def done(self):
        return self.proc.stdout.readline().strip()

    def ask(self, command):
        self.send(command)
        return self.done()

    def arrivals(self):
        return [float(t) for t in self.ask("arrivals").split()]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Timeouts(logging.Handler):
    """Counts the client's warning lines of unanswered attempts."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.count = 0

    def emit(self, record):
        if " timeout, retry " in record.getMessage():
            self.count += 1


async def one_call(line, client, case, timeouts):
    """One measured call of `case`: (duration ms, last attempt ms or None, requests that reached
    the line, timeout lines logged, the error's text)."""
    line.ask("answer 1")
    await client.get_sku_type(1)  # settles the client: no wait left over from an earlier call
    line.arrivals()
    line.ask("answer 0")
    if case != "silent":
        line.ask("hold")
    if case == f"held {SHORT_HOLD_MS} ms":
        line.send(f"release {SHORT_HOLD_MS / 1000}")
    before = timeouts.count
    t0 = time.monotonic()
    try:
        await client.get_sku_type(1)
        error = None
    except Exception as e:  # the call is expected to fail: no answer
        error = str(e)
    t1 = time.monotonic()
    if case == f"held {SHORT_HOLD_MS} ms":
        line.done()
    elif case == "held":
        # The line takes no bytes for a second and more.
        await asyncio.sleep(max(0.0, t0 + 1.0 - time.monotonic()))
        line.ask("release")
    await asyncio.sleep(0.1)  # whatever the release let through arrives
    arrived = [t for t in line.arrivals() if t >= t0]
    last = (t1 - arrived[-1]) * 1000 if arrived and arrived[-1] <= t1 else None
    return (t1 - t0) * 1000, last, len(arrived), timeouts.count - before, error


def figures(values):
    v = sorted(values)
    return f"{v[0]:7.1f} {statistics.median(v):7.1f} {v[-1]:7.1f}"


async def bench(calls):
    import wv_zelto_sdk as wv

    z = wv.zelto
    z.init_config(z.ZeltoFirmwareType.V2Basic)
    timeouts = Timeouts()
    log = logging.getLogger("wv_zelto_sdk")
    log.setLevel(logging.WARNING)
    log.addHandler(timeouts)
    log.propagate = False
    line = Line()
    cases = ["silent", f"held {SHORT_HOLD_MS} ms", "held"]
    got = {c: [] for c in cases}
    try:
        client = await z.modbus_open(line.path, z.Baudrate.Baud115200)
        for n in range(calls):
            for case in cases[n % 3:] + cases[:n % 3]:
                got[case].append(await one_call(line, client, case, timeouts))
        await z.modbus_close(client)
    finally:
        line.close()

    print(f"module: {wv.__file__}")
    print(benchlib.load())
    print(f"{calls} calls of each case, get_sku_type at {BAUD} baud, ms (min median max)\n")
    print(f"{'':38s} {'bound':>8s} {'min':>7s} {'median':>7s} {'max':>7s}  requests sent, timeout lines")
    for case in cases:
        rows = got[case]
        sent = sorted({r[2] for r in rows})
        lines = sorted({r[3] for r in rows})
        print(f"{'unanswered call, ' + case:38s} {BOUNDS[case]:8.1f} {figures([r[0] for r in rows])}  "
              f"{sent}, {lines}")
        lasts = [r[1] for r in rows if r[1] is not None]
        if lasts:
            print(f"{'  its last attempt':38s} {BOUNDS['attempt']:8.1f} {figures(lasts)}")
    errors = {r[4] for rows in got.values() for r in rows}
    print("\nerrors:", *sorted(e or "none" for e in errors), sep="\n  ")
    print(benchlib.load())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=20, help="calls of each case")
    ap.add_argument("--responder", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.responder:
        responder_main()
        return
    asyncio.run(bench(args.calls))


if __name__ == "__main__":
    main()
