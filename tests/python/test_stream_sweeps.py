"""A failed allocation anywhere in a serial stream's session or in the kit's serial relay ends only
what it fell in: every allocation of the operation failed in turn (the seam build,
isolated/alloc_seam.py), and with every allocation from some point on failing. After each: the
process lived, a start or a write that failed raised MemoryError, a failure inside the running
reader cost at most the chunk it held (the stream answered again), and the next session on a new
port was answered. The tables print with -s. Then each stream through a memory outage, which
ends no reader: what is sent once memory is back is delivered."""
import os

import pytest

from conftest import ROOT, run_python
from isolated import alloc_seam, stream_sweeps

needs_seam = pytest.mark.skipif(alloc_seam.seam_dir() is None,
                                reason="no seam build (scripts/test.sh builds it; WV_ALLOC_SEAM_DIR names it)")


@pytest.mark.long
@needs_seam
@pytest.mark.parametrize("every_later", [False, True], ids=["point", "every-later"])
@pytest.mark.parametrize("target", ["isolated.stream_sweeps:serial_stream", "isolated.stream_sweeps:kit_relay"],
                         ids=["serial_stream", "kit_relay"])
def test_a_failed_allocation_ends_only_what_it_fell_in(target, every_later):
    table = alloc_seam.sweep(target, every_later=every_later, jobs=2)
    print(table)
    assert table.reached_end, f"the sweep stopped before the session ran out of allocations\n{table}"
    # The seam reached the session's allocations at all: a sweep of one point proves nothing.
    assert len(table.points) > 5, str(table)
    assert table.bad() == [], str(table)
    assert table.count("memory_error") > 0, str(table)


def seam_env():
    return {"PYTHONPATH": os.pathsep.join([alloc_seam.seam_dir(), os.path.join(ROOT, "tests")])}


@needs_seam
@pytest.mark.parametrize("seconds", [0.3, 2.0], ids=["out-0.3s", "out-2s"])
@pytest.mark.parametrize("body", [stream_sweeps.serial_stream_through_an_outage,
                                  stream_sweeps.kit_relay_through_an_outage], ids=["serial_stream", "kit_relay"])
def test_a_stream_delivers_again_once_memory_is_back(body, seconds):
    """Every allocation of the module failing for a while, the device sending all the while: the
    items sent after it delivered in order, a request answered, the two Warn lines."""
    r = run_python(body, seconds, env=seam_env(), timeout=90)
    assert r.returncode == 0, f"exit {r.returncode}\n{r.stdout}\n{r.stderr[-4000:]}"
    print(r.stdout)
