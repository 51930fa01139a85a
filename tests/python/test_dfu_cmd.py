"""Firmware update of V2 hands over the command protocol, against the simulated bootloader: on the
serial port at 460800 baud (the update goes on after the awaitable resolves) and over CAN FD (the
awaitable resolves when the update has ended). Each case runs in its own interpreter and ends
with the client (CAN FD) or a reopened client (serial) working and a second update of the same
slave accepted and completed."""
import pytest

from isolated import dfu_cmd


def test_serial_update_transfers_the_image_and_hands_the_port_back(run_isolated):
    # The full update, checked byte for byte; at Completed the update's port is closed, so a
    # stray reply on the line afterwards makes the module send nothing, and the old client
    # fails its calls at once.
    run_isolated(dfu_cmd.serial_update_transfers_the_image_and_hands_the_port_back)


def test_serial_update_goes_on_while_the_loop_that_started_it_is_busy(run_isolated):
    # The update runs on a runtime worker, not on the thread of the caller's loop.
    run_isolated(dfu_cmd.serial_update_goes_on_while_its_loop_is_busy)


@pytest.mark.parametrize("mode", ["split", "bytewise", "joined", "junk"])
def test_serial_replies_however_they_are_cut(run_isolated, mode):
    # Replies split across writes, one byte per write, joined with another device's copy of the
    # reply in one write, or after line noise: the update completes and every command goes to
    # the slave being updated.
    run_isolated(dfu_cmd.serial_replies_however_they_are_cut, mode)


@pytest.mark.parametrize("code,name,sends", [(0xF0, "QueryDeviceInfo", 3), (0xF1, "StartUpgrade", 1),
                                             (0xF2, "TransferData", 3), (0xF3, "TransferDone", 1),
                                             (0xF4, "ExitUpgrade", 1)])
def test_serial_silent_hand_ends_aborted(run_isolated, code, name, sends):
    # A hand that falls silent before a reply: the query and a chunk are sent three times in
    # all, anything else once; then the update ends Aborted with the Error line.
    wait = {0xF1: 5000, 0xF3: 5000}.get(code, 300 + (4 if code == 0xF2 else 1))
    run_isolated(dfu_cmd.serial_silent_hand_ends_aborted, code, name, sends, wait, timeout=180)


@pytest.mark.parametrize("case", ["refused_start", "refused_done", "offset_past_image"])
def test_serial_refusals(run_isolated, case):
    run_isolated(dfu_cmd.serial_refusals, case)


def test_canfd_update_runs_inside_the_call(run_isolated):
    run_isolated(dfu_cmd.canfd_update_runs_inside_the_call)


@pytest.mark.parametrize("case", ["silent", "refused_start", "refused_done"])
def test_canfd_failures_fail_the_pending_call(run_isolated, case):
    run_isolated(dfu_cmd.canfd_failures_fail_the_pending_call, case)


def test_canfd_cancelled_mid_transfer(run_isolated):
    run_isolated(dfu_cmd.canfd_cancelled_mid_transfer)


def test_no_running_loop_releases_the_callables(run_isolated):
    run_isolated(dfu_cmd.no_running_loop_releases_the_callables)


def test_arguments_and_callback_failures(run_isolated):
    run_isolated(dfu_cmd.arguments_and_callback_failures)
