"""The failing-allocation seam of a test-only module build (tests/seam/alloc_seam.cpp, CMake option
WV_ALLOC_SEAM; scripts/test.sh builds it into build/probe/seam and names that folder in
WV_ALLOC_SEAM_DIR), and the sweep that fails each allocation of an operation in turn.

The words of the three allocation injectors (tests/README.md): the point is the allocation,
counted from arming, that fails first; a run is how many fail from there (here one), or every
later one fails too (`every_later`); the operation reached its point when it made that many
allocations, and a sweep ends at the first point it no longer reaches.

In the process under test:  `seam()` loads the seam from the imported module's file, `failing(point,
every_later=False)` arms it around a block, and `child(...)` runs one sweep's points, a JSON line
each. In the test:  `sweep(target, ...)` runs `child` in fresh interpreters with the seam build
first on the path, starting again after a point where the process died, and returns a `Table`.

An operation (`target`, "module:function" under tests/isolated, called with `args`, returning an
object with these coroutine methods) is:
    open()        a new client (or whatever the call runs on)
    call(obj)     the awaited call; returns its value
    right(value)  whether the value is the right answer
    close(obj)    the client's end
"""
import asyncio
import concurrent.futures
import contextlib
import functools
import ctypes
import importlib
import json
import os
import subprocess
import sys
import time

# Per point, exactly one of these.
OUTCOMES = ("memory_error", "right_answer", "abort", "never_resolved", "frozen", "wedged", "misread", "other_error",
            "resolved_late")
# What a failed allocation may end a call in: MemoryError, or its right answer when the failure
# fell in something the call may do without (a log line, a cache).
ALLOWED = ("memory_error", "right_answer")

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(TESTS)


def seam_dir():
    """The folder holding the seam build's module, or None where it is not built, or where a
    sanitizer's runtime is preloaded: the seam takes its blocks from glibc beneath the sanitizer,
    whose free() then refuses them."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return None
    d = os.environ.get("WV_ALLOC_SEAM_DIR", os.path.join(ROOT, "build", "probe", "seam"))
    return d if any(f.startswith("wv_zelto_sdk") and f.endswith(".so") for f in _listdir(d)) else None


def _listdir(d):
    try:
        return os.listdir(d)
    except OSError:
        return []


class SeamMissing(RuntimeError):
    pass


class Seam:
    """The seam's functions in the loaded module's own file."""

    def __init__(self, module_file):
        lib = ctypes.CDLL(module_file)
        try:
            self._arm, self._disarm = lib.wv_alloc_seam_arm, lib.wv_alloc_seam_disarm
            self._count, self._where = lib.wv_alloc_seam_count, lib.wv_alloc_seam_where
        except AttributeError:
            raise SeamMissing(f"{module_file} is not a seam build (-DWV_ALLOC_SEAM=ON)") from None
        self._arm.argtypes, self._arm.restype = [ctypes.c_long, ctypes.c_int], None
        self._disarm.argtypes, self._disarm.restype = [], ctypes.c_long
        self._count.argtypes, self._count.restype = [], ctypes.c_long
        self._where.argtypes = [ctypes.POINTER(ctypes.c_ulong), ctypes.c_long]
        self._where.restype = ctypes.c_long
        self.file = module_file

    def arm(self, point, every_later=False):
        self._arm(point, 1 if every_later else 0)

    def disarm(self):
        return self._disarm()

    def count(self):
        return self._count()

    def where(self, frames=12):
        """The first failed allocation's stack since arming: the module's function names,
        innermost first, the allocator's own frames and those outside the module left out."""
        buf = (ctypes.c_ulong * 48)()
        n = self._where(buf, 48)
        return symbolise(self.file, [buf[i] for i in range(n) if buf[i]], frames)


def symbolise(module_file, offsets, frames=12):
    """The module's function names at `offsets` (into its file), the seam's own left out."""
    if not offsets:
        return []
    try:
        out = subprocess.run(["addr2line", "-f", "-C", "-e", module_file, *[hex(o) for o in offsets]],
                             capture_output=True, text=True, timeout=30).stdout.splitlines()
    except (OSError, subprocess.SubprocessError):
        return [hex(o) for o in offsets[:frames]]
    names = [_short(out[i]) for i in range(0, len(out), 2)]
    skip = ("operator new", "fails", "plain", "aligned", "keep_where", "wv_alloc_seam", "??")
    return [n for n in names if not n.startswith(skip)][:frames]


def _short(name):
    """A demangled name without template arguments, parameters or anonymous namespaces."""
    out, depth = [], 0
    for ch in name:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    text = "".join(out).replace("::::", "::")
    return text.replace("(anonymous namespace)::", "").replace("{lambda#1}", "lambda").strip(":") or name


def traced_where(module_file, stderr, frames=12):
    """Where the last failed allocation that the seam wrote to `stderr` fell (WV_ALLOC_SEAM_TRACE):
    for a process that did not live to say."""
    mark = "wv_alloc_seam: failed allocation at"
    if mark not in stderr:
        return []
    block = stderr.rsplit(mark, 1)[1].splitlines()[1:]
    name = os.path.basename(module_file)
    offsets = []
    for line in block:
        if f"{name}(" not in line:
            if not line.startswith("/") and not line.startswith("["):
                break
            continue
        inside = line.split("(", 1)[1].split(")", 1)[0]
        if "+0x" in inside and not inside.split("+0x")[0]:
            offsets.append(int(inside.split("+0x")[1], 16) - 1)
    return symbolise(module_file, offsets, frames)


_seam = None


def seam():
    """The seam of the imported wv_zelto_sdk; SeamMissing where the module is not a seam build."""
    global _seam
    if _seam is None:
        import wv_zelto_sdk

        _seam = Seam(wv_zelto_sdk.__file__)
    return _seam


class _Armed:
    count = 0  # the allocations counted while armed, once the block has ended


@contextlib.contextmanager
def failing(point, every_later=False):
    """The point-th allocation inside the block fails (with `every_later`, every one from there on)."""
    s, armed = seam(), _Armed()
    s.arm(point, every_later)
    try:
        yield armed
    finally:
        armed.count = s.disarm()


# ---- in the process under test


def _loop(kind):
    if kind == "uvloop":
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def _say(**record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


async def _classify(op, obj, wait, memory_back=None):
    """The call's outcome and, for a failure, its text. A call not resolved within `wait` s is
    given `memory_back()` (the seam disarmed) and `wait` s more: resolved then, its outcome is
    "resolved_late" (what the call needed on its way back was not reserved)."""
    task = asyncio.ensure_future(op.call(obj))
    done, _ = await asyncio.wait([task], timeout=wait)
    late = False
    if not done and memory_back is not None:
        memory_back()
        done, _ = await asyncio.wait([task], timeout=wait)
        late = bool(done)
    if not done:
        task.cancel()
        return "never_resolved", f"not resolved within {wait} s"
    try:
        value = task.result()
    except MemoryError:
        return ("resolved_late", "MemoryError") if late else ("memory_error", "")
    except Exception as e:  # noqa: BLE001 - any other ending is a finding
        return "other_error", f"{type(e).__name__}: {e}"
    if not op.right(value):
        return "misread", f"answered {value!r}"
    return ("resolved_late", "right answer") if late else ("right_answer", "")


async def _answered(op, obj, wait):
    outcome, text = await _classify(op, obj, wait)
    return text if outcome != "right_answer" else None


class _Watchdog:
    """Whether the loop stopped turning during a point: a beat every 50 ms from the loop's thread,
    looked at from a thread of its own. A loop that goes `FROZEN_AFTER` s without a beat is
    frozen (its thread held, asyncio's own timers not firing), whatever the call comes to."""

    FROZEN_AFTER = 1.0

    def __init__(self, loop):
        import threading

        self.loop, self.beat, self.frozen = loop, time.monotonic(), False
        self._watching = False
        loop.call_soon(self._tick)
        threading.Thread(target=self._watch, daemon=True).start()

    def _tick(self):
        self.beat = time.monotonic()
        self.loop.call_later(0.05, self._tick)

    def _watch(self):
        while True:
            time.sleep(0.1)
            if self._watching and time.monotonic() - self.beat > self.FROZEN_AFTER:
                self.frozen = True

    def start(self):
        self.beat, self.frozen, self._watching = time.monotonic(), False, True

    def stop(self):
        self._watching = False
        return self.frozen


def child(target, args, start, every_later, loop_kind, wait, limit, step=1):
    """Runs the points start, start+step, ... of one sweep and prints a JSON line before and after
    each; ends after the first point that the operation no longer reaches."""
    module_name, _, name = target.partition(":")
    op = getattr(importlib.import_module(module_name), name)(*args)
    loop = _loop(loop_kind)
    asyncio.set_event_loop(loop)
    s = seam()
    dog = _Watchdog(loop)

    async def main():
        obj = await op.open()
        for point in range(start, limit + 1, step):
            _say(start=point)
            dog.start()
            with failing(point, every_later) as armed:
                outcome, text = await _classify(op, obj, wait, s.disarm)
            if dog.stop():
                outcome, text = "frozen", f"the loop stood still for over {dog.FROZEN_AFTER} s ({outcome} {text})"
            reached = armed.count >= point
            where = s.where() if reached else []
            # The same call again unarmed on the same client, then on a new one.
            wedged = []
            again = await _answered(op, obj, wait)
            if again is not None:
                wedged.append(f"same client: {again}")
            with contextlib.suppress(Exception):
                await asyncio.wait_for(op.close(obj), wait)
            try:
                obj = await asyncio.wait_for(op.open(), wait)
                again = await _answered(op, obj, wait)
            except Exception as e:  # noqa: BLE001
                again = f"{type(e).__name__}: {e}"
            if again is not None:
                wedged.append(f"new client: {again}")
            if wedged:
                text = (f"{text} and then " if text else "") + "; ".join(wedged)
                outcome = "wedged"
            _say(point=point, outcome=outcome, text=text, where=where, reached=reached, count=armed.count)
            if not reached:
                break
        await op.close(obj)

    try:
        loop.run_until_complete(main())
    finally:
        _say(done=True)


class Table:
    """One sweep's points: (point, outcome, text, where) each."""

    def __init__(self, title, every_later=False):
        self.title, self.every_later = title, every_later
        self.points = []
        self.reached_end = False

    def add(self, point, outcome, text="", where=()):
        self.points.append((point, outcome, text, list(where)))

    def count(self, outcome):
        return sum(1 for p in self.points if p[1] == outcome)

    def bad(self):
        """The points whose outcome is not an allowed one. With every allocation from a point on
        failing (every later), a call that resolves once memory is back is shown, not counted: no
        way back to the loop from another thread is reserved yet (see resolved_late)."""
        allowed = ALLOWED + (("resolved_late",) if self.every_later else ())
        return [p for p in self.points if p[1] not in allowed]

    def __str__(self):
        counts = ", ".join(f"{o} {self.count(o)}" for o in OUTCOMES)
        lines = [f"{self.title}: {len(self.points)} failure points; {counts}"]
        for point, outcome, text, where in [p for p in self.points if p[1] not in ALLOWED]:
            at = " < ".join(where[:6]) or "?"
            lines.append(f"  #{point} {outcome}: {text[:200]} at {at}")
        return "\n".join(lines)


def sweep(target, args=(), title=None, every_later=False, loop_kind="asyncio", wait=3.0, limit=400, timeout=300,
          jobs=1, sample=1):
    """Fails the operation `target(*args)` at point 1, 2, ... in child interpreters of the seam
    build until the operation no longer reaches the point; returns the Table.

    With `jobs` > 1 the points are dealt out to that many children at once (1, 1+jobs, ... to the
    first; 2, 2+jobs, ... to the second): for an operation that mostly waits (a protocol's pauses),
    the same points in a fraction of the time. The sweep reaches the end when every child has.
    With `sample` > 1 only every sample-th point runs (1, 1+sample, ...): a sweep whose every point
    costs the operation's own time out, within a budget."""
    d = seam_dir()
    if d is None:
        raise SeamMissing("no seam build (WV_ALLOC_SEAM_DIR)")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [d, TESTS, env.get("PYTHONPATH", "")] if p)
    env["WV_ALLOC_SEAM_TRACE"] = "1"
    sampled = f", every {sample}th point" if sample > 1 else ""
    table = Table(title or f"{target} ({loop_kind}{', every later' if every_later else ''}{sampled})", every_later)
    deadline = time.monotonic() + timeout
    stripes = [_Stripe(1 + i * sample, jobs * sample) for i in range(jobs)]
    run = functools.partial(_run_stripe, d=d, env=env, target=target, args=args, every_later=every_later,
                            loop_kind=loop_kind, wait=wait, limit=limit, deadline=deadline)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(run, stripes))
    for stripe in stripes:
        if stripe.failure is not None:
            raise stripe.failure
    for point in sorted((p for stripe in stripes for p in stripe.points), key=lambda p: p[0]):
        table.add(*point)
    table.reached_end = all(stripe.reached_end for stripe in stripes)
    return table


class _Stripe:
    """The points first, first+step, ... of a sweep, and what they came to."""

    def __init__(self, first, step):
        self.first, self.step = first, step
        self.points = []
        self.reached_end = False
        self.failure = None


def _run_stripe(stripe, d, env, target, args, every_later, loop_kind, wait, limit, deadline):
    try:
        _sweep_stripe(stripe, d, env, target, args, every_later, loop_kind, wait, limit, deadline)
    except AssertionError as e:
        stripe.failure = e
    return stripe


def _sweep_stripe(stripe, d, env, target, args, every_later, loop_kind, wait, limit, deadline):
    """Runs the stripe's points in child interpreters, starting again after a point where the
    process died."""
    start, step = stripe.first, stripe.step
    while start <= limit and time.monotonic() < deadline:
        code = (f"import sys; sys.path[:0] = {[d, TESTS]!r}; from isolated import alloc_seam; "
                f"alloc_seam.child({target!r}, {list(args)!r}, {start}, {every_later!r}, {loop_kind!r}, {wait}, {limit}, "
                f"{step})")
        try:
            r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=ROOT,
                               timeout=max(1.0, deadline - time.monotonic()))
            out, err, rc = r.stdout, r.stderr, r.returncode
        except subprocess.TimeoutExpired as e:
            out, err, rc = _text(e.stdout), _text(e.stderr), "timeout"
        started, done = None, False
        for line in out.splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if "start" in rec:
                started = rec["start"]
            elif "point" in rec:
                stripe.points.append((rec["point"], rec["outcome"], rec["text"], rec["where"]))
                started = None
                if not rec["reached"]:
                    stripe.reached_end = True
            elif rec.get("done"):
                done = True
        if stripe.reached_end:
            break
        if started is None:
            # Died outside any point (set-up): nothing more can be learnt.
            raise AssertionError(f"sweep child failed outside a point (exit {rc}):\n{out}\n{err}")
        if rc == 0 and done:
            break
        said = [ln for ln in err.splitlines() if ln.strip() and not ln.startswith(("  File", "/", "[", "Thread", "Current",
                                                                                  "wv_alloc_seam", "Fatal Python"))]
        module = next((os.path.join(d, f) for f in _listdir(d) if f.startswith("wv_zelto_sdk")), "")
        stripe.points.append((started, "abort" if rc != "timeout" else "never_resolved",
                              f"exit {rc}: " + " | ".join(said[-2:]), traced_where(module, err)))
        start = started + step


def _text(b):
    return b.decode(errors="replace") if isinstance(b, bytes) else (b or "")
