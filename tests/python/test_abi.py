"""The one built file is a stable-ABI module that every CPython 3.10+ present can import."""
import glob
import os
import shutil
import subprocess

import pytest

import wv_zelto_sdk

LOAD_COPY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "isolated", "load_copy.py")


def interpreters():
    found = {}
    roots = [os.path.expanduser("~/.pyenv/versions"), "/root/.pyenv/versions"]
    for root in roots:
        for exe in sorted(glob.glob(os.path.join(root, "3.*", "bin", "python3"))):
            ver = os.path.basename(os.path.dirname(os.path.dirname(exe)))
            major, minor = (int(x) for x in ver.split(".")[:2])
            if (major, minor) >= (3, 10):
                found.setdefault(f"{major}.{minor}", exe)
    for name in ("python3.10", "python3.11", "python3.12", "python3.13", "python3.14"):
        exe = shutil.which(name)
        if exe:
            found.setdefault(name[6:], exe)
    return found


def test_built_file_is_abi3():
    assert wv_zelto_sdk.__file__.endswith(".abi3.so")


@pytest.mark.parametrize("version, exe", sorted(interpreters().items()))
def test_same_file_loads_in_every_interpreter(version, exe, tmp_path):
    shutil.copy(wv_zelto_sdk.__file__, tmp_path / os.path.basename(wv_zelto_sdk.__file__))
    r = subprocess.run([exe, "-I", LOAD_COPY, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(tuple(int(x) for x in version.split(".")))
