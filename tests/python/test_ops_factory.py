"""Factory operations against the simulated hand, per firmware and per link: text registers of
the key and serial number (always ten), the force-level tables, their length limits, and the
factory key kept out of every log line and error text."""
import sys

import pytest

import ops_harness
from isolated import factory
from ops_harness import FIRMWARES, LINKS, Row

KEY = "Zk9-Q7!secret"


def text_regs(b: bytes):
    b = b.ljust(20, b"\0")
    return [(b[i] << 8) | b[i + 1] for i in range(0, 20, 2)]


def rows(fw, link):
    import wv_zelto_sdk as wv

    z = wv.zelto
    L = z.ForceLevel
    v1 = fw != "V2Basic"
    V1GATE = "assertion failed: Self::is_modbus_v1()"
    out = [
        Row("factory_set_device_sn AB", lambda c: c.factory_set_device_sn(1, "AB"),
            [(16, 920, [0x4142] + [0] * 9)], result=()),
        Row("factory_set_device_sn ABC", lambda c: c.factory_set_device_sn(1, "ABC"),
            [(16, 920, [0x4142, 0x4300] + [0] * 8)], result=()),
        Row("factory_set_device_sn utf-8", lambda c: c.factory_set_device_sn(1, "é" * 10),
            [(16, 920, text_regs("é".encode() * 10))], result=()),
        Row("factory_set_key empty", lambda c: c.factory_set_key(1, ""), [(16, 910, [0] * 10)], result=()),
        Row("factory_set_key 20 bytes", lambda c: c.factory_set_key(1, "K" * 20), [(16, 910, [0x4B4B] * 10)],
            result=()),
        # Longer texts would run into the next register area (the key into the serial number).
        Row("factory_set_key 21 bytes", lambda c: c.factory_set_key(1, "K" * 21), [], fatal="invalid key length"),
        Row("factory_set_device_sn 24", lambda c: c.factory_set_device_sn(1, "S" * 24), [],
            fatal="invalid sn length"),
        Row("factory_set_device_sn 11 two-byte", lambda c: c.factory_set_device_sn(1, "é" * 11), [],
            fatal="invalid sn length"),
        Row("factory_set_sku_type", lambda c: c.factory_set_sku_type(1, z.SkuType.SmallLeft), [(6, 901, 4)],
            result=()),
        Row("factory_set_key redacted", lambda c: c.factory_set_key(1, KEY), [(16, 910, text_regs(KEY.encode()))],
            result=()),
    ]
    table = [
        Row("factory_set_stall_durations", lambda c: c.factory_set_stall_durations(1, [9, 8, 7, 6]),
            [(16, 936, [9, 8, 7, 6])], result=()),
        Row("factory_get_stall_durations", lambda c: c.factory_get_stall_durations(1), [(3, 936, 6)],
            result=[1, 2, 3, 4, 5, 65535], setup=lambda b: b.set_holding(1, 936, [1, 2, 3, 4, 5, 65535])),
        Row("factory_set_stall_durations x7", lambda c: c.factory_set_stall_durations(1, [1] * 7), [],
            fatal="invalid durations length"),
        Row("factory_set_stall_currents empty", lambda c: c.factory_set_stall_currents(1, L.Small, []), [],
            fatal="invalid currents length"),
        Row("factory_set_finger_pwms x7", lambda c: c.factory_set_finger_pwms(1, L.Full, [1] * 7), [],
            fatal="invalid pwms length"),
    ]
    for level, cur, pwm in ((L.Small, 960, 942), (L.Normal, 966, 948), (L.Full, 972, 954)):
        table += [
            Row(f"factory_set_stall_currents {level}", lambda c, lv=level: c.factory_set_stall_currents(1, lv, [7, 7]),
                [(16, cur, [7, 7])], result=()),
            Row(f"factory_get_stall_currents {level}", lambda c, lv=level: c.factory_get_stall_currents(1, lv),
                [(3, cur, 6)], result=[7, 7, 0, 0, 0, 0]),  # what the row before wrote
            Row(f"factory_set_finger_pwms {level}",
                lambda c, lv=level: c.factory_set_finger_pwms(1, lv, [1, 2, 3, 4, 5, 6]),
                [(16, pwm, [1, 2, 3, 4, 5, 6])], result=()),
            Row(f"factory_get_finger_pwms {level}", lambda c, lv=level: c.factory_get_finger_pwms(1, lv),
                [(3, pwm, 6)], result=[1, 2, 3, 4, 5, 6]),
        ]
    if v1:
        out += table
        out.append(Row("factory_set_stall_currents without answer",
                       lambda c: c.factory_set_stall_currents(1, L.Normal, [1]), [(16, 966, [1])], serial_only=True,
                       faults=lambda h: h.faults.rule(lambda r: True, _fault("silence")),
                       error="Error setting stall currents: slave[1] write_multiple_registers(address: 966, "
                             "data: [1]) failed after 3 attempts"))
    else:
        out += [Row(r.name, r.call, [], fatal=V1GATE) for r in table]
    out.append(Row("factory_set_key never in texts", _key_stays_secret, [], result=True, serial_only=True,
                   faults=lambda h: h.faults.rule(lambda r: True, _fault("silence"))))
    return out


def _fault(kind):
    from sim.sim_hand import Fault

    return Fault(kind)


async def _key_stays_secret(client):
    """A key write that fails: neither the key nor its register values appear in the error text
    or in any log line (Trace lines are never emitted, the other levels are all captured here)."""
    import ops_harness as h

    try:
        await client.factory_set_key(1, KEY)
        raise AssertionError("no failure")
    except RuntimeError as e:
        text = str(e)
    assert text.startswith("Error setting key: slave[1] write_multiple_registers(address: 910, data: "), text
    secrets = [KEY] + [str(v) for v in text_regs(KEY.encode())[:6]]
    for s in secrets:
        assert s not in text, (s, text)
        for name, _, msg in h.records:
            assert s not in msg, (s, name, msg)
    h.CURRENT_LINK.clear()
    return True


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("fw", FIRMWARES)
def test_factory_rows(fw, link):
    pytest.importorskip("wv_zelto_sdk")
    ops_harness.spawn(__file__, fw, link)


def test_canfd_key_frames_are_not_logged(run_isolated):
    """Over CAN FD the frame data of a key write is in no log line either."""
    pytest.importorskip("wv_zelto_sdk")
    run_isolated(factory.canfd_key_frames_are_not_logged, KEY)


def test_argument_errors_at_the_call():
    wv = pytest.importorskip("wv_zelto_sdk")
    z = wv.zelto
    c = z.PyModbusClient("", 5000, 1, True)
    cases = [
        (lambda: c.factory_set_key(1, b"k"), TypeError, "argument 'key': 'bytes' object cannot be converted to "
                                                         "'PyString'"),
        (lambda: c.factory_set_stall_durations(1, [65536]), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: c.factory_set_stall_currents(1, 2, [1]), TypeError,
         "argument 'level': 'int' object cannot be converted to 'ForceLevel'"),
        (lambda: c.factory_get_finger_pwms(1), TypeError,
         "PyModbusClient.factory_get_finger_pwms() missing 1 required positional argument: 'level'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == text
    assert z.PyModbusClient.factory_set_key.__text_signature__ == "($self, slave_id, key)"
    assert z.PyModbusClient.factory_set_key.__doc__ == "Factory Functions"


if __name__ == "__main__":
    sys.path.insert(0, ops_harness.TESTS)
    ops_harness.main(rows)
