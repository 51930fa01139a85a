"""A failure at any point of a firmware update ends only that update: every allocation of one
update of each protocol failed in turn (the seam build, isolated/alloc_seam.py), the command
protocol on serial and on CAN FD and the message protocol on serial. In the second mode every
allocation from the point on fails until the update has ended (memory that stays out), then
memory comes back; those sweeps run at every 10th point, within the suite's time. After each
point: the update ended in MemoryError (or Aborted with the failed allocation named, for an update
whose start had resolved) or its right answer, the process lived, nothing stood still, its reports
ended, and the same update ran again and completed on the same hand and on a new one (nothing
held: the port, the slave's update state). The tables print with -s."""
import pytest

from isolated import alloc_seam

needs_seam = pytest.mark.skipif(alloc_seam.seam_dir() is None,
                                reason="no seam build (scripts/test.sh builds it; WV_ALLOC_SEAM_DIR names it)")

# Children at once per target: the message protocol mostly waits (it pauses twice per update).
JOBS = {"serial_cmd": 2, "canfd_cmd": 1, "serial_ota": 8}


@pytest.mark.serial
@needs_seam
@pytest.mark.parametrize("every_later, sample", [(False, 1), (True, 10)], ids=["one_failing", "memory_out"])
@pytest.mark.parametrize("target", ["serial_cmd", "canfd_cmd", "serial_ota"])
def test_every_failed_allocation_ends_only_its_update(target, every_later, sample):
    jobs = JOBS[target] if not every_later else min(JOBS[target], 2)
    table = alloc_seam.sweep(f"isolated.dfu_sweeps:{target}", wait=12.0, timeout=600, jobs=jobs,
                             every_later=every_later, sample=sample)
    print(table)
    assert table.reached_end, f"the sweep stopped before the update ran out of allocations\n{table}"
    # The seam reached the update's allocations at all: a sweep of a few points proves nothing.
    assert len(table.points) > (5 if sample == 1 else 3), str(table)
    # Nothing ends the process, stands still or stays held, and no update ends without saying why.
    for outcome in ("abort", "never_resolved", "frozen", "wedged", "misread", "other_error"):
        assert table.count(outcome) == 0, str(table)
    assert table.bad() == [], str(table)
    # Some point ended the update short (memory out: possibly only once memory was back).
    ended_short = table.count("memory_error") + (table.count("resolved_late") if every_later else 0)
    assert ended_short > 0, str(table)
