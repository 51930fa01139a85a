"""How the build is configured: warnings stop only the project's own builds, a missing
header-only dependency names the Debian package that brings it, and an Asio release outside the
range the code is checked against stops the build, saying how to go on."""
import json
import os
import re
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


def asio_range():
    with open(os.path.join(ROOT, "src", "runtime", "asio_range.hpp")) as f:
        found = dict(re.findall(r"^#define (WV_ASIO_OLDEST|WV_ASIO_NEWEST) (\d+)", f.read(), re.M))
    return int(found["WV_ASIO_OLDEST"]), int(found["WV_ASIO_NEWEST"])


def asio_text(number):
    return f"{number // 100000}.{number // 100 % 1000}.{number % 100}"


def fake_asio(folder, version):
    (folder / "asio").mkdir(parents=True)
    (folder / "asio.hpp").write_text("#pragma once\n")
    (folder / "asio" / "version.hpp").write_text(f"#pragma once\n#define ASIO_VERSION {version} // {asio_text(version)}\n")
    return folder


# Each bound of the checked range passes; the release just below or above it stops the build.
@pytest.mark.parametrize("pick, accepted", [
    (lambda lo, hi: lo, True), (lambda lo, hi: hi, True),
    (lambda lo, hi: lo - 1, False), (lambda lo, hi: hi + 1, False), (lambda lo, hi: hi + 200, False),
], ids=["oldest", "newest", "below", "above", "two releases above"])
def test_asio_release_outside_the_checked_range_stops_the_build(tmp_path, pick, accepted):
    oldest, newest = asio_range()
    version = pick(oldest, newest)
    include = fake_asio(tmp_path / "include", version)
    r = configure(tmp_path / "build", f"-DASIO_INCLUDE_DIR={include}")
    text = " ".join(r.stderr.split())
    if accepted:
        assert r.returncode == 0, r.stderr
        return
    assert r.returncode != 0
    assert f"Asio {asio_text(version)} was found in {include}" in text, text
    assert f"Asio {asio_text(oldest)} to {asio_text(newest)} only" in text, text
    assert "Install a release wheel instead" in text and "set ASIO_INCLUDE_DIR" in text, text
