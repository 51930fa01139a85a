"""Interpreter exit while runtime threads are logging into Python: exits cleanly every time."""
import concurrent.futures

from conftest import run_python
from isolated import exits


def test_exit_while_runtime_threads_log_many_times():
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: run_python(exits.runtime_threads_logging, timeout=60), range(12)))
    for r in results:
        assert r.returncode == 0, r.stderr[-2000:]
        assert "main done" in r.stdout
        assert "Fatal Python error" not in r.stderr
