"""Interpreter exit with operations in flight: no crash, no hang."""
import pytest

pytest.importorskip("wv_zelto_sdk")
from isolated import exits  # noqa: E402


def test_exit_with_serial_operations_in_flight(run_isolated):
    r = run_isolated(exits.serial_operations_in_flight, timeout=60)
    assert "main done" in r.stdout
    assert "Fatal Python error" not in r.stderr


def test_exit_while_canfd_callables_run(run_isolated):
    r = run_isolated(exits.canfd_callables_running, timeout=60)
    assert "main done" in r.stdout
    assert "Fatal Python error" not in r.stderr
