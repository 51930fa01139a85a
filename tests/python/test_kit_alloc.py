"""A kit feed after a failure in the middle of it: every allocation of a feed with a message stream
started and a second feeding thread failed in turn, the clean chunk fed after such failures, the
first feed of a thread once memory has run out, and a feed from a finalizer at interpreter exit."""
import os
import subprocess
import sys

import pytest

from conftest import ROOT, run_python
from isolated import alloc_seam, kit_alloc

needs_seam = pytest.mark.skipif(alloc_seam.seam_dir() is None,
                                reason="no seam build (WV_ALLOC_SEAM_DIR; scripts/test.sh builds it)")


def seam_env():
    return {"PYTHONPATH": os.pathsep.join([alloc_seam.seam_dir(), os.path.join(ROOT, "tests")])}


@pytest.mark.long
@needs_seam
# With every later allocation failing too, every 5th point: each costs about as much as the first.
@pytest.mark.parametrize("every_later, sample", [(False, 1), (True, 5)], ids=["point", "every-later"])
def test_every_allocation_of_a_kit_feed_failed_in_turn(every_later, sample):
    """Each point ends the call with MemoryError or its right answer (once memory is back, with
    every later allocation failing); nothing aborts, and the next call delivers whole on the same
    parser and on a new one."""
    mode = ", every later" if every_later else ""
    table = alloc_seam.sweep("isolated.kit_alloc:kit_feed", title=f"kit feed, stream started, second thread{mode}",
                             every_later=every_later, sample=sample, jobs=2 if every_later else 1, limit=2000,
                             timeout=240)
    print(table)
    assert table.reached_end, f"the sweep ended before the operation's last allocation\n{table}"
    assert table.count("memory_error") > 0, str(table)
    assert not table.bad(), str(table)


@needs_seam
def test_a_clean_chunk_after_failures_in_the_dispatch_is_delivered_whole():
    r = run_python(kit_alloc.clean_chunk_after_failures, 1, 120, env=seam_env(), timeout=120)
    assert r.returncode == 0, f"exit {r.returncode}\n{r.stdout}\n{r.stderr[-3000:]}"
    assert "every clean chunk delivered whole" in r.stdout


def test_the_first_decode_of_a_thread_registers_no_tls_destructor(tmp_path):
    src, lib = tmp_path / "tls_stand_in.c", tmp_path / "tls_stand_in.so"
    src.write_text(kit_alloc.TLS_REGISTRATION_STAND_IN)
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(lib), str(src), "-ldl"], check=True)
    preload = " ".join(p for p in [os.environ.get("LD_PRELOAD", ""), str(lib)] if p)
    r = run_python(kit_alloc.first_decode_of_a_thread_registers_no_tls_destructor, env={"LD_PRELOAD": preload},
                   timeout=60)
    assert r.returncode == 0, f"exit {r.returncode}\n{r.stdout}\n{r.stderr[-3000:]}"
    assert "no TLS destructor registered" in r.stdout


def test_a_finalizers_feed_at_exit_never_waits_for_a_parked_thread():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.join(ROOT, "tests"), env.get("PYTHONPATH", "")] if p)
    body = kit_alloc.feed_from_a_finalizer_at_exit
    for trial in range(3):
        try:
            r = subprocess.run([sys.executable, "-m", "isolated", f"{body.__module__}:{body.__qualname__}",
                                f"[{64 << 10}]"], capture_output=True, text=True, env=env, cwd=ROOT, timeout=30)
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"trial {trial}: the exit hung\n{e.stdout}")
        assert r.returncode == 0, f"trial {trial}: exit {r.returncode}\n{r.stderr[-3000:]}"
        assert "main done" in r.stdout
        # The finalizer's feed ran: delivered, or refused with the chunk not taken.
        assert ("finalizer: fed" in r.stdout or
                "finalizer: BufferError MessageParser queue is full (327680 bytes) and the interpreter is exiting"
                in r.stdout), r.stdout
        assert "Fatal Python error" not in r.stderr, r.stderr[-3000:]
