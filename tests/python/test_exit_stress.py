"""Interpreter exit at random moments with every kind of activity in flight: serial calls, a touch
stream, a touch-sensor callback computing in Python longer than the exit gate waits, a kit stream, a firmware update, event loops in threads, a slow atexit handler of the
application. Every exit ends with the application's own status (0, now and then 3), and a call
made after the runtime stopped fails at once.

WV_EXIT_STRESS_ROUNDS sets how many exits each kind gets (default 3); WV_EXIT_STRESS_SEED fixes
the random moments."""
import concurrent.futures
import os
import random

import pytest

from conftest import run_python

pytest.importorskip("wv_zelto_sdk")
from isolated import exit_stress  # noqa: E402

REFUSED = "late call: ['the runtime has stopped at interpreter exit']"


def test_exit_at_random_moments_with_activity_in_flight():
    rounds = int(os.environ.get("WV_EXIT_STRESS_ROUNDS", "3"))
    seed = int(os.environ.get("WV_EXIT_STRESS_SEED", str(random.randrange(1 << 30))))
    rng = random.Random(seed)
    jobs = [(body, round(rng.uniform(0.0, 0.15), 3), rng.choice((0, 0, 0, 3)))
            for _ in range(rounds) for body in exit_stress.KINDS]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda j: run_python(*j, timeout=120), jobs))
    failures = [
        f"{body.__name__} delay={delay} exit={r.returncode} (want {status})\n{r.stdout[-1000:]}\n{r.stderr[-3000:]}"
        for (body, delay, status), r in zip(jobs, results)
        if r.returncode != status or "main done" not in r.stdout or REFUSED not in r.stdout
    ]
    assert not failures, f"seed {seed}: {len(failures)} of {len(jobs)} exits failed\n" + "\n".join(failures)
