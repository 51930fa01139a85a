"""Where the configuration is asked: a client whose link is not the configured protocol's behaves,
call by call, as each operation says until a register would be sent, and then sends nothing; the
first hand call without init_config says which defaults it uses; a V1 update is not started on a
CAN FD client; a CAN FD callable that does not return fails its exchange at the deadline."""
import pytest

pytest.importorskip("wv_zelto_sdk")
from isolated import configured_road  # noqa: E402

SIDES = ["serial", "canfd"]  # a serial client under CanFd; a CAN FD client under Modbus


@pytest.mark.parametrize("side", SIDES)
def test_mismatched_link_refuses_inside_the_exchange(run_isolated, side):
    run_isolated(configured_road.mismatch_corner, side)


@pytest.mark.parametrize("side", SIDES)
def test_touch_stream_polls_fail_without_traffic_under_a_mismatch(run_isolated, side):
    run_isolated(configured_road.touch_stream_under_mismatch, side)


def test_v1_update_is_refused_on_a_canfd_client_before_anything_is_sent(run_isolated):
    run_isolated(configured_road.v1_update_on_a_canfd_client)


@pytest.mark.parametrize("configure", [False, True])
def test_first_hand_call_without_init_config_warns_once(run_isolated, configure):
    run_isolated(configured_road.first_call_without_init_config, configure)


@pytest.mark.parametrize("which", ["receive", "transmit"])
def test_canfd_callable_that_does_not_return_fails_at_the_deadline(run_isolated, which):
    run_isolated(configured_road.callable_that_does_not_return, which)
