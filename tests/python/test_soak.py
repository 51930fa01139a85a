"""A bounded randomised soak: calls cancelled at random moments against a simulated hand with
late replies, silence and bad checksums. Every answer is the call's own, and the thread,
descriptor and in-use heap counts stay flat after warm-up (within 2 threads, 2 descriptors and
1 MiB). WV_SOAK_SECONDS sets the measured time (default 20); WV_SOAK_SEED fixes the moments."""
import json
import os
import random

import pytest

from conftest import run_python

pytestmark = pytest.mark.long
pytest.importorskip("wv_zelto_sdk")
from isolated import soak, soak_names  # noqa: E402


def test_cancellation_soak_against_a_faulty_hand():
    seconds = float(os.environ.get("WV_SOAK_SECONDS", "20"))
    seed = int(os.environ.get("WV_SOAK_SEED", str(random.randrange(1 << 30))))
    r = run_python(soak.soak, seed, 5.0, seconds, timeout=seconds + 120)
    assert r.returncode == 0, f"seed {seed}\n{r.stdout[-2000:]}\n{r.stderr[-3000:]}"
    figures = json.loads(r.stdout.strip().splitlines()[-1])
    seen, before, after = figures["seen"], figures["before"], figures["after"]
    assert not seen["wrong"], f"seed {seed}: answers of another call: {seen['wrong'][:5]} ({seen})"
    if seen["untimed"] * 2 > seen["batches"]:
        pytest.skip(f"the simulated hand kept its timing in {seen['batches'] - seen['untimed']} of "
                    f"{seen['batches']} batches only")
    assert seen["answered"] > 50 and seen["cancelled"] > 50, f"seed {seed}: {seen}"
    assert after["threads"] - before["threads"] <= 2, f"seed {seed}: {before} -> {after}"
    assert after["fds"] - before["fds"] <= 2, f"seed {seed}: {before} -> {after}"
    assert after["heap"] - before["heap"] <= 1 << 20, f"seed {seed}: {before} -> {after}"


def test_four_loops_open_and_close_one_device_through_two_names():
    """Four threads, each with its own loop, open and close one hand through its path and a symlink,
    with calls cancelled at random moments: every answer is its call's own, no request overlaps a
    reply, and the threads and descriptors are back to their starting count after the last close.
    WV_SOAK_SECONDS sets the time (default 30)."""
    seconds = float(os.environ.get("WV_SOAK_SECONDS", "30"))
    seed = int(os.environ.get("WV_SOAK_SEED", str(random.randrange(1 << 30))))
    r = run_python(soak_names.soak_two_names, seed, seconds, timeout=seconds + 120)
    assert r.returncode == 0, f"seed {seed}\n{r.stdout[-2000:]}\n{r.stderr[-3000:]}"
    figures = json.loads(r.stdout.strip().splitlines()[-1])
    seen = figures["seen"]
    assert figures["failures"] == [], f"seed {seed}: {figures}"
    assert not seen["wrong"], f"seed {seed}: answers of another call: {seen['wrong'][:5]} ({seen})"
    assert figures["overlaps"] == 0, f"seed {seed}: {figures}"
    assert seen["answered"] > 100 and seen["cancelled"] > 20, f"seed {seed}: {seen}"
    assert figures["after"] == figures["before"], f"seed {seed}: {figures}"
