"""A CAN FD update through a memory outage that starts inside its transmit callable: the loop
keeps turning and the module does not call the callables again and again (seam build)."""
import os

import pytest

from conftest import ROOT
from isolated import alloc_seam, canfd_outage


@pytest.mark.skipif(alloc_seam.seam_dir() is None, reason="no seam build (WV_ALLOC_SEAM_DIR)")
@pytest.mark.parametrize("seconds, nth", [(0.3, 2), (2.0, 6), (2.0, 40)],
                         ids=["out-0.3s-query", "out-2s-start", "out-2s-transfer"])
def test_the_loop_turns_while_memory_is_out_inside_a_transmit(run_isolated, seconds, nth):
    env = {"PYTHONPATH": os.pathsep.join([alloc_seam.seam_dir(), os.path.join(ROOT, "tests")])}
    print(run_isolated(canfd_outage.memory_out_inside_a_transmit, seconds, nth, env=env, timeout=90).stdout)
