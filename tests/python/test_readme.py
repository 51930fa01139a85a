"""The README's recipes are whole programs: each runs against simulated hands on the ports it
names."""
import os
import re
import subprocess
import sys

import pytest
from sim.sim_action_touch import ActionTouchBank, touch_block
from sim.sim_hand import SimHand
from sim.sim_motion import MovingBank

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def recipes():
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    section = text.split("\n## Recipes\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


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


@pytest.mark.parametrize("index", range(len(EXPECTED)))
def test_recipe(index, tmp_path):
    code = recipes()[index]
    firmware = re.search(r"ZeltoFirmwareType\.(\w+)", code).group(1)
    hands = []
    try:
        for name in ("/dev/ttyUSB0", "/dev/ttyUSB1"):
            if firmware == "V1Touch":
                bank = ActionTouchBank(firmware)
                bank.set_touch_source(1, lambda n: touch_block([10] * 13))
            else:
                bank = MovingBank(firmware)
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
    present, absent = EXPECTED[index]
    assert present in out, out
    assert absent not in out, out
