"""The README's examples are whole programs: each runs against simulated hands on the ports it
names (fingers travelling as the simulated hand run on its own moves them) and prints what the
README says it prints."""
import os
import re
import subprocess
import sys

import pytest
from sim.sim_action_touch import ActionTouchBank, touch_block
from sim.sim_hand import SimHand
from sim.sim_motion import DEFAULT_SPEED, MovingBank

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def examples(heading):
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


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
    with open(os.path.join(ROOT, "README.md")) as f:
        section = f.read().split("\n## Trying it without a hand\n", 1)[1].split("\n## ", 1)[0]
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
