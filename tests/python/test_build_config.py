"""How the build is configured: warnings stop only the project's own builds, and a missing
header-only dependency names the Debian package that brings it."""
import json
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.dirname(sys.executable)
CMAKE = shutil.which("cmake", path=BIN) or shutil.which("cmake")
NINJA = shutil.which("ninja", path=BIN) or shutil.which("ninja")

pytestmark = pytest.mark.skipif(not (CMAKE and NINJA), reason="cmake and ninja are installed by the set-up")


def configure(build_dir, *defines):
    return subprocess.run(
        [CMAKE, "-S", ROOT, "-B", str(build_dir), "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}",
         "-DWV_BUILD_PYTHON=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *defines],
        capture_output=True, text=True, timeout=300,
    )


@pytest.mark.parametrize("defines, werror", [((), False), (("-DWV_WERROR=ON",), True)])
def test_werror_only_when_asked(tmp_path, defines, werror):
    # The benchmark tools are the project's code too: they follow the same setting.
    r = configure(tmp_path, "-DWV_BUILD_BENCH=ON", *defines)
    assert r.returncode == 0, r.stderr
    with open(tmp_path / "compile_commands.json") as f:
        entries = json.load(f)
    commands = [entry["command"] for entry in entries]
    assert any(entry["file"].endswith("bench/tools/hand_responder.c") for entry in entries)
    assert commands and all("-Wall -Wextra" in c for c in commands)
    assert {"-Werror" in c.split() for c in commands} == {werror}


@pytest.mark.parametrize(
    "defines, package",
    [
        (("-DCMAKE_DISABLE_FIND_PACKAGE_fmt=ON",), "libfmt-dev"),
        # Headers are looked for below a root that has none; packages are still found.
        (("-DCMAKE_FIND_ROOT_PATH=/nonexistent", "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY"), "libasio-dev"),
    ],
)
def test_missing_dependency_names_its_debian_package(tmp_path, defines, package):
    r = configure(tmp_path, *defines)
    assert r.returncode != 0
    assert f"install the Debian package {package} (apt-get install {package})" in " ".join(r.stderr.split())
