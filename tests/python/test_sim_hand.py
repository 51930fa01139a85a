"""The simulated hand run on its own, as a user without a hand starts it: it serves whatever its
standard input is and however it was started, until SIGINT or SIGTERM or until the process that
--follow names ends, and then stops quietly; a control loop polling it for long keeps its memory
flat, and so does the CAN FD hand's."""
import asyncio
import os
import re
import select
import signal
import subprocess
import sys
import time
import tracemalloc

import pytest
from isolated import canfd_sim
from sim.checksums import crc16_modbus
from sim.sim_hand import FIRMWARE_DEFAULTS, HISTORY, CanFdHand, SimHand, with_crc

import wv_zelto_sdk as wv

z = wv.zelto
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "tests", "sim", "sim_hand.py")
# The configuration of this process is the one a call fixes when no init_config ran.
FIRMWARE = "V1Touch"


def start(stdin):
    sim = subprocess.Popen([sys.executable, SIM, "--firmware", FIRMWARE], stdin=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    # The port comes on a line of its own, flushed at once: a reader of a pipe gets it.
    if not select.select([sim.stdout], [], [], 30)[0]:
        sim.kill()
        pytest.fail("the simulated hand printed no port within 30 s")
    port = sim.stdout.readline().strip()
    assert port.startswith("/dev/"), port
    return sim, port


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def stdin_kind(kind):
    if kind == "devnull":
        return subprocess.DEVNULL
    r, w = os.pipe()
    if kind == "closed pipe":
        os.close(w)  # end of file at once, as a background job's or a notebook's input
    return r


@pytest.mark.parametrize("stdin, stop", [
    ("devnull", signal.SIGTERM),
    ("devnull", signal.SIGINT),
    ("closed pipe", signal.SIGTERM),
    ("open pipe", signal.SIGINT),
])
def test_serves_whatever_its_input_until_interrupted_or_terminated(stdin, stop):
    fd = stdin_kind(stdin)
    sim, port = start(fd)
    if fd != subprocess.DEVNULL:
        os.close(fd)
    try:
        async def talk():
            hand = await z.modbus_open(port, z.Baudrate.Baud115200)
            info = await hand.get_device_info(1)
            await asyncio.sleep(0.5)  # still there a while later
            again = await hand.get_device_sn(1)
            await z.modbus_close(hand)
            return info, again

        info, again = asyncio.run(talk())
        want = FIRMWARE_DEFAULTS[FIRMWARE]
        assert (info.serial_number, info.firmware_version, again) == (
            want.serial_number, want.firmware_version, want.serial_number)
        assert sim.poll() is None
        sim.send_signal(stop)
        assert sim.wait(timeout=10) == 0
        assert sim.stderr.read() == ""  # no traceback
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.wait()


@pytest.mark.parametrize("first, then", [
    (signal.SIGINT, signal.SIGTERM),
    (signal.SIGINT, signal.SIGINT),
    (signal.SIGTERM, signal.SIGTERM),
], ids=["INT then TERM", "INT then INT", "TERM then TERM"])
def test_signalled_again_while_it_stops_it_stops_quietly(first, then):
    """A Jupyter kernel's restart: SIGINT to the kernel's process group, then the kernel's SIGTERM
    to its children, again and again while they stop. It ends with status 0, nothing on stderr."""
    sim, port = start(subprocess.DEVNULL)
    try:
        sim.send_signal(first)
        for _ in range(2000):  # one every 2 ms for 4 s at most, until it has gone
            if sim.poll() is not None:
                break
            sim.send_signal(then)
            time.sleep(0.002)
        assert sim.wait(timeout=10) == 0
        assert sim.stderr.read() == ""
    finally:
        if sim.poll() is None:
            sim.kill()
            sim.wait()


# Run by the tests below between them and the shell command that starts the hand: a subreaper, it
# adopts the hand once the processes between them have ended, prints the hand's pid and port, and
# waits for the hand to end to say how it ended (killing it if it still serves after LIMIT s).
ADOPTER = """
import ctypes, os, signal, subprocess, sys, time
assert ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
command, out, end_starter, limit = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
starter = subprocess.Popen(["bash", "-c", command])
deadline = time.monotonic() + 30
port = ""
while not port.endswith("\\n") and time.monotonic() < deadline:
    time.sleep(0.02)
    port = open(out).read() if os.path.exists(out) else ""
assert port.startswith("/dev/"), f"no port within 30 s: {port!r}"
if end_starter == "kill":
    starter.kill()
starter.wait()
def parent(p):
    try:
        with open(f"/proc/{p}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[1]
    except OSError:
        return None  # ended while the list was read
me = str(os.getpid())
[pid] = [int(p) for p in os.listdir("/proc") if p.isdigit() and parent(p) == me]
print(pid, port.strip(), flush=True)
deadline = time.monotonic() + limit
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("exit", os.waitstatus_to_exitcode(status), flush=True)
        break
    time.sleep(0.05)
else:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    print(f"still serving {limit:g} s after its starter ended", flush=True)
"""

# The hand as the README starts it, from the checkout's top folder.
HAND = f"{sys.executable} tests/sim/sim_hand.py --firmware {FIRMWARE}"
# Two launchers: `python LAUNCHER HAND...` starts the hand, and the first also prints its port.
READS_THE_PORT = ("import subprocess, sys; hand = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, text=True);"
                  " print(hand.stdout.readline().strip())")
EXITS_AT_ONCE = "import subprocess, sys; subprocess.Popen(sys.argv[1:])"


def adopt(command, tmp_path, end_starter="wait", limit=20):
    """The adopter running `command` (OUT in it: the file the port is written to); the adopter,
    the hand's pid and its port."""
    out = tmp_path / "port"
    adopter = subprocess.Popen([sys.executable, "-c", ADOPTER, command.replace("OUT", str(out)), str(out),
                                end_starter, str(limit)], cwd=ROOT, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    if not select.select([adopter.stdout], [], [], 60)[0]:
        adopter.kill()
        pytest.fail(f"no hand adopted: {adopter.communicate()}")
    line = adopter.stdout.readline().split()
    assert len(line) == 2, (line, adopter.communicate())
    return adopter, int(line[0]), line[1]


def ended(adopter):
    try:
        return adopter.communicate(timeout=40)
    finally:
        if adopter.poll() is None:
            adopter.kill()
            adopter.wait()


async def serial_number(port):
    hand = await z.modbus_open(port, z.Baudrate.Baud115200)
    try:
        return await hand.get_device_sn(1)
    finally:
        await z.modbus_close(hand)


STARTS = {
    "background job": f"{HAND} > OUT &",
    "( cmd & )": f"( {HAND} > OUT & )",
    "sh -c 'cmd &' (a Makefile line)": f"sh -c '{HAND} > OUT &'",
    "setsid -f": f"setsid -f {HAND} > OUT",
    "launcher reading the port line": f"{sys.executable} -c '{READS_THE_PORT}' {HAND} > OUT",
    "launcher exiting at once": f"{sys.executable} -c '{EXITS_AT_ONCE}' {HAND} > OUT",
    "$(...) helper": f'start_hand() {{ {HAND} & }}; port=$(start_hand); echo "$port" > OUT',
}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the adopter is a Linux subreaper")
@pytest.mark.parametrize("command", STARTS.values(), ids=STARTS.keys())
def test_serves_on_after_its_starter_ended_until_terminated(command, tmp_path):
    """However it was started, the hand serves once its starter has ended (a while after, too),
    and SIGTERM stops it quietly."""
    adopter, pid, port = adopt(command, tmp_path)
    try:
        time.sleep(0.5)
        assert asyncio.run(serial_number(port)) == FIRMWARE_DEFAULTS[FIRMWARE].serial_number
        os.kill(pid, signal.SIGTERM)
    finally:
        assert ended(adopter) == ("exit 0\n", "")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the adopter is a Linux subreaper")
@pytest.mark.parametrize("command, end_starter", [
    # A kernel that died: its hand was started by a program that is then killed.
    (f"exec {sys.executable} -c '{READS_THE_PORT}; import time; time.sleep(120)' {HAND} --follow $$ > OUT", "kill"),
    (f"{sys.executable} -c '{READS_THE_PORT}' {HAND} --follow $$ > OUT", "wait"),
    # Gone before the hand looks, as often as not: no race decides it.
    (f"{sys.executable} -c '{EXITS_AT_ONCE}' {HAND} --follow $$ > OUT", "wait"),
    (f"{HAND} --follow $$ > OUT &", "wait"),
], ids=["starter killed", "launcher reading the port line", "launcher exiting at once", "background job"])
def test_stops_quietly_with_the_process_it_follows(command, end_starter, tmp_path):
    """Started with --follow naming its starter (the shell running the command), it ends with
    status 0 when that ends, and writes nothing on the standard error it shares with it but, when
    the starter had gone before it looked, the line that says so."""
    adopter, _, _ = adopt(command, tmp_path, end_starter)
    out, err = ended(adopter)
    assert out == "exit 0\n"
    assert re.fullmatch(r"(sim_hand: stopped: process \d+ named by --follow is not running\n)?", err), err


def test_following_a_process_that_is_not_running_says_so_as_it_ends():
    gone = subprocess.Popen(["true"])
    gone.wait()
    sim = subprocess.run([sys.executable, SIM, "--firmware", FIRMWARE, "--follow", str(gone.pid)],
                         capture_output=True, text=True, timeout=30)
    assert sim.returncode == 0
    assert sim.stdout.startswith("/dev/"), sim.stdout  # a reader waiting for the port line gets it
    assert sim.stderr == f"sim_hand: stopped: process {gone.pid} named by --follow is not running\n"


@pytest.mark.serial
def test_two_hundred_thousand_calls_with_its_memory_flat():
    """A control loop polling the hand: every answer right, and the hand's resident memory after
    200 000 calls within a few megabytes of what it was once its request history had filled."""
    sim, port = start(subprocess.DEVNULL)
    try:
        async def poll(calls, checkpoint):
            hand = await z.modbus_open(port, z.Baudrate.Baud115200)
            try:
                for n in range(calls):
                    sku = await hand.get_sku_type(1)
                    if sku != z.SkuType.MediumRight:
                        return n, sku, None
                    if n + 1 == checkpoint:
                        at_checkpoint = rss_kb(sim.pid)
            finally:
                await z.modbus_close(hand)
            return calls, sku, at_checkpoint

        done, sku, before = asyncio.run(poll(200_000, 20_000))
        after = rss_kb(sim.pid)
        assert done == 200_000, f"call {done} answered {sku}"
        assert sim.poll() is None
        # Keeping every request grew it by about 70 MB over these calls.
        assert after - before < 4096, f"resident memory {before} kB after 20 000 calls, {after} kB after 200 000"
    finally:
        sim.terminate()
        sim.wait(timeout=10)


def test_the_request_history_keeps_the_latest_in_order():
    """A hand with a short history, read by the tests as they always do: the latest requests in
    arrival order, each answered before the next one came (no overlap)."""
    with SimHand(FIRMWARE, history=50) as hand:
        for address in range(120):
            frame = with_crc(bytes([1, 3, address >> 8, address & 0xFF, 0, 1]))
            os.write(hand.slave_fd, frame)
            reply = b""
            while len(reply) < 7:
                assert select.select([hand.slave_fd], [], [], 5)[0], f"no reply to request {address}"
                reply += os.read(hand.slave_fd, 7 - len(reply))
            assert reply[:3] == bytes([1, 3, 2])
        recorded = hand.recorded()
        assert [r.address for r in recorded] == list(range(70, 120))
        assert {(r.slave, r.function, r.word) for r in recorded} == {(1, 3, 1)}
        assert hand.overlaps() == []
        hand.clear_requests()
        assert hand.recorded() == []


def test_the_canfd_hand_keeps_its_latest_frames_and_its_memory_flat():
    """The CAN FD hand polled without end: its frame history holds the latest frames in order, and
    once it is full further calls leave the memory the hand holds where it was."""
    hand = CanFdHand(FIRMWARE, history=100)

    def call(address):
        payload = bytes([1, 3, address >> 8, address & 0xFF, 0, 1])
        c = crc16_modbus(payload)
        hand.transmit(1, 0x10100 | 8, list(payload + bytes([c & 0xFF, c >> 8])))
        can_id, data = hand.receive(1)
        assert (can_id >> 16, data[:3]) == (1, bytes([1, 3, 2])), (address, can_id, data)

    for address in range(300):
        call(address)
    assert [(frame[2] << 8) | frame[3] for _, _, frame in hand.sent] == list(range(200, 300))
    assert len(hand.sent) == 100

    # The default history, filled, then 20 000 more calls: each one's frame kept was 150 bytes more.
    tracemalloc.start()
    try:
        hand = CanFdHand(FIRMWARE)
        for n in range(HISTORY):
            call(n % 4000)
        before = tracemalloc.get_traced_memory()[0]
        for n in range(20_000):
            call(n % 4000)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert len(hand.sent) == HISTORY
    assert grown < 256 * 1024, f"{grown} bytes more after 20 000 calls"


def test_the_canfd_simulated_hand_moves_and_keeps_its_latest_frames(run_isolated):
    """The CAN FD example's simulated hand, through the module: fingers on their way, then at their
    targets; a control loop polling it leaves it with its latest frames only."""
    run_isolated(canfd_sim.fingers_travel_and_frames_stay_bounded, 100)
