"""Each example runs as a user would start it, against the simulated hand."""
import os
import subprocess
import sys

import pytest

from isolated import examples

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_example(*argv):
    r = subprocess.run([sys.executable, os.path.join(ROOT, "examples", argv[0]), *argv[1:]],
                       capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert r.returncode == 0, f"exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}"
    return r.stdout


def test_demo():
    out = run_example("demo.py")
    assert "serial_number: ZH2B-SIM-0001" in out
    # Closed in one command, then the thumb on its own.
    assert "positions: [20, 40, 80, 80, 80, 80] idle: True" in out


@pytest.mark.parametrize(
    "firmware, version, canfd",
    [("V1Touch", "V1.3.2-touch", False), ("V2Basic", "V2.1.0", True)],
)
def test_open_hand(firmware, version, canfd):
    out = run_example("open_hand.py", "--firmware", firmware)
    assert f"firmware_version: {version}" in out
    # The CAN FD bit rate is a V2 register: it is read only because init_config named the firmware.
    assert ("CAN FD bit rate: BaudrateCAN.Baud5Mbps" in out) == canfd


def test_canfd_python_can():
    out = run_example("canfd_python_can.py")
    assert "simulated hand on python-can's virtual bus" in out
    assert "serial_number: ZH2B-SIM-0001" in out
    assert "CAN FD bit rate: BaudrateCAN.Baud5Mbps" in out
    # Where the fingers went, once they stopped.
    assert "positions: [20, 40, 80, 80, 80, 80] idle: True" in out, out


def test_canfd_link_filters_replies_by_slave(run_isolated):
    run_isolated(examples.replies_filtered_by_slave)


def test_canfd_link_drains_late_replies(run_isolated):
    run_isolated(examples.late_reply_drained)


def test_canfd_link_closes_without_waiting_out_a_long_reader_timeout(run_isolated):
    run_isolated(examples.link_closes_at_once)
