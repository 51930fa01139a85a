"""An allocation that fails under a call of the module raises MemoryError from that call; the
process goes on."""
import os

import pytest

from isolated import memory_errors


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than any limit leaves")
def test_huge_arguments_raise_memory_error_and_the_process_goes_on(run_isolated):
    r = run_isolated(memory_errors.huge_arguments_raise_memory_error_and_the_process_goes_on, 300 << 20, timeout=60)
    assert "MemoryError from every call, and the process goes on" in r.stdout


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than any limit leaves")
def test_awaited_call_whose_reply_cannot_be_copied_ends_with_memory_error(run_isolated):
    r = run_isolated(memory_errors.awaited_call_whose_reply_cannot_be_copied_ends_with_memory_error, 300 << 20,
                     timeout=60)
    assert "MemoryError from the awaited call, and the next call works" in r.stdout
