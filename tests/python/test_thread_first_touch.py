"""A thread's first call into the module with malloc itself failing (a failing allocator preloaded
into a child interpreter, for what the operator-new seam cannot reach): glibc's own allocation of
a thread's thread-local data included. The call ends in MemoryError or its answer, and the process
goes on."""
import functools
import os
import subprocess

import pytest

from conftest import ROOT, run_python
from isolated import thread_first_touch

pytestmark = [
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="AddressSanitizer's allocator cannot be replaced by a preloaded one"),
    # One parallel worker runs them all: each sweep runs once, for the two tests that read it.
    pytest.mark.long, pytest.mark.xdist_group("thread_first_touch"),
]


@pytest.fixture(scope="module")
def failing_malloc(tmp_path_factory):
    lib = tmp_path_factory.mktemp("preload") / "failing_malloc.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(lib), os.path.join(ROOT, "tests", "seam",
                                                                                   "failing_malloc.c"), "-ldl"],
                   check=True)
    return str(lib)


def run_with_failing_malloc(lib, body, *args, timeout):
    preload = " ".join(p for p in [os.environ.get("LD_PRELOAD", ""), lib] if p)
    r = run_python(body, *args, env={"LD_PRELOAD": preload, "PYTHONMALLOC": "malloc"}, timeout=timeout)
    assert "cannot allocate memory for thread-local data" not in r.stderr, r.stderr[-3000:]
    assert r.returncode == 0, f"exit {r.returncode}\n{r.stdout}\n{r.stderr[-3000:]}"
    return r


@functools.cache
def _sweep(lib, road):
    return run_with_failing_malloc(lib, thread_first_touch.first_call_of_new_threads, road, 1000, timeout=600)


@pytest.mark.parametrize("road", ["serial", "canfd"])
def test_a_new_threads_first_call_with_one_allocation_failing_ends_and_the_process_goes_on(failing_malloc, road):
    """Every allocation of the call failed in turn, each on a new thread's first call: the point
    where glibc would allocate the thread's thread-local data among them."""
    r = _sweep(failing_malloc, road)
    print(r.stdout)
    assert "every first call ended, and the process goes on" in r.stdout


@pytest.mark.parametrize("road", ["serial", "canfd"])
def test_a_new_threads_first_call_with_one_allocation_failing_is_resolved(failing_malloc, road):
    r = _sweep(failing_malloc, road)
    assert "never resolved at points []" in r.stdout, r.stdout


@pytest.mark.parametrize("road", ["serial", "canfd"])
@pytest.mark.parametrize("every_later", [False, True])
def test_runtime_workers_whose_first_allocation_fails_leave_the_process_going(failing_malloc, every_later, road):
    """The runtime's threads start while the first client opens: their first allocation, where
    glibc would allocate their thread-local data, fails (and every later one too with
    `every_later`). On CAN FD one of them enters Python for the frame callables, the first time
    without memory for its thread state."""
    r = run_with_failing_malloc(failing_malloc, thread_first_touch.first_touch_of_runtime_workers, 1, every_later,
                                road, timeout=60)
    print(r.stdout)
    assert "the process goes on" in r.stdout


@pytest.mark.parametrize("road", ["serial", "canfd"])
def test_runtime_threads_starting_while_memory_stays_out_leave_the_process_going(failing_malloc, road):
    """Every allocation of the runtime's new threads failing from their n-th on, n = 1 to 16, each
    in a fresh process, until memory comes back by itself 1.5 s later. On CAN FD those threads
    enter Python for the frame callables, the first time without memory for a thread state. The
    process lives; the first call ends; a new client then answers."""
    died = []
    for n in range(1, 17):
        preload = " ".join(p for p in [os.environ.get("LD_PRELOAD", ""), failing_malloc] if p)
        r = run_python(thread_first_touch.first_touch_of_runtime_workers_on, "asyncio", n, True, road, 1500,
                       env={"LD_PRELOAD": preload, "PYTHONMALLOC": "malloc"}, timeout=60)
        said = [ln for ln in r.stdout.splitlines() if ln.startswith(road)]
        print(f"n={n}: exit {r.returncode} {said[-1] if said else r.stderr.strip().splitlines()[-1:]}")
        if r.returncode != 0 or "the process goes on" not in r.stdout:
            died.append((n, r.returncode, r.stderr[-1500:]))
    assert died == []
