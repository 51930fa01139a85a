"""The simulated hand and kit started from an interactive shell in a terminal, in every form a user
types: Ctrl-C at the prompt, `exit` and closing the terminal leave a hand started in the background
serving (one that follows the shell ends with it), the process it names on the terminal (or `$!`)
stops it, and one in the foreground ends with Ctrl-C."""
import os
import re
import select
import signal
import sys
import time

import pytest
from sim.sim_hand import with_crc
from terminal import Terminal, wait_gone

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HAND = f"{sys.executable} {ROOT}/tests/sim/sim_hand.py --firmware V2Basic"
KIT = f"{sys.executable} {ROOT}/tests/sim/sim_kit_device.py"
SERVING = r"serving (/dev/pts/\d+) as process (\d+)"

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux pseudo-terminals and /proc")


def answers(port):
    """Whether a simulated hand answers a register read on `port` within 2 s."""
    try:
        fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return False
    try:
        os.write(fd, with_crc(bytes([1, 3, 0, 0, 0, 1])))
        reply, deadline = b"", time.monotonic() + 2
        while len(reply) < 7:
            if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                return False
            reply += os.read(fd, 7 - len(reply))
        return reply[:3] == bytes([1, 3, 2])
    finally:
        os.close(fd)


def still_answers(port):
    """Whether the hand answers on `port` a while after a signal: long enough for a hand it asked
    to stop to have stopped (it looks every 0.2 s)."""
    time.sleep(0.5)
    return answers(port)


def start_in_background(term, form, tmp_path):
    """Types the form's command; returns the hand's port and the process id that stops it: the
    shell's `$!` where there is one, else what the hand names on the terminal. (Read before any
    Ctrl-C: the terminal drops output not yet read when it sends the signal.)"""
    since = len(term.seen)
    if form == "&":
        term.type(f"{HAND} &")
        job = int(re.search(r"PID=(\d+)", term.type('echo "PID=$!"')).group(1))
        port, pid = term.find(SERVING, since).groups()
        assert int(pid) == job, "the process it names is the shell's $!"
        return port, job
    if form == "nohup":
        job = int(re.search(r"PID=(\d+)", term.type(f'nohup {HAND} & echo "PID=$!"')).group(1))
        out, deadline = tmp_path / "nohup.out", time.monotonic() + 20
        while not re.search(r"^/dev/pts/\d+$", out.read_text() if out.exists() else "", re.M):
            assert time.monotonic() < deadline, "no port in nohup.out"
            time.sleep(0.05)
        return re.search(r"^(/dev/pts/\d+)$", out.read_text(), re.M).group(1), job
    if form == "setsid -f":
        term.type(f"setsid -f {HAND}")
    else:  # a command substitution: `$!` is empty after it, and its output is a pipe
        command = HAND + (" --follow $$" if "follow" in form else "")
        given = re.search(r"PORT=(\S*)", term.type(f'port=$({command} &); echo "PORT=$port"')).group(1)
    port, pid = term.find(SERVING, since).groups()
    assert form == "setsid -f" or given == port
    return port, int(pid)


FORMS = ["&", "$(... &)", "$(... --follow $$ &)", "nohup", "setsid -f"]


@pytest.fixture
def term(tmp_path):
    """A terminal whose shell starts in `tmp_path`; closed at the end, and whatever simulated device
    it left running killed."""
    terminal = Terminal(tmp_path)
    yield terminal
    terminal.close()
    terminal.kill_left("tests/sim/")


@pytest.mark.parametrize("ending", ["exit", "close the terminal"])
@pytest.mark.parametrize("form", FORMS)
def test_a_hand_started_in_the_background_outlives_the_terminal_until_it_is_stopped(term, form, ending, tmp_path):
    port, pid = start_in_background(term, form, tmp_path)
    assert answers(port), f"{form}: no answer on {port} once started"
    term.ctrl_c()
    assert still_answers(port), f"{form}: Ctrl-C at the prompt stopped the hand"
    term.exit() if ending == "exit" else term.close()
    if "follow" in form:
        assert wait_gone(term, "sim_hand.py"), f"{form}: still serving after the shell it follows ended"
        return
    assert still_answers(port), f"{form}: {ending} stopped the hand"
    os.kill(pid, signal.SIGTERM)
    assert wait_gone(term, "sim_hand.py"), f"{form}: kill {pid} left it serving"


@pytest.mark.parametrize("form", FORMS)
def test_kill_9_of_the_process_it_names_stops_a_hand_in_the_background(term, form, tmp_path):
    # After `&` the process the shell's `$!` names may stand in for the hand serving in a child;
    # a SIGKILL that it cannot pass on must still end the hand.
    port, pid = start_in_background(term, form, tmp_path)
    assert answers(port), f"{form}: no answer on {port} once started"
    os.kill(pid, signal.SIGKILL)
    assert wait_gone(term, "sim_hand.py"), f"{form}: kill -9 {pid} left it serving"


# The kit started with `&` from a script: a script's background job inherits SIGINT ignored.
@pytest.mark.parametrize("command, started, device", [
    (HAND, SERVING, "sim_hand.py"),
    (f"bash -c '{KIT} & wait'", r"/dev/pts/\d+\n", "sim_kit_device.py"),
], ids=["hand", "kit from a script"])
def test_a_device_in_the_foreground_ends_with_ctrl_c(term, command, started, device):
    os.write(term.master, f"{command}\n".encode())
    term.read_until(started)
    assert term.left_running(device)
    term.ctrl_c()
    assert wait_gone(term, device), "Ctrl-C left it running"


def test_the_readme_shows_these_forms_with_these_stops():
    """The shell forms the README gives and the stop each names are those the tests above run."""
    with open(os.path.join(ROOT, "README.md")) as f:
        section = f.read().split("\n## Trying it without a hand\n", 1)[1].split("\n## ", 1)[0]
    shown = re.findall(r"^    (.*python tests/sim/sim_hand\.py --firmware V2Basic.*?)\s+# (.*)$", section, re.M)
    assert shown == [
        ("python tests/sim/sim_hand.py --firmware V2Basic &", "stop: kill $!"),
        ("port=$(python tests/sim/sim_hand.py --firmware V2Basic &)", "stop: kill PID, the process it named"),
        ("port=$(python tests/sim/sim_hand.py --firmware V2Basic --follow $$ &)", "stops as this shell or script ends"),
    ], shown
    assert "`nohup ... &` and `setsid -f ...` starts serve on alike (stop them with `kill`)" in " ".join(section.split())
