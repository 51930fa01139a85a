"""A port that loops' selectors watched, closed by modbus_close, lost when the pseudo-terminal's
other side goes away (while a call waits for its reply, or between calls), or taken by a
firmware update. The application's next file under the port's descriptor number works
on every loop that watched the port, on asyncio's loop and on uvloop, and a loop busy while the
port went never finds its new file under a number it still watches."""
import importlib.util

import pytest

from conftest import run_python

pytest.importorskip("wv_zelto_sdk")
from isolated import port_lost_or_taken as bodies  # noqa: E402

LOOPS = ["asyncio", pytest.param("uvloop", marks=pytest.mark.skipif(
    importlib.util.find_spec("uvloop") is None, reason="uvloop not installed"))]


# The loop that made the call alone watches the port; or another loop (in a thread) watches it
# too; or that other loop is busy in synchronous code while the port goes, and opens its files
# before it turns again.
HOW = ["alone", "shared", "busy"]


def assert_ran(r):
    assert r.returncode == 0 and "ok" in r.stdout, f"exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}"


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("when", ["during a call", "between calls"])
@pytest.mark.parametrize("how", HOW)
def test_the_next_descriptor_after_a_port_is_lost_works_on_the_loops_that_watched_it(loop_kind, when, how):
    assert_ran(run_python(bodies.next_descriptor_after_the_port_is_lost, when, loop_kind, how, timeout=60))


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("how", HOW)
def test_the_next_descriptor_after_modbus_close_works_on_the_loops_that_watched_it(loop_kind, how):
    assert_ran(run_python(bodies.next_descriptor_after_modbus_close, loop_kind, how, timeout=60))


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("how", HOW)
def test_the_next_descriptor_after_an_update_takes_the_port_works_on_the_loops_that_watched_it(loop_kind, how):
    assert_ran(run_python(bodies.next_descriptor_after_an_update_takes_the_port, loop_kind, how, timeout=60))
