#!/usr/bin/env python3
"""The simulated hand of the storm tests, in a process of its own: a V1Touch hand whose replies
are faulty one time in ten, which judges the client's timing as requests arrive.

Faults, each placed against the promise the client's timing makes (the window of an exchange is
the client's attempt deadline: 50 ms plus the line time of request and reply at 115 200 baud,
counted from the end of the request as the hand received it; the quiet time after it is 20 ms;
the promise's edge is the window plus the quiet time):
  late_in     the reply 20 ms after the request: inside the window, the client's own answer
  straddle    part of the reply MARGIN before the window ends, the rest MARGIN before the
              promise's edge
  late_after  the whole reply MARGIN before the promise's edge: inside the quiet time, dropped
              by the client
  silence, bad_crc, garbage, short
What the hand checks on every request: it did not arrive early, that is, before the previous
request's window plus the quiet time had passed when the previous exchange was faulty or
unanswered, and in every case before the last byte the hand promised for the previous request.
What it checks on itself: every reply went out within KEPT (= MARGIN) of the time it promised,
so that no late reply crossed the promise's edge, and the process was never stalled longer than
that (a heartbeat thread notes when it wakes late). A hand starved of processor time answers
later than it promised, or notes a request's arrival late: an early request with such a stall
around it counts apart, as unproven. It asks for priority: its own processor where the machine
has more than two (the caller keeps its own process off it), real-time scheduling or a lower
nice value where permitted; it says what it got.

Own process:  python -m sim.storm_hand [--seed N] [--cpu K]
  prints {"path": ..., "priority": ...} on its first line; then each line "report" on its
  standard input is answered with the counters as one JSON line; "stop" or end of input ends it.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import select
import subprocess
import sys
import threading
import time
from typing import List, Optional

try:
    from sim.sim_hand import Fault, FaultScript, Request, SimHand
except ImportError:  # run as a script from tests/sim
    from sim_hand import Fault, FaultScript, Request, SimHand

BAUD = 115_200
QUIET = 0.020
# How far inside the edge of its part of the window each late reply is placed.
MARGIN = 0.003
# A reply that goes out this much later than promised breaks the hand's promise: it may have
# crossed the edge it was placed inside.
KEPT = MARGIN
FAULT_RATE = 0.10
STORM_FAULTS = ("late_in", "straddle", "late_after", "silence", "bad_crc", "garbage", "short")
# Faults after which the client must wait the whole answer window out.
WINDOW_FAULTS = ("straddle", "late_after", "silence", "bad_crc", "garbage", "short")

# What the storm reads: pairs of calls with one reply shape and values of their own.
POSITIONS = [11, 22, 33, 44, 55, 66]  # input registers 2000..2005
SPEEDS = [301, 302, 303, 304, 305, 306]  # input registers 2006..2011


def answer_window(req: Request) -> float:
    """The client's attempt deadline for `req`: 50 ms plus request and reply on the line (10 bits a
    byte) plus two 3.5-character gaps."""
    request_len = 9 + 2 * len(req.values) if req.function == 16 else 8
    if req.function in (3, 4):
        reply_len = 5 + 2 * req.word
    else:
        reply_len = 8
    return 0.050 + (request_len + reply_len + 7) * 10 / BAUD


class StormFault(Fault):
    KINDS = Fault.KINDS + ("late_in", "straddle", "late_after")


class RandomFaults(FaultScript):
    def __init__(self, seed: int, rate: float = FAULT_RATE):
        super().__init__()
        self.rng = random.Random(seed)
        self.rate = rate

    def next_for(self, req: Request) -> Optional[Fault]:
        if self.rng.random() >= self.rate:
            return None
        return StormFault(self.rng.choice(STORM_FAULTS))


class StormHand(SimHand):
    thread_name = "storm-hand"

    def __init__(self, seed: int = 0):
        super().__init__("V1Touch", history=64)
        self.bank.set_input(1, 2000, POSITIONS)
        self.bank.set_input(1, 2006, SPEEDS)
        self.faults = RandomFaults(seed)
        self.lock = threading.Lock()
        self.counts = {"requests": 0, "faulty": 0, "inside_window": 0, "inside_window_unproven": 0,
                       "promises": 0, "promises_broken": 0, "stalls": 0}
        self.stalls: List[tuple] = []  # the latest stalls of this process: (from, to)
        self.by_fault = {k: 0 for k in STORM_FAULTS}
        self.latest_late = 0.0  # the latest a reply went out after its promise
        self.examples: List[str] = []
        # The previous request: until when a new one must not arrive.
        self._closed_at = 0.0
        self._prev = ""
        self._prev_at = 0.0
        self._beat = time.monotonic()
        # When the bytes of the latest read arrived: not before the first bound (a look that found
        # nothing had begun by then), not after the second (the read had returned).
        self._arrival = (0.0, 0.0)
        self._nothing_by = time.monotonic()
        self.widest_arrival = 0.0  # the widest bounds a request's arrival had

    def start(self):
        threading.Thread(target=self._heartbeat, name="storm-heartbeat", daemon=True).start()
        return super().start()

    def _heartbeat(self):
        while not self._stop.is_set():
            time.sleep(0.002)
            now = time.monotonic()
            with self.lock:
                if now - self._beat > 0.002 + KEPT:
                    self.counts["stalls"] += 1
                    self.stalls = self.stalls[-63:] + [(self._beat, now)]
                self._beat = now

    def receive(self, size: int = 4096) -> bytes:
        """What the client wrote, with bounds on when it arrived (self._arrival). The hand looks at
        the line every millisecond, so that the lower bound stays close: a late reply is placed
        from it, and a request is early only when even its latest possible arrival is."""
        while not self._stop.is_set():
            looked = time.monotonic()
            if not select.select([self.master_fd], [], [], 0.001)[0]:
                self._nothing_by = looked
                continue
            before_read = time.monotonic()
            try:
                data = os.read(self.master_fd, size)
            except OSError:
                time.sleep(0.01)
                return b""
            self._arrival = (self._nothing_by, time.monotonic())
            # Whatever comes next arrives after this read.
            self._nothing_by = before_read
            return data
        return b""

    def _stalled_since(self, since: float) -> bool:
        """Lock held: whether the process stalled since `since`, or its heartbeat is late now (a
        stall the heartbeat has not woken from yet)."""
        late_now = time.monotonic() - self._beat > 0.002 + KEPT
        return late_now or any(end > since for _, end in self.stalls)

    def _note_promise(self, promised: float, sent: float):
        with self.lock:
            self.counts["promises"] += 1
            late = sent - promised
            self.latest_late = max(self.latest_late, late)
            if late > KEPT:
                self.counts["promises_broken"] += 1

    def _send_at(self, data: bytes, req: Request, promised: float):
        """Writes `data` at `promised` (monotonic time), and notes how late it went out."""
        delay = promised - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        self._send(data, req)
        self._note_promise(promised, time.monotonic())

    def _later(self, data: bytes, req: Request, promised: float):
        t = threading.Thread(target=self._send_at, args=(data, req, promised), daemon=True)
        t.start()

    def _respond(self, req: Request, reply: bytes, fault: Optional[Fault]):
        # The end of the request arrived between these two: promises are counted from the first
        # (a hand that noted the request late must not answer it late), and a request is early
        # when even the second is before the previous request's edge.
        now, latest = self._arrival
        window = answer_window(req)
        kind = fault.kind if fault else None
        with self.lock:
            self.counts["requests"] += 1
            self.widest_arrival = max(self.widest_arrival, latest - now)
            if latest < self._closed_at and self._stalled_since(self._prev_at - 0.1):
                self.counts["inside_window_unproven"] += 1
            elif latest < self._closed_at:
                self.counts["inside_window"] += 1
                if len(self.examples) < 10:
                    self.examples.append(f"{req.raw.hex()} {1000 * (self._closed_at - latest):.1f} ms early after "
                                         f"{self._prev}")
            if kind:
                self.counts["faulty"] += 1
                self.by_fault[kind] += 1
            last_byte = now  # the latest the hand promised to write for this request
            if kind == "late_in":
                last_byte = now + 0.020
            elif kind in ("straddle", "late_after"):
                last_byte = now + window + QUIET - MARGIN
            self._closed_at = max(now + window + QUIET if kind in WINDOW_FAULTS else now, last_byte)
            self._prev = f"{req.raw.hex()} ({kind or 'answered'})"
            self._prev_at = now
        if kind is None:
            self._send(reply, req)
            self._note_promise(latest, time.monotonic())
        elif kind == "late_in":
            self._later(reply, req, now + 0.020)
        elif kind == "straddle":
            self._later(reply[:4], req, now + window - MARGIN)
            self._later(reply[4:], req, now + window + QUIET - MARGIN)
        elif kind == "late_after":
            self._later(reply, req, now + window + QUIET - MARGIN)
        elif kind == "silence":
            pass
        else:
            super()._respond(req, reply, fault)
            self._note_promise(latest, time.monotonic())

    def report(self) -> dict:
        with self.lock:
            return {**self.counts, "by_fault": dict(self.by_fault),
                    "latest_late_ms": round(1000 * self.latest_late, 2),
                    "widest_arrival_ms": round(1000 * self.widest_arrival, 2), "examples": list(self.examples)}


class StormHandProcess:
    """The storm hand in a process of its own, seen from the client's process. Where the machine
    has more than two processors the hand gets the last one of this process's set and this process
    keeps off it (threads started later inherit that)."""

    def __init__(self, seed):
        cpus = sorted(os.sched_getaffinity(0))
        cpu = None
        if len(cpus) > 2:
            cpu = cpus[-1]
            os.sched_setaffinity(0, set(cpus[:-1]))
        env = dict(os.environ)
        env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env.pop("LD_PRELOAD", None)  # the sanitizer runtimes are the module's, not the hand's
        command = [sys.executable, "-m", "sim.storm_hand", "--seed", str(seed)]
        if cpu is not None:
            command += ["--cpu", str(cpu)]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        first = json.loads(self.proc.stdout.readline())
        self.path, self.priority = first["path"], first["priority"]

    def report(self):
        self.proc.stdin.write("report\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.close()
            last = json.loads(self.proc.stdout.readline())
        finally:
            self.proc.wait(10)
        return last


def take_priority(cpu: Optional[int]) -> List[str]:
    """Asks for what keeps the hand's timing on a loaded machine; returns what it got."""
    got = []
    if cpu is not None:
        try:
            os.sched_setaffinity(0, {cpu})
            got.append(f"processor {cpu}")
        except OSError:
            pass
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
        got.append("SCHED_FIFO")
    except (OSError, AttributeError):
        try:
            os.setpriority(os.PRIO_PROCESS, 0, -10)
            got.append("nice -10")
        except OSError:
            pass
    return got


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Storm hand on a pseudo-terminal")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--cpu", type=int, default=None, help="processor of its own")
    args = ap.parse_args(argv)
    priority = take_priority(args.cpu)
    # A reply's thread waits for the interpreter lock while another of the hand's threads holds
    # it: up to the switch interval (5 ms by default), as late as a reply may be.
    sys.setswitchinterval(0.0002)
    hand = StormHand(args.seed).start()
    print(json.dumps({"path": hand.path, "priority": priority}), flush=True)
    try:
        for line in sys.stdin:
            if line.strip() == "report":
                print(json.dumps(hand.report()), flush=True)
            elif line.strip() == "stop":
                break
    finally:
        print(json.dumps(hand.report()), flush=True)
        hand.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
