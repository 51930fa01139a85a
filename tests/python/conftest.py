import importlib
import os
import subprocess
import sys

import pytest
from signalled_child import ROOT, isolated_argv, isolated_env

sys.path.insert(0, os.path.join(ROOT, "tests"))
PROBE_DIR = os.environ.get("WV_BINDING_PROBE_DIR", os.path.join(ROOT, "build", "probe"))


def pytest_configure(config):
    # scripts/test.sh runs the tests in parallel workers, then these ones alone.
    config.addinivalue_line(
        "markers", "serial: holds a simulator to reply times or measures rates: runs alone, not beside other tests")
    config.addinivalue_line("markers", "long: takes ten seconds or more: started before the others")


def pytest_collection_modifyitems(items):
    # A long test started last would keep one parallel worker going after the others ran out of work.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)


def import_probe(name):
    """A test-only module built in build/probe (scripts/test.sh builds them; WV_BINDING_PROBE_DIR
    names another folder); skips the test where it is not built."""
    sys.path.insert(0, os.path.abspath(PROBE_DIR))
    try:
        return importlib.import_module(name)
    except ImportError:
        pytest.skip("test-only module not built (scripts/test.sh builds it)")
    finally:
        sys.path.pop(0)


def run_python(body, *args, env=None, timeout=120, python=None, cwd=None):
    """Runs a test body in a fresh interpreter (init_config is once per process). `body` is a
    function of a module under tests/isolated, called there with `args` (JSON values); a coroutine
    function is run to completion."""
    return subprocess.run(isolated_argv(body, args, python), capture_output=True, text=True,
                          env=isolated_env(env), timeout=timeout, cwd=cwd or ROOT)


@pytest.fixture
def run_isolated():
    """Returns a function that runs a test body in a fresh interpreter and asserts it exits 0."""

    def run(body, *args, **kw):
        r = run_python(body, *args, **kw)
        assert r.returncode == 0, f"exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}"
        return r

    return run


@pytest.fixture
def hand():
    """A simulated V1Touch hand on a pseudo-terminal, stopped after the test."""
    from sim.sim_hand import SimHand

    h = SimHand("V1Touch").start()
    yield h
    h.stop()


@pytest.fixture
def replies():
    """The (device id, JSON text) pairs the message callback receives during the test."""
    import wv_zelto_sdk as wv

    got = []
    wv.set_msg_resp_callback(lambda device_id, text: got.append((device_id, text)))
    yield got
    wv.set_msg_resp_callback(lambda *a: None)
