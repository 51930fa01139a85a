"""The README's examples are whole programs: each runs against simulated hands on the ports it
names (fingers travelling as the simulated hand run on its own moves them) and prints what the
README says it prints."""
import ast
import asyncio
import importlib.metadata
import logging
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from isolated import logger_levels
from sim.sim_action_touch import ActionTouchBank, touch_block
from sim.sim_hand import SimHand
from sim.sim_motion import DEFAULT_SPEED, MovingBank

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def readme_section(heading):
    with open(os.path.join(ROOT, "README.md")) as f:
        return f.read().split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]


def examples(heading):
    return re.findall(r"```python\n(.*?)```", readme_section(heading), re.S)


def recipes():
    return examples("Recipes")


# What each recipe shows, in README order: (text in its output, text not in its output).
EXPECTED = [
    ("DeviceInfo { sku_type: MediumRight", "no answer"),
    ("[20, 40, 80, 80, 80, 80]", "Traceback"),
    ("/dev/ttyUSB1 ZH", "Traceback"),
    ("1 ['ContactState.Contact', ", "Traceback"),
    ("INFO wv_zelto_sdk.zelto.api: set_finger_positions", "wv_zelto_sdk.modbus.modbus_ctx"),
]


def test_every_recipe_is_checked():
    assert len(recipes()) == len(EXPECTED)


def run_example(code, tmp_path):
    """The program's output with the simulated hands' paths written back as the names it uses."""
    firmware = re.search(r"ZeltoFirmwareType\.(\w+)", code).group(1)
    hands = []
    try:
        for name in ("/dev/ttyUSB0", "/dev/ttyUSB1"):
            if firmware == "V1Touch":
                bank = ActionTouchBank(firmware)
                bank.set_touch_source(1, lambda n: touch_block([10] * 13))
            else:
                bank = MovingBank(firmware, speed=DEFAULT_SPEED)
            hand = SimHand(firmware, bank=bank).start()
            hands.append(hand)
            code = code.replace(f'"{name}"', repr(hand.path))
        (tmp_path / "recipe.py").write_text(code)
        r = subprocess.run([sys.executable, str(tmp_path / "recipe.py")], capture_output=True, text=True,
                           timeout=120, cwd=ROOT)
    finally:
        for hand in hands:
            hand.stop()
    out = r.stdout + r.stderr
    for hand, name in zip(hands, ("/dev/ttyUSB0", "/dev/ttyUSB1")):
        out = out.replace(hand.path, name)
    assert r.returncode == 0, out
    return out


@pytest.mark.parametrize("index", range(len(EXPECTED)))
def test_recipe(index, tmp_path):
    out = run_example(recipes()[index], tmp_path)
    present, absent = EXPECTED[index]
    assert present in out, out
    assert absent not in out, out


def test_cancellation_recipe_prints_fingers_on_their_way(tmp_path):
    out = run_example(recipes()[1], tmp_path)
    positions = re.findall(r"^\[\d+(?:, \d+){5}\]$", out, re.M)
    assert len(set(positions)) >= 3, out
    assert positions[-1] == "[20, 40, 80, 80, 80, 80]", out


def test_first_example_prints_the_device_and_the_status(tmp_path):
    [code] = examples("Using it")
    out = run_example(code, tmp_path)
    assert re.search(r'^DeviceInfo \{ sku_type: MediumRight, serial_number: ZH2B-SIM-0001, ', out, re.M), out
    assert re.search(r"^positions: \[\d+(, \d+){5}\] speeds: \[-?\d+(, -?\d+){5}\]$", out, re.M), out
    assert re.search(r"^currents: \[-?\d+(, -?\d+){5}\] states: \[MotorState\.\w+(, MotorState\.\w+){5}\]$",
                     out, re.M), out
    assert "object at 0x" not in out, out


def check_cancellation(out):
    positions = re.findall(r"^\[\d+(?:, \d+){5}\]$", out, re.M)
    assert len(set(positions)) >= 3 and positions[-1] == "[20, 40, 80, 80, 80, 80]", out
    assert out.rstrip().endswith("ZH2B-SIM-0001"), out


def check_touch(out):
    # Three results of the thirteen channels; the simulated hand's sensors report no contact.
    results = re.findall(r"^1 \[(.*)\]$", out, re.M)
    assert results == [", ".join(["'ContactState.NoContact'"] * 13)] * 3, out


@pytest.mark.parametrize("index, check", [(1, check_cancellation), (3, check_touch)], ids=["cancelling", "touch"])
def test_recipe_against_the_simulated_hand_started_as_the_readme_says(tmp_path, index, check):
    """The simulated hand started by the README's command, on the firmware the recipe names, and
    the recipe run as written but for the port."""
    section = readme_section("Trying it without a hand")
    command = re.search(r"^    (python tests/sim/sim_hand\.py .*)$", section, re.M).group(1).split()
    code = recipes()[index]
    command[command.index("--firmware") + 1] = re.search(r"ZeltoFirmwareType\.(\w+)", code).group(1)
    sim = subprocess.Popen([sys.executable, *command[1:]], cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           text=True)
    try:
        port = sim.stdout.readline().strip()
        (tmp_path / "recipe.py").write_text(code.replace('"/dev/ttyUSB0"', repr(port)))
        r = subprocess.run([sys.executable, str(tmp_path / "recipe.py")], capture_output=True, text=True,
                           timeout=120, cwd=ROOT)
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    assert r.returncode == 0, r.stdout + r.stderr
    check(r.stdout)


def pyproject_extras():
    tomllib = pytest.importorskip("tomllib")
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]["optional-dependencies"]


def test_the_install_section_names_the_packages_extras():
    """The extras the install commands name are the package's, all of them."""
    named = set()
    for group in re.findall(r'^    python -m pip install "[^"]*\[([\w,]+)\]"$', readme_section("Installing it"), re.M):
        named.update(group.split(","))
    assert named == set(pyproject_extras()), named


@pytest.mark.parametrize("extra, module", [
    ("can", "can"),  # examples/canfd_python_can.py
    ("uvloop", "uvloop"),  # bench/storm.py --loop uvloop
    ("notebook", "ipykernel"),  # the kernel that runs the notebook section's cells
])
def test_each_extra_brings_what_its_program_imports(extra, module):
    """The extra requires the distribution that provides the module its program imports (as it is
    installed here)."""
    def name(text):
        return re.sub(r"[-_.]+", "-", re.match(r"[A-Za-z0-9._-]+", text).group(0)).lower()

    provided = {name(d) for d in importlib.metadata.packages_distributions().get(module, ())}
    if not provided:
        pytest.skip(f"{module} is not installed here")
    assert provided & {name(r) for r in pyproject_extras()[extra]}, (extra, provided)


def test_the_notebook_extra_refuses_the_kernels_that_wedge():
    """ipykernel 7.0 to 7.3 send a shell reply raw on the socket they read through an event stream:
    a request that arrives as a reply goes out is never read. The extra admits neither them nor
    fewer releases than that (6.x for CPython 3.10, 7.4 on)."""
    from packaging.requirements import Requirement

    [kernel] = [Requirement(r) for r in pyproject_extras()["notebook"] if Requirement(r).name == "ipykernel"]
    wedging = ["7.0.0", "7.0.1", "7.1.0", "7.2.0", "7.3.0"]
    assert [v for v in wedging if kernel.specifier.contains(v)] == []
    assert all(kernel.specifier.contains(v) for v in ["6.29.5", "6.31.0", "7.4.0", "7.5.0", "8.0.0"])


def magnetometer_rows(line):
    """The rows a kit program's magnetometer line prints: three from the simulated kit, which
    sends sample n as (n, -n, 2n), in order."""
    assert line.startswith("magnetometer: "), line
    rows = ast.literal_eval(line.split(": ", 1)[1])
    assert len(rows) == 3 and all(row == [row[0], row[0], -row[0], 2 * row[0]] for row in rows), line
    assert [row[0] for row in rows] == list(range(rows[0][0], rows[0][0] + 3)), line
    return rows


def test_the_kit_program_against_the_simulated_kit_started_as_the_readme_says(tmp_path):
    """The kit section's program, run as written but for the port, against the simulated kit that
    the section's command starts: it prints the lines the section shows."""
    section = readme_section("Reading the sensor kit")
    [code] = examples("Reading the sensor kit")
    command = re.search(r"^    (python tests/sim/sim_kit_device\.py.*)$", section, re.M).group(1).split()
    shown = re.search(r"^    (QAB.*)\n    (magnetometer: .*)$", section, re.M).groups()
    magnetometer_rows(shown[1])
    kit = subprocess.Popen([sys.executable, *command[1:]], cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           text=True)
    try:
        port = kit.stdout.readline().strip()
        (tmp_path / "kit.py").write_text(code.replace('"/dev/ttyUSB0"', repr(port)))
        r = subprocess.run([sys.executable, str(tmp_path / "kit.py")], capture_output=True, text=True, timeout=60,
                           cwd=ROOT)
    finally:
        kit.send_signal(signal.SIGINT)  # Ctrl-C
        assert kit.wait(timeout=10) == 0
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == shown[0], r.stdout
    magnetometer_rows(lines[1])


def test_kit_requests_before_the_stream_send_nothing_even_to_a_missing_port(caplog):
    """What the kit section says of requests made before `start_data_stream`: None, no error logged,
    and the missing port found only by the start."""
    import wv_zelto_sdk
    from wv_zelto_sdk import qab

    text = " ".join(readme_section("Reading the sensor kit").split())
    assert ("Until `start_data_stream` has opened the port they send nothing: made before it, they still resolve "
            "to None, with nothing written and no error, even for a port that does not exist") in text
    port = "/dev/wv-no-such-port"

    async def requests():
        kit = qab.PyQabDevice(port, 115200)
        results = [await kit.get_device_info(), await kit.set_afe_config(qab.AfeSampleRate.AFE_SR_500, 255),
                   await kit.get_dongle_info()]
        await asyncio.sleep(0.1)
        logged = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
        with pytest.raises(RuntimeError, match="^Failed to open serial port: "):
            await kit.start_data_stream(wv_zelto_sdk.MessageParser(port, wv_zelto_sdk.MsgType.Qab))
        return results, logged

    with caplog.at_level(logging.DEBUG):
        assert asyncio.run(requests()) == ([None, None, None], [])


class Kernel:
    """A Jupyter kernel of this interpreter, started in the checkout's top folder, as a notebook
    there has it."""

    def __init__(self, tmp_path, **launch):
        from jupyter_client.manager import KernelManager

        self.manager = KernelManager(kernel_name="python3")
        # Without pytest's variable, which keeps the kernel from copying what is written to its
        # standard output descriptor into the notebook.
        env = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
        env.update(IPYTHONDIR=str(tmp_path / "ipython"), JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"))
        self.manager.start_kernel(cwd=ROOT, env=env, **launch)
        self.connect()

    def connect(self):
        self.client = self.manager.client()
        self.client.start_channels()
        self.client.wait_for_ready(timeout=60)

    def run(self, code):
        """(status, standard output, standard error, (error name, error text) or None) of a cell."""
        out = {"stdout": "", "stderr": ""}
        error = []

        def hook(msg):
            content = msg["content"]
            if msg["msg_type"] == "stream":
                out[content["name"]] += content["text"]
            elif msg["msg_type"] == "error":
                error.append((content["ename"], content["evalue"]))

        reply = self.client.execute_interactive(code, timeout=60, output_hook=hook)
        return reply["content"]["status"], out["stdout"], out["stderr"], error[0] if error else None

    def close(self):
        self.client.stop_channels()
        self.manager.shutdown_kernel(now=True)


def notebook_section():
    return readme_section("In a notebook")


@pytest.fixture
def kernel(tmp_path):
    pytest.importorskip("ipykernel")
    pytest.importorskip("jupyter_client")
    k = Kernel(tmp_path)
    yield k
    k.close()


def test_notebook_cells_run_in_a_kernel_and_run_again(kernel):
    """The section's cells in a Jupyter kernel, in order, and all of them again ("Run All" twice):
    each one runs, the calls answer, and the module's records show under the first cell."""
    cells = examples("In a notebook")
    for round_ in (1, 2):
        outputs = []
        for cell in cells:
            status, out, err, error = kernel.run(cell)
            assert (status, error) == ("ok", None), f"round {round_}:\n{cell}\n{out}{err}"
            outputs.append((out, err))
        printed = "".join(out for out, _ in outputs)
        assert "DeviceInfo { sku_type: MediumRight, serial_number: ZH2B-SIM-0001, " in printed, printed
        assert re.search(r"^positions: \[\d+(, \d+){5}\]$", printed, re.M), printed
        if round_ == 1:
            assert "INFO:wv_zelto_sdk.zelto.config:ZeltoSDK initialized, fw_type: V2Basic" in outputs[0][1], outputs[0]


def test_what_the_notebook_section_says_fails_in_a_kernel(kernel):
    """asyncio.run in a kernel, and init_config a second time unguarded, fail as the section
    says, the latter past `except Exception`."""
    section = notebook_section()
    status, _, _, error = kernel.run("import asyncio\nasyncio.run(asyncio.sleep(0))")
    assert status == "error" and error[0] == "RuntimeError"
    assert f'"{error[1]}"' in " ".join(section.split()), error
    setup = examples("In a notebook")[0]
    assert kernel.run(setup)[0] == "ok"
    status, _, _, error = kernel.run(
        "try:\n    zelto.init_config(zelto.ZeltoFirmwareType.V2Basic)\nexcept Exception:\n    pass")
    assert status == "error" and error[0] == "FatalError", error
    quoted = re.search(r'"(ZeltoConfig::init [^"]*?)(: \.\.\.)?"', " ".join(section.split())).group(1)
    assert error[1].startswith(quoted), error


def test_the_console_writer_reaches_the_notebook(kernel):
    """init_config's console writer, at the level a notebook gives it, writes to the kernel's
    standard output, which the kernel copies into the notebook as it reads it: under the cell that
    makes the calls or a later one."""
    cells = examples("In a notebook")
    setup = cells[0].replace("zelto.init_config(zelto.ZeltoFirmwareType.V2Basic)",
                             "zelto.init_config(zelto.ZeltoFirmwareType.V2Basic, level=wv_zelto_sdk.LogLevel.Trace)")
    assert setup != cells[0]
    printed = ""
    for cell in [setup, *cells[1:], "import time\ntime.sleep(1)"]:
        status, out, err, error = kernel.run(cell)
        assert status == "ok", (cell, out, err, error)
        if "get_device_info" in cell:
            printed = ""
        printed += out
    assert re.search(r"TRACE.*wv_zelto_sdk::modbus", printed), printed


def test_the_baudrate_table_is_the_modules():
    """The codes the README gives for `Baudrate`, and what its constructor makes of a rate in bits
    per second, as the module has them."""
    import wv_zelto_sdk
    from wv_zelto_sdk import zelto

    section = readme_section("Using it")
    rows = re.findall(r"^\| (\d) \| `Baudrate\.(\w+)` \| (\d+) \|$", section, re.M)
    assert len(rows) == 4, section
    for code, member, bps in rows:
        assert zelto.Baudrate(int(code)) == getattr(zelto.Baudrate, member)
        assert member == f"Baud{bps}"
        # A rate in bits per second is taken by its low byte: 0 for these four.
        assert zelto.Baudrate(int(bps)) == zelto.Baudrate.Baud115200
    assert "`zelto.Baudrate(57600)` is `Baud115200`" in section
    with pytest.raises(wv_zelto_sdk.FatalError, match="^Invalid value for enum Baudrate$") as raised:
        zelto.Baudrate(9600)
    assert not isinstance(raised.value, Exception)  # past `except Exception`, as the README warns
    text = " ".join(section.split())
    assert ('`zelto.Baudrate(9600)` raises "Invalid value for enum Baudrate" (any value whose low byte is 4 or '
            'more): `wv_zelto_sdk.FatalError`, which derives from `BaseException`, so `except Exception` does not '
            'catch it') in text


def test_restarting_the_kernel_stops_the_simulated_hand_quietly(tmp_path):
    """The simulated hand started from a cell as the section says, then the kernel restarted: the
    hand, in a session of its own, misses the interrupt the restart sends the kernel's process
    group, and ends with the kernel it follows (which, as it ends, also terminates its children).
    Nothing of it shows in the terminal that started Jupyter (the kernel's standard error, which
    the hand shares)."""
    pytest.importorskip("ipykernel")
    pytest.importorskip("jupyter_client")
    [start] = [c for c in examples("In a notebook") if "sim_hand.py" in c]
    stderr = open(tmp_path / "stderr", "w")  # the restarted kernel gets it too
    kernel = Kernel(tmp_path, stderr=stderr)
    try:
        status, out, err, error = kernel.run(start + "print(sim.pid, port)")
        assert (status, error) == ("ok", None), out + err
        pid, port = out.split()
        assert port.startswith("/dev/"), out
        kernel.client.stop_channels()
        kernel.manager.restart_kernel()
        kernel.connect()
        deadline = time.monotonic() + 20
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            time.sleep(0.05)
        else:
            assert not os.path.exists(f"/proc/{pid}"), "the simulated hand still runs after the restart"
    finally:
        kernel.close()
        stderr.close()
    written = (tmp_path / "stderr").read_text()
    assert "Traceback" not in written and "KeyboardInterrupt" not in written, written


def test_the_stop_button_cancels_the_running_cell_and_the_next_one_is_answered(kernel):
    """The section's cells up to the open client, then a cell polling the hand interrupted as the
    notebook's stop button does (SIGINT to the kernel's process group), again and again: each time
    that cell ends interrupted, the simulated hand still serves and the next cell is answered."""
    cells = examples("In a notebook")
    [move] = [c for c in cells if "set_finger_positions" in c]
    for cell in cells[:cells.index(move)]:
        status, out, err, error = kernel.run(cell)
        assert (status, error) == ("ok", None), f"{cell}\n{out}{err}"
    client = kernel.client
    for round_ in range(3):
        # Not stopping on the error: the kernel would abort the cells sent right after it, as it
        # does the cells "Run All" queued behind an interrupted one.
        msg_id = client.execute('print("polling", flush=True)\nwhile True:\n    await hand.get_motor_status(1)',
                                stop_on_error=False)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            msg = client.get_iopub_msg(timeout=30)
            if (msg["parent_header"].get("msg_id") == msg_id and msg["msg_type"] == "stream"
                    and "polling" in msg["content"]["text"]):
                break
        time.sleep(0.2)  # well inside the loop of calls
        kernel.manager.interrupt_kernel()
        reply = client.get_shell_msg(timeout=30)
        while reply["parent_header"].get("msg_id") != msg_id:
            reply = client.get_shell_msg(timeout=30)
        assert reply["content"]["status"] == "error", (round_, reply["content"])
        # The kernel cancels the awaited call (older kernels raise KeyboardInterrupt in the cell).
        assert reply["content"]["ename"] in ("CancelledError", "KeyboardInterrupt"), (round_, reply["content"])
        status, out, err, error = kernel.run(move)
        assert (status, error) == ("ok", None), f"round {round_}: {out}{err}{error}"
        assert re.search(r"^positions: \[\d+(, \d+){5}\]$", out, re.M), out


def test_the_stop_button_leaves_a_cell_awaiting_a_queue_until_another_cell_runs(kernel):
    """A cell awaiting a queue that gets nothing, interrupted as the stop button does: the cell
    goes on, and ends with CancelledError once another cell is run, which then runs."""
    import queue

    assert kernel.run("import asyncio\nq = asyncio.Queue()")[0] == "ok"
    client = kernel.client
    # Printed by the event loop once the cell has suspended in its wait.
    held = client.execute('asyncio.get_running_loop().call_soon(lambda: print("waiting", flush=True))\n'
                          'await q.get()', stop_on_error=False)
    while True:
        msg = client.get_iopub_msg(timeout=30)
        if msg["parent_header"].get("msg_id") == held and msg["msg_type"] == "stream":
            break
    # Interrupted once the loop sleeps (its thread waits in epoll_wait, x86-64's 232): an interrupt
    # while the loop still runs its ready callbacks is taken at once.
    pid, until = kernel.manager.provisioner.process.pid, time.monotonic() + 10
    while time.monotonic() < until:
        with open(f"/proc/{pid}/syscall") as f:
            if f.read().split()[0] == "232":
                break
        time.sleep(0.01)
    kernel.manager.interrupt_kernel()
    with pytest.raises(queue.Empty):
        client.get_shell_msg(timeout=1.0)
    following = client.execute("print(q.qsize())", stop_on_error=False)
    replies = {}
    while len(replies) < 2:
        reply = client.get_shell_msg(timeout=30)
        replies[reply["parent_header"].get("msg_id")] = reply["content"]
    assert (replies[held]["status"], replies[held].get("ename")) == ("error", "CancelledError"), replies[held]
    assert replies[following]["status"] == "ok", replies[following]
    section = " ".join(notebook_section().split())
    assert "the cell ends with `CancelledError` only when that wait ends or when you run another cell" in section


@pytest.mark.parametrize("first, later, delivered", [
    ("WARNING", "INFO", False),  # lowered later: no more gets through
    ("INFO", "WARNING", False),  # raised later: filtered as Python does
    ("INFO", "INFO", True),
])
def test_a_loggers_level_changed_after_its_first_record(run_isolated, first, later, delivered):
    """What the README says of a logger's level changed after the module's first record for it."""
    text = " ".join(readme_section("Using it").split())
    assert ("lowering the level later lets no more through, raising it later filters as Python's "
            "`logging` always does") in text
    run_isolated(logger_levels.info_line_after_level_change, first, later, delivered)
