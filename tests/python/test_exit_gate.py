"""Interpreter exit while runtime threads are logging into Python, or while an application
callable computes in Python longer than the exit gate waits: exits cleanly every time, with the
application's own status."""
import concurrent.futures

import pytest

from conftest import run_python
from isolated import exits


def test_exit_while_runtime_threads_log_many_times():
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: run_python(exits.runtime_threads_logging, timeout=60), range(12)))
    for r in results:
        assert r.returncode == 0, r.stderr[-2000:]
        assert "main done" in r.stdout
        assert "Fatal Python error" not in r.stderr


@pytest.mark.parametrize("kind", ["touch", "kit"])
def test_exit_while_a_callable_computes_in_python_ends_with_the_applications_status(kind):
    # The callable still runs Python when the interpreter finalises: CPython ends its thread
    # (3.10-3.13) or parks it (3.14); the process ends with the status the application gave.
    statuses = (3, 0, 7)
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda s: run_python(exits.callable_computing_at_exit, kind, s, 4.0, timeout=90),
                                statuses))
    for status, r in zip(statuses, results):
        assert r.returncode == status, f"exit {r.returncode} (want {status})\n{r.stdout}\n{r.stderr[-3000:]}"
        assert "main done" in r.stdout
        assert "Fatal Python error" not in r.stderr, r.stderr[-3000:]
