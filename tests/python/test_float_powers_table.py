"""The float formatter's table of powers of ten is what the exact script makes."""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_table_in_the_float_formatter_is_the_scripts():
    made = subprocess.run([sys.executable, str(ROOT / "scripts" / "float_powers.py")],
                          capture_output=True, text=True, check=True).stdout.split()
    source = (ROOT / "src" / "utils" / "float_text.cpp").read_text()
    table = source[source.index("kG[] = {"):].split("};")[0].split()[3:]
    assert table == made
