"""A failure at any point of an awaited hand call ends only that call: every allocation of the
call failed in turn (the seam build, isolated/alloc_seam.py), on serial and on CAN FD, with
asyncio and uvloop, and with every allocation from some point on failing. After each: the call
ended in MemoryError or its right answer, the process lived, the call was resolved, and the same
call was answered again on the same client and on a new one. The tables print with -s."""
import importlib.util
import json
import os

import pytest

from conftest import run_python
from isolated import alloc_seam, hand_sweeps

needs_seam = pytest.mark.skipif(alloc_seam.seam_dir() is None,
                                reason="no seam build (scripts/test.sh builds it; WV_ALLOC_SEAM_DIR names it)")

LOOPS = ["asyncio"] + (["uvloop"] if importlib.util.find_spec("uvloop") else [])


@needs_seam
@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("every_later", [False, True], ids=["point", "every-later"])
@pytest.mark.parametrize("target", ["isolated.hand_sweeps:serial_info", "isolated.hand_sweeps:canfd_info"],
                         ids=["serial", "canfd"])
def test_every_failed_allocation_ends_only_its_call(target, every_later, loop_kind):
    table = alloc_seam.sweep(target, every_later=every_later, loop_kind=loop_kind)
    print(table)
    assert table.reached_end, f"the sweep stopped before the call ran out of allocations\n{table}"
    # The seam reached the call's allocations at all: a sweep of one point proves nothing.
    assert len(table.points) > 5, str(table)
    assert table.bad() == [], str(table)
    assert table.count("memory_error") > 0, str(table)


@pytest.mark.long
@needs_seam
# It mostly waits for the stream's polls, most of all when every later allocation fails too.
@pytest.mark.parametrize("every_later, jobs", [(False, 1), (True, 4)], ids=["point", "every-later"])
def test_touch_stream_goes_on_after_a_failed_allocation(every_later, jobs):
    # A stream's start that fails ends in MemoryError; a failure inside the running stream costs
    # one poll, and the stream delivers again afterwards (a "misread" is a stream that went quiet).
    # The call waits up to 2 s for the stream: with a window of 6 s, a call that ends only once
    # memory is back is told from one that is merely slow.
    table = alloc_seam.sweep("isolated.hand_sweeps:touch_stream", every_later=every_later, wait=6.0, jobs=jobs)
    print(table)
    assert table.reached_end, f"the sweep stopped before the stream ran out of allocations\n{table}"
    assert len(table.points) > 5, str(table)
    assert table.bad() == [], str(table)


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("target", ["serial_info", "canfd_info"], ids=["serial", "canfd"])
def test_interrupt_at_every_call_into_python_ends_the_call_and_reaches_the_program(run_isolated, target, loop_kind):
    """A KeyboardInterrupt at each point where Python code runs on the loop's thread during a hand
    call (the future's callbacks, the loop's reader, a log line): the call ends, the interrupt
    reaches the program, and the next call on the same client is answered."""
    r = run_isolated(hand_sweeps.interrupt_sweep, target, loop_kind, timeout=240)
    lines = [json.loads(ln) for ln in r.stdout.splitlines() if ln.startswith("{")]
    summary = lines[-1]
    print(f"KeyboardInterrupt sweep {target} ({loop_kind}): {summary}")
    assert summary["complete"], r.stdout
    assert summary["points"] > 3, r.stdout
    assert lines[:-1] == [], r.stdout


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_call_whose_outcome_cannot_be_built_is_resolved(run_isolated, loop_kind):
    r = run_isolated(hand_sweeps.call_whose_outcome_cannot_be_built_is_resolved, loop_kind, timeout=60)
    assert "resolved with MemoryError, and the next call answered" in r.stdout


@pytest.mark.parametrize("which", ["transmit", "receive"])
def test_a_frame_callable_out_of_memory_ends_the_call_with_memory_error(run_isolated, which):
    """The application's CAN FD callable ran out of memory: the call ends as any failed allocation
    ends it, with MemoryError (not a RuntimeError whose text could not be built)."""
    r = run_isolated(hand_sweeps.a_frame_callable_out_of_memory, which, timeout=60)
    assert "ended with MemoryError: \n" in r.stdout, r.stdout


@pytest.mark.long
@needs_seam
@pytest.mark.parametrize("target, every_later", [
    ("serial_info", False),
    ("serial_info", True),
    ("canfd_info", False),
    ("canfd_info", True),
], ids=["serial-point", "serial-every-later", "canfd-point", "canfd-every-later"])
def test_the_first_client_of_a_process_under_a_failed_allocation(target, every_later):
    """The first client of a fresh process opens and calls with every 7th allocation of the module
    failing in turn (and every later one too): its runtime threads start, and enter Python for the
    first time, while memory is out (on CAN FD for the frame callables). The call ends (MemoryError, or its answer where the failure fell in something it
    may do without); a new client then answers."""
    env = {"PYTHONPATH": os.pathsep.join([alloc_seam.seam_dir(), alloc_seam.TESTS])}
    rows, bad = [], []
    for point in range(1, 2000, 7):
        r = run_python(hand_sweeps.first_client_under_failure, target, point, every_later, env=env, timeout=60)
        lines = [json.loads(ln) for ln in r.stdout.splitlines() if ln.startswith("{")]
        row = lines[-1] if r.returncode == 0 and lines else {"point": point, "outcome": f"exit {r.returncode}",
                                                              "reached": True, "after": r.stderr[-800:]}
        rows.append(row)
        if row["outcome"] not in alloc_seam.ALLOWED or row["after"] != "answered":
            bad.append(row)
        if not row["reached"]:
            break
    else:
        raise AssertionError("the first client still reached its 2000th allocation")
    print(f"{target} first client{', every later' if every_later else ''}: {len(rows)} points, "
          f"{ {o: sum(1 for r in rows if r['outcome'] == o) for o in {r['outcome'] for r in rows}} }")
    assert bad == []
