"""A failure at any point of a firmware update ends only that update: every allocation of one
update of each protocol failed in turn (the seam build, isolated/alloc_seam.py), the command
protocol on serial and on CAN FD and the message protocol on serial. After each point: the update
ended in MemoryError (or Aborted with the failed allocation named, for an update whose start had
resolved) or its right answer, the process lived, its reports ended, and the same update ran again
and completed on the same hand and on a new one (nothing held: the port, the slave's update
state). The tables print with -s."""
import pytest

from isolated import alloc_seam

needs_seam = pytest.mark.skipif(alloc_seam.seam_dir() is None,
                                reason="no seam build (scripts/test.sh builds it; WV_ALLOC_SEAM_DIR names it)")


@pytest.mark.serial
@needs_seam
@pytest.mark.parametrize("target, jobs", [("serial_cmd", 2), ("canfd_cmd", 1),
                                          # It mostly waits: the message protocol pauses twice per update.
                                          ("serial_ota", 8)])
def test_every_failed_allocation_ends_only_its_update(target, jobs):
    table = alloc_seam.sweep(f"isolated.dfu_sweeps:{target}", wait=12.0, timeout=600, jobs=jobs)
    print(table)
    assert table.reached_end, f"the sweep stopped before the update ran out of allocations\n{table}"
    # The seam reached the update's allocations at all: a sweep of one point proves nothing.
    assert len(table.points) > 5, str(table)
    # Nothing an update holds stays held, and no update ends without saying why.
    for outcome in ("wedged", "misread", "other_error"):
        assert table.count(outcome) == 0, str(table)
    assert table.bad() == [], str(table)
    assert table.count("memory_error") > 0, str(table)
