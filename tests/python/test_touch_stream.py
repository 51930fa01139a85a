"""The touch-sensor stream against the simulated hand: cadence, contact results, stop, two hands,
the bus shared with other operations, callback exceptions, interpreter exit. Each body runs in
its own interpreter (init_config is once per process). And the stream through a memory outage,
on the seam build."""
import os

import pytest

from conftest import ROOT
from isolated import alloc_seam, touch_stream


def test_cadence_for_interval_cb_1_and_3_and_stop(run_isolated):
    run_isolated(touch_stream.cadence_for_interval_cb_1_and_3_and_stop)


def test_results_are_the_single_precision_contact_detection(run_isolated):
    run_isolated(touch_stream.results_are_the_single_precision_contact_detection)


def test_two_hands_at_once_and_stop_is_per_client(run_isolated):
    run_isolated(touch_stream.two_hands_at_once_and_stop_is_per_client)


def test_other_operations_share_the_bus(run_isolated):
    run_isolated(touch_stream.other_operations_share_the_bus)


def test_callback_exception_is_logged_and_the_stream_goes_on(run_isolated):
    run_isolated(touch_stream.callback_exception_is_logged_and_the_stream_goes_on)


def test_interval_cb_zero_is_refused_at_the_call(run_isolated):
    run_isolated(touch_stream.interval_cb_zero_is_refused_at_the_call)


def test_other_firmware_starts_no_stream(run_isolated):
    run_isolated(touch_stream.other_firmware_starts_no_stream)


def test_interpreter_exits_cleanly_while_a_stream_runs(run_isolated):
    # No stop: the process ends with the stream polling and its callback about to run Python.
    r = run_isolated(touch_stream.interpreter_exits_cleanly_while_a_stream_runs, timeout=60)
    assert "leaving" in r.stdout
    assert "Fatal Python error" not in r.stderr


def test_stream_and_queries_over_canfd(run_isolated):
    run_isolated(touch_stream.stream_and_queries_over_canfd)


def test_stream_lifetime_follows_the_link(run_isolated):
    run_isolated(touch_stream.stream_lifetime_follows_the_link)


def test_canfd_stream_ends_with_its_closed_link(run_isolated):
    run_isolated(touch_stream.canfd_stream_ends_with_its_closed_link)


@pytest.mark.skipif(alloc_seam.seam_dir() is None, reason="no seam build (WV_ALLOC_SEAM_DIR)")
@pytest.mark.parametrize("seconds", [0.3, 2.0], ids=["out-0.3s", "out-2s"])
def test_stream_delivers_again_once_memory_is_back(run_isolated, seconds):
    env = {"PYTHONPATH": os.pathsep.join([alloc_seam.seam_dir(), os.path.join(ROOT, "tests")])}
    print(run_isolated(touch_stream.stream_through_a_memory_outage, seconds, env=env, timeout=90).stdout)
