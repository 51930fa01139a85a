"""The console writer of init_config prints the Modbus client's own diagnostic events."""
import re

import pytest

from isolated.init_config import console_writer_at, log_records_name_relative_files

LINE = re.compile(r"^\S*\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\S* \S*TRACE\S* \S*wv_zelto_sdk::modbus::rtu:\S* "
                  r"(\S+):\d+: send 8 bytes to slave 1, function 0x03$", re.M)


@pytest.mark.parametrize(
    "level, no_color, shown, coloured",
    [
        ("Trace", "1", True, False),
        ("Trace", "", True, True),
        ("Info", "1", False, False),
        (None, "1", False, False),
    ],
)
def test_level_and_no_color(run_isolated, level, no_color, shown, coloured):
    r = run_isolated(console_writer_at, level, env={"NO_COLOR": no_color})
    plain = re.sub(r"\x1b\[[0-9;]*m", "", r.stdout)
    assert bool(LINE.search(plain)) == shown, r.stdout
    assert ("\x1b[" in r.stdout) == coloured


def test_source_files_are_named_relative_to_the_project(run_isolated):
    r = run_isolated(console_writer_at, "Trace", env={"NO_COLOR": "1"})
    files = [m.group(1) for m in LINE.finditer(r.stdout)]
    assert files and all(f == "src/modbus/serial_link.cpp" for f in files), files
    # Records handed to Python's logging name the same relative files.
    run_isolated(log_records_name_relative_files)
