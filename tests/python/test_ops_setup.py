"""Setup (unit id, baud rate), restarts, finger limits and resets against the simulated hand, per firmware
and per link. The reset confirmation value is a build setting: the tests only require that both
resets write the same value, never which one."""
import sys

import pytest

import ops_harness
from ops_harness import FIRMWARES, LINKS, Row


def rows(fw, link):
    import wv_zelto_sdk as wv
    from sim.sim_hand import Fault

    z = wv.zelto
    F = z.FingerId
    v2 = fw == "V2Basic"
    V2GATE = "assertion failed: Self::is_modbus_v2()"
    out = [
        # Settings the hand applies at restart: the write, then the reboot, both to the current id.
        Row("set_slave_id 5", lambda c: c.set_slave_id(1, 5), [(6, 1000, 5), (6, 1009, 1)], result=()),
        Row("set_slave_id 247", lambda c: c.set_slave_id(1, 247), [(6, 1000, 247), (6, 1009, 1)], result=()),
        Row("set_serialport_baudrate", lambda c: c.set_serialport_baudrate(1, z.Baudrate.Baud460800),
            [(6, 1001, 3), (6, 1009, 1)], result=()),
        Row("reboot", lambda c: c.reboot(1), [(6, 1009, 1)], result=()),
        Row("nothing between a setting and its reboot", _reboot_under_one_lock, [], result=True),
    ]
    for bad in (0, 248, 255):
        out.append(Row(f"set_slave_id {bad}", lambda c, b=bad: c.set_slave_id(1, b), [],
                       error=f"Error setting serialport device id: invalid slave id: {bad}"))
    out.append(Row("set_serialport_baudrate without answer",
                   lambda c: c.set_serialport_baudrate(1, z.Baudrate.Baud19200), [(6, 1001, 2)], serial_only=True,
                   faults=lambda h: h.faults.rule(lambda r: True, Fault("silence")),
                   error="Error setting serialport baudrate: slave[1] write_single_register(address: 1001, value: 2) "
                         "failed after 3 attempts"))

    v2_rows = [
        Row("set_finger_unit_mode", lambda c: c.set_finger_unit_mode(1, z.FingerUnitMode.Physical),
            [(6, 937, 1)], result=()),
        Row("get_finger_unit_mode 257", lambda c: c.get_finger_unit_mode(1), [(3, 937, 1)],
            result=z.FingerUnitMode.Physical, setup=lambda b: b.set_holding(1, 937, [257])),
        Row("get_finger_unit_mode 256", lambda c: c.get_finger_unit_mode(1), [(3, 937, 1)],
            result=z.FingerUnitMode.Normalized, setup=lambda b: b.set_holding(1, 937, [256])),
        Row("get_finger_unit_mode 2", lambda c: c.get_finger_unit_mode(1), [(3, 937, 1)],
            fatal="Invalid value for enum FingerUnitMode", setup=lambda b: b.set_holding(1, 937, [2])),
        Row("set_thumb_aux_lock_current", lambda c: c.set_thumb_aux_lock_current(1, 65535), [(6, 936, 65535)],
            result=()),
        Row("get_thumb_aux_lock_current", lambda c: c.get_thumb_aux_lock_current(1), [(3, 936, 1)], result=321,
            setup=lambda b: b.set_holding(1, 936, [321])),
        Row("set_finger_protect_current", lambda c: c.set_finger_protect_current(1, F.Pinky, 9), [(6, 935, 9)],
            result=()),
        Row("get_finger_protect_current", lambda c: c.get_finger_protect_current(1, F.ThumbAux), [(3, 931, 1)],
            result=44, setup=lambda b: b.set_holding(1, 931, [44])),
        Row("get_finger_min_position", lambda c: c.get_finger_min_position(1, F.Pinky), [(3, 951, 1)], result=0),
        Row("get_finger_max_position", lambda c: c.get_finger_max_position(1, F.Thumb), [(3, 952, 1)], result=0),
        Row("get_finger_max_speed", lambda c: c.get_finger_max_speed(1, F.Thumb), [(3, 958, 1)], result=0),
        Row("get_finger_max_current", lambda c: c.get_finger_max_current(1, F.Pinky), [(3, 969, 1)],
            result=65535, setup=lambda b: b.set_holding(1, 969, [65535])),
        Row("set_finger_min_position", lambda c: c.set_finger_min_position(1, F.Thumb, 11), [(16, 938, [0, 11])],
            result=()),
        Row("set_finger_max_position", lambda c: c.set_finger_max_position(1, F.Middle, 12),
            [(16, 940, [3, 12])], result=()),
        Row("set_finger_max_speed", lambda c: c.set_finger_max_speed(1, F.Index, 500), [(16, 942, [2, 500])],
            result=()),
        Row("set_finger_max_current", lambda c: c.set_finger_max_current(1, F.Ring, 13), [(16, 944, [4, 13])],
            result=()),
    ]
    if v2:
        out += v2_rows
        out += [
            Row("resets write one confirmation value", _both_resets, [], result=True),
        ]
    else:
        for r in v2_rows:
            out.append(Row(r.name, r.call, [], fatal=V2GATE))
        out += [
            Row("reset_default_gesture", lambda c: c.reset_default_gesture(1), [], fatal=V2GATE),
            Row("reset_default_settings", lambda c: c.reset_default_settings(1), [], fatal=V2GATE),
        ]
    return out


async def _reboot_under_one_lock(client):
    """Calls issued together with set_slave_id never reach the hand between its write and the
    restart that applies it."""
    import asyncio

    import ops_harness as h

    calls = [client.get_sku_type(1) for _ in range(3)]
    calls.insert(1, client.set_slave_id(1, 9))
    calls.insert(3, client.set_serialport_baudrate(1, h.wv().zelto.Baudrate.Baud57600))
    await asyncio.gather(*calls)
    sent = [s[:2] for s in h.CURRENT_LINK.traffic()]
    for i, s in enumerate(sent):
        if s in ((6, 1000), (6, 1001)):
            assert sent[i + 1] == (6, 1009), sent
    assert sent.count((6, 1009)) == 2 and (3, 901) in sent, sent
    h.CURRENT_LINK.clear()
    return True


async def _both_resets(client):
    """Both resets write the same 16-bit value, each to its own register, and read nothing."""
    import ops_harness as h

    link = h.CURRENT_LINK
    assert await client.reset_default_gesture(1) == ()
    assert await client.reset_default_settings(1) == ()
    sent = link.traffic()
    assert [s[:2] for s in sent] == [(6, 902), (6, 903)], sent
    assert sent[0][2] == sent[1][2], sent
    link.clear()
    return True


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("fw", FIRMWARES)
def test_setup_rows(fw, link):
    pytest.importorskip("wv_zelto_sdk")
    ops_harness.spawn(__file__, fw, link)


def test_argument_errors_at_the_call():
    wv = pytest.importorskip("wv_zelto_sdk")
    z = wv.zelto
    c = z.PyModbusClient("", 5000, 1, True)
    cases = [
        (lambda: c.set_finger_max_current(1, z.FingerId.Thumb, -1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: c.set_slave_id(1, 256), OverflowError, "out of range integral type conversion attempted"),
        (lambda: c.set_serialport_baudrate(1, 460800), TypeError,
         "argument 'baudrate': 'int' object cannot be converted to 'Baudrate'"),
        (lambda: c.set_finger_max_speed(1), TypeError,
         "PyModbusClient.set_finger_max_speed() missing 2 required positional arguments: 'finger_id' and 'speed'"),
        (lambda: c.reboot(1, speed=3), TypeError, "PyModbusClient.reboot() got an unexpected keyword argument 'speed'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == text
    assert z.PyModbusClient.set_finger_max_speed.__text_signature__ == "($self, slave_id, finger_id, speed)"


if __name__ == "__main__":
    sys.path.insert(0, ops_harness.TESTS)
    ops_harness.main(rows)
