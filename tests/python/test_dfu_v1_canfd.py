"""A V1 (message-protocol) firmware update asked of a CAN FD client: the file checks with their
texts, the Info lines and Starting come first; then the refusal, Aborted, no bus traffic, and
the client answers after. Each body runs in its own interpreter (init_config is once per
process)."""
import pytest

from isolated import dfu_v1_canfd


@pytest.mark.parametrize("case", ["empty", "missing", "file"])
def test_v1_update_refused_in_order(run_isolated, case):
    run_isolated(dfu_v1_canfd.v1_update_refused_in_order, case)


def test_protobuf_firmware_keeps_its_gate(run_isolated):
    # RS485Protobuf is refused by the firmware-type gate (a task failure), not by the link.
    run_isolated(dfu_v1_canfd.protobuf_firmware_keeps_its_gate)
