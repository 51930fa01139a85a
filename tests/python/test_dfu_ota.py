"""Firmware update of V1 hands over the message protocol, against the simulated bootloader on a
pseudo-terminal: OTA requests in hand frames, the hand's OTA responses read back through a
frame parser. Each body runs in its own interpreter (init_config is once per process)."""
import pytest

from isolated import dfu_ota


def test_update_transfers_the_image_and_reports(run_isolated):
    run_isolated(dfu_ota.update_transfers_the_image_and_reports)


def test_image_beyond_64_kib(run_isolated):
    # The trailer carries the size's low 16 bits; the rest comes from the file: the whole image,
    # and not a byte of the trailer, reaches the hand.
    run_isolated(dfu_ota.image_beyond_64_kib)


def test_file_refused_before_the_hand_is_touched(run_isolated):
    # A file that cannot be sent fails the start before update mode is asked for; the slave stays
    # Idle and takes a good file afterwards.
    run_isolated(dfu_ota.file_refused_before_the_hand_is_touched)


def test_wait_secs_pauses_before_reopening(run_isolated):
    run_isolated(dfu_ota.wait_secs_pauses_before_reopening)


def test_second_started_warns_and_offset_at_the_end_waits_for_the_report(run_isolated):
    # An offset at the image size sends nothing more: the update waits for the completion report.
    run_isolated(dfu_ota.second_started_warns_and_offset_at_the_end_waits_for_the_report)


@pytest.mark.parametrize("case", ["enter", "info", "crc", "offset", "silent"])
def test_refusals_end_the_update_aborted(run_isolated, case):
    run_isolated(dfu_ota.refusals_end_the_update_aborted, case, timeout=180)


@pytest.mark.serial
@pytest.mark.parametrize("case", ["other_refuses_first", "only_other"])
def test_responses_from_another_motor_board_are_ignored(run_isolated, case):
    # Another board's refusal before each response changes nothing; a hand whose every response
    # comes from another board is not heard, so the wait for the first one runs out.
    run_isolated(dfu_ota.responses_from_another_motor_board_are_ignored, case)


def test_messages_seen_during_the_update_are_logged_without_keys(run_isolated):
    # A factory request with its key, echoed on the line during the update, is logged with the
    # key redacted.
    run_isolated(dfu_ota.messages_seen_during_the_update_are_logged_without_keys)


def test_completion_report_that_cannot_be_rendered(run_isolated):
    # A completion report whose cmd_code is outside the known codes has no JSON text; it still
    # completes the update.
    run_isolated(dfu_ota.completion_report_that_cannot_be_rendered)


def test_cancelled_during_wait_secs(run_isolated):
    run_isolated(dfu_ota.cancelled_during_wait_secs)
