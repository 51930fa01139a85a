"""Where the module's calls meet the event loops that await them: a closed port leaves no loop
watching its descriptor number; a loop that does not turn (idle, blocked, or ended with its futures
kept) holds no other loop's calls; interpreter exit with event loops in daemon threads calling on
one port ends with status 0; a Ctrl-C during a loop of awaited calls ends the program on the first
one; and an awaited call stays on its loop's thread.

WV_SEAM_EXITS sets how many exits the exit test makes (default 200)."""
import concurrent.futures
import importlib.util
import os
import random
import time

import pytest

from conftest import run_python
from signalled_child import SignalledChild

pytest.importorskip("wv_zelto_sdk")
from isolated import loop_seam  # noqa: E402

LOOPS = ["asyncio", pytest.param("uvloop", marks=pytest.mark.skipif(
    importlib.util.find_spec("uvloop") is None, reason="uvloop not installed"))]


def assert_ran(r):
    assert r.returncode == 0 and "ok" in r.stdout, f"exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}"


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("what", ["socketpair", "subprocess"])
@pytest.mark.parametrize("how", ["alone", "shared"])
def test_the_next_descriptor_after_modbus_close_works_on_the_loop_that_watched_the_port(loop_kind, what, how):
    assert_ran(run_python(loop_seam.next_descriptor_after_close, what, loop_kind, how, timeout=60))


@pytest.mark.parametrize("how", ["idle", "ended"])
def test_a_loop_that_does_not_turn_holds_no_other_loops_calls(how):
    assert_ran(run_python(loop_seam.other_loop_goes_on_while_a_loop_does_not_turn, how, timeout=60))


def test_a_canfd_call_whose_loop_blocks_holds_no_other_loops_calls():
    assert_ran(run_python(loop_seam.canfd_loop_blocked_leaves_the_bus, 3.0, timeout=60))


@pytest.mark.long
def test_exits_with_four_daemon_loops_calling_on_one_port_end_with_status_0():
    exits = int(os.environ.get("WV_SEAM_EXITS", "200"))
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    delays = [round(rng.uniform(0.0, 0.1), 3) for _ in range(exits)]
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        results = list(pool.map(
            lambda d: run_python(loop_seam.exit_with_daemon_loops_on_one_port, 4, d, timeout=60), delays))
    failed = [(d, r.returncode, r.stderr[-800:]) for d, r in zip(delays, results)
              if r.returncode != 0 or "main done" not in r.stdout]
    assert not failed, f"seed {seed}: {len(failed)} of {exits} exits failed; first: {failed[0]}"


def interrupted_child(runner, delay):
    """Starts a child calling in a loop, sends it one SIGINT `delay` s after its calls run; returns
    (ended within 5 s of it, its stderr)."""
    with SignalledChild(loop_seam.calls_until_interrupted, runner) as child:
        child.expect("calling\n")
        time.sleep(delay)
        child.interrupt()
        return child.end(5), child.stderr()


# asyncio.run's own handler of the first Ctrl-C cancels the main task; run_until_complete leaves
# Python's, which raises KeyboardInterrupt wherever the main thread is (inside a resolution now
# and then: about one child in twenty).
@pytest.mark.long
@pytest.mark.parametrize("runner,children", [("run_until_complete", 100), ("asyncio.run", 40)])
def test_a_ctrl_c_during_a_loop_of_awaited_calls_ends_the_program_on_the_first_one(runner, children):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    delays = [round(rng.uniform(0.0, 0.2), 4) for _ in range(children)]
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        results = list(pool.map(lambda d: interrupted_child(runner, d), delays))
    stuck = [d for d, (ended, _) in zip(delays, results) if not ended]
    assert not stuck, f"seed {seed}: {len(stuck)} of {len(delays)} children went on after a Ctrl-C"
    for ended, err in results:
        assert "KeyboardInterrupt" in err.splitlines()[-1], err[-2000:]


def test_a_ctrl_c_in_a_logging_handler_that_a_call_runs_ends_that_call():
    assert_ran(run_python(loop_seam.logging_handler_interrupted_inside_a_call, timeout=60))


def test_an_awaited_call_is_written_read_and_resolved_on_its_loops_thread():
    assert_ran(run_python(loop_seam.call_stays_on_its_loop_thread, env={"WV_ZELTO_SEAM_COUNTS": "1"}, timeout=60))
