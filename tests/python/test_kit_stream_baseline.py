"""The kit path of this module against another build of it (WV_BASELINE: a folder holding that
build's wv_zelto_sdk, such as main's unpacked wheel): a seeded capture of kit frames, faulty
frames and junk in several chunkings gives the same log lines, replies and samples, in the same
order. Skipped unless WV_BASELINE names such a folder; the C++ reference parser test runs always."""
import json
import os
import random

import pytest

from conftest import ROOT, run_python
from isolated import kit_stream_events

BASELINE = os.environ.get("WV_BASELINE")
pytestmark = pytest.mark.skipif(not BASELINE, reason="WV_BASELINE names no baseline build")


def events_of(module_dir, seed, size, sizes):
    env = None
    if module_dir:
        env = {"PYTHONPATH": os.pathsep.join([module_dir, os.path.join(ROOT, "tests")])}
    r = run_python(kit_stream_events.events, seed, size, sizes, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert bool(module_dir) == out["module"].startswith(os.path.abspath(module_dir or "/nonexistent")), out["module"]
    return out["events"]


@pytest.mark.parametrize("name,sizes", [
    ("1 to 700 bytes", [random.Random(4).randint(1, 700) for _ in range(64)]),
    ("4 KB", [4096]),
    ("64 KB", [65536]),
    ("one call", [1 << 24]),
])
def test_same_events_as_the_baseline(name, sizes):
    ours = events_of(None, 7, 300000, sizes)
    theirs = events_of(os.path.abspath(BASELINE), 7, 300000, sizes)
    assert len(ours) > 1000
    for i, (a, b) in enumerate(zip(ours, theirs)):
        assert a == b, f"{name}: event {i} of {len(theirs)}"
    assert len(ours) == len(theirs)
