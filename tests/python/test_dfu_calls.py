"""Firmware update: the order of the reports over many updates with a slow callable, and the
errors that fail the call at once, before any bus traffic, and the interpreter's exit during an
update over either protocol. Each body runs in its own interpreter
(init_config is once per process)."""
import pytest

from isolated import dfu, dfu_calls


def test_report_order_over_many_updates_with_a_slow_callable(run_isolated):
    # One queue per update, one consumer: both callables see the reports in the order they were
    # made, although the state callable is slow; progress never goes backwards and nothing
    # follows Completed or Aborted.
    run_isolated(dfu_calls.report_order_over_many_updates_with_a_slow_callable)


@pytest.mark.parametrize("firmware_type", ["V2Basic", "V1Touch"])
def test_errors_at_the_call(run_isolated, firmware_type):
    # A FIFO, a directory and wait_secs above 3600 fail the call at once, before any bus
    # traffic; the slave then takes a good start.
    run_isolated(dfu_calls.errors_at_the_call, firmware_type)


@pytest.mark.parametrize("protocol", ["cmd", "ota"])
def test_interpreter_exit_during_an_update(run_isolated, protocol):
    # The update's task and report consumer are still running when the interpreter exits: the
    # process ends normally, without a crash or a hang.
    r = run_isolated(dfu.interpreter_exit_during_an_update, protocol)
    assert r.stdout.strip().endswith("exiting")
    assert "Fatal Python error" not in r.stderr
