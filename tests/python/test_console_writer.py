"""The console writer of init_config prints the Modbus client's own diagnostic events."""
import re

import pytest

BODY = """
import asyncio
from sim.sim_hand import SimHand
import wv_zelto_sdk as wv
z = wv.zelto
z.init_config(z.ZeltoFirmwareType.V1Touch, level={level})
hand = SimHand("V1Touch").start()

async def main():
    c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
    await c.get_sku_type(1)

asyncio.run(main())
"""

LINE = re.compile(r"^\S*\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\S* \S*TRACE\S* \S*wv_zelto_sdk::modbus::rtu:\S* "
                  r"\S+:\d+: send 8 bytes to slave 1, function 0x03$", re.M)


@pytest.mark.parametrize(
    "level, no_color, shown, coloured",
    [
        ("wv.LogLevel.Trace", "1", True, False),
        ("wv.LogLevel.Trace", "", True, True),
        ("wv.LogLevel.Info", "1", False, False),
        ("None", "1", False, False),
    ],
)
def test_level_and_no_color(run_isolated, level, no_color, shown, coloured):
    r = run_isolated(BODY.format(level=level), env={"NO_COLOR": no_color})
    plain = re.sub(r"\x1b\[[0-9;]*m", "", r.stdout)
    assert bool(LINE.search(plain)) == shown, r.stdout
    assert ("\x1b[" in r.stdout) == coloured
