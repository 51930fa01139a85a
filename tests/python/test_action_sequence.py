"""Action sequences against the simulated hand: transfer, read back, run, per firmware, each
configuration in its own interpreter (init_config is once per process)."""
from isolated import action_sequence


def test_v1_transfer_read_back_and_run(run_isolated):
    run_isolated(action_sequence.v1_transfer_read_back_and_run)


def test_v2_rows_of_27_read_back_equal(run_isolated):
    run_isolated(action_sequence.v2_rows_of_27_read_back_equal)


def test_row_count_limits_and_argument_errors(run_isolated):
    run_isolated(action_sequence.row_count_limits_and_argument_errors)


def test_failed_row_write_sends_no_finish(run_isolated):
    run_isolated(action_sequence.failed_row_write_sends_no_finish)


def test_gate_on_rs485_protobuf(run_isolated):
    run_isolated(action_sequence.gate_on_rs485_protobuf)
