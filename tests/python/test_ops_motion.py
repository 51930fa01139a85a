"""Motion commands and motor status against the simulated hand, per firmware and per link:
register numbers, signed values as two's complement, packed and interleaved positions, list
lengths that would leave their register block, and the decoding of the motor status."""
import sys

import pytest

import ops_harness
from ops_harness import FIRMWARES, LINKS, Row


def rows(fw, link):
    import wv_zelto_sdk as wv

    z = wv.zelto
    F = z.FingerId
    v2 = fw == "V2Basic"
    V2GATE = "assertion failed: Self::is_modbus_v2()"
    six = [10, 20, 30, 40, 50, 60]
    out = [
        Row("set_finger_position Thumb", lambda c: c.set_finger_position(1, F.Thumb, 500),
            [(16, 1052, [0, 500, 1000])] if v2 else [(6, 1010, 500)], result=()),
        Row("set_finger_position Pinky", lambda c: c.set_finger_position(1, F.Pinky, 500),
            [(16, 1052, [5, 500, 1000])] if v2 else [(6, 1015, 500)], result=()),
        Row("set_finger_positions", lambda c: c.set_finger_positions(1, six),
            [(16, 1070, [5130, 10270, 15410])] if v2 else [(16, 1010, six)], result=()),
        Row("set_finger_speed", lambda c: c.set_finger_speed(1, F.Index, -100),
            [(16, 1058, [2, 65436])] if v2 else [(6, 1018, 65436)], result=()),
        Row("set_finger_speeds", lambda c: c.set_finger_speeds(1, [-1, 2, -32768]),
            [(16, 1034 if v2 else 1016, [65535, 2, 32768])], result=()),
        Row("set_finger_current", lambda c: c.set_finger_current(1, F.Thumb, -1),
            [(16, 1060, [0, 65535])] if v2 else [(6, 1023, 65535)], result=()),
        Row("set_finger_currents", lambda c: c.set_finger_currents(1, [300, -300, 0, 0, 0, 32767]),
            [(16, 1040 if v2 else 1023, [300, 65236, 0, 0, 0, 32767])], result=()),
        Row("get_finger_positions", lambda c: c.get_finger_positions(1), [(4, 2000, 6)],
            result=[65535, 1, 2, 3, 4, 5], setup=lambda b: b.set_input(1, 2000, [65535, 1, 2, 3, 4, 5])),
        Row("get_finger_speeds", lambda c: c.get_finger_speeds(1), [(4, 2006, 6)],
            result=[-1, 1, -32768, 0, 0, 0], setup=lambda b: b.set_input(1, 2006, [65535, 1, 32768, 0, 0, 0])),
        Row("get_finger_currents", lambda c: c.get_finger_currents(1), [(4, 2012, 6)],
            result=[-2, 0, 0, 0, 0, 7], setup=lambda b: b.set_input(1, 2012, [65534, 0, 0, 0, 0, 7])),
        Row("get_motor_state", lambda c: c.get_motor_state(1), [(4, 2018, 6)], result=[7, 0, 0, 0, 0, 0],
            setup=lambda b: b.set_input(1, 2018, [7, 0, 0, 0, 0, 0])),
        Row("get_motor_status state 4", lambda c: c.get_motor_status(1), [(4, 2000, 24)],
            fatal="Invalid value for enum MotorState", setup=lambda b: b.set_input(1, 2018, [4, 0, 0, 0, 0, 0])),
        Row("get_motor_status", lambda c: c.get_motor_status(1), [(4, 2000, 24)],
            check=lambda v: (v.positions[0], v.speeds[0], v.currents[0], v.states[0], v.states[1])
            == (255, -1, -128, z.MotorState.Stall, z.MotorState.Turbo),
            setup=lambda b: b.set_input(1, 2000, [0x01FF] + [0] * 5 + [511] + [0] * 5 + [0x80] + [0] * 5
                                        + [258, 3, 0, 0, 0, 0])),
        # Lists that would write past their six-register block, or no register at all.
        Row("set_finger_positions x7", lambda c: c.set_finger_positions(1, [1] * 7), [],
            fatal="invalid positions length"),
        Row("set_finger_positions empty", lambda c: c.set_finger_positions(1, []), [],
            fatal="invalid positions length"),
        Row("set_finger_speeds x7", lambda c: c.set_finger_speeds(1, [1] * 7), [], fatal="invalid speeds length"),
        Row("set_finger_speeds empty", lambda c: c.set_finger_speeds(1, []), [], fatal="invalid speeds length"),
        Row("set_finger_currents x12", lambda c: c.set_finger_currents(1, [1] * 12), [],
            fatal="invalid currents length"),
        Row("set_finger_currents empty", lambda c: c.set_finger_currents(1, []), [],
            fatal="invalid currents length"),
    ]
    if v2:
        out += [
            Row("set_finger_position_with_millis", lambda c: c.set_finger_position_with_millis(1, F.Index, 7, 250),
                [(16, 1052, [2, 7, 250])], result=()),
            Row("set_finger_position_with_speed", lambda c: c.set_finger_position_with_speed(1, F.Thumb, 100, 200),
                [(16, 1055, [0, 100, 200])], result=()),
            Row("set_finger_positions_and_durations",
                lambda c: c.set_finger_positions_and_durations(1, six, [100, 200, 300, 400, 500, 600]),
                [(16, 1010, [10, 100, 20, 200, 30, 300, 40, 400, 50, 500, 60, 600])], result=()),
            Row("set_finger_positions_and_speeds", lambda c: c.set_finger_positions_and_speeds(1, six, six),
                [(16, 1022, [10, 10, 20, 20, 30, 30, 40, 40, 50, 50, 60, 60])], result=()),
            Row("set_finger_positions_and_speeds x3", lambda c: c.set_finger_positions_and_speeds(1, [1] * 3, [1] * 3),
                [], fatal="invalid positions length"),
            Row("set_finger_pwm", lambda c: c.set_finger_pwm(1, F.Middle, -5), [(16, 1062, [3, 65531])], result=()),
            Row("set_finger_pwms", lambda c: c.set_finger_pwms(1, [1, -1]), [(16, 1046, [1, 65535])], result=()),
            Row("set_finger_pwms x7", lambda c: c.set_finger_pwms(1, [0] * 7), [], fatal="invalid pwms length"),
            Row("set_finger_positions x5", lambda c: c.set_finger_positions(1, [1] * 5), [],
                fatal="invalid positions length"),
            # One byte per finger: a wider value would spill into the neighbour's byte.
            Row("set_finger_positions 256", lambda c: c.set_finger_positions(1, [0, 256, 0, 0, 0, 0]), [],
                fatal="invalid positions value: 256 (at most 255)"),
            Row("set_finger_positions 255", lambda c: c.set_finger_positions(1, [255, 255, 0, 0, 0, 255]),
                [(16, 1070, [65535, 0, 65280])], result=()),
        ]
    else:
        out += [
            Row("set_finger_positions x5", lambda c: c.set_finger_positions(1, [1, 2, 3, 4, 5]),
                [(16, 1010, [1, 2, 3, 4, 5])], result=()),
            Row("set_finger_position_with_millis", lambda c: c.set_finger_position_with_millis(1, F.Index, 7, 250),
                [], fatal=V2GATE),
            Row("set_finger_position_with_speed", lambda c: c.set_finger_position_with_speed(1, F.Index, 7, 250),
                [], fatal=V2GATE),
            Row("set_finger_positions_and_durations", lambda c: c.set_finger_positions_and_durations(1, six, six),
                [], fatal=V2GATE),
            Row("set_finger_positions_and_speeds", lambda c: c.set_finger_positions_and_speeds(1, six, six),
                [], fatal=V2GATE),
            Row("set_finger_pwm", lambda c: c.set_finger_pwm(1, F.Middle, -5), [], fatal=V2GATE),
            Row("set_finger_pwms", lambda c: c.set_finger_pwms(1, [1]), [], fatal=V2GATE),
        ]
    out.append(Row("get_motor_status short reply", lambda c: c.get_motor_status(1), [(4, 2000, 24)],
                   serial_only=True, faults=_short_status,
                   error="Error getting finger status: slave[1] read_input_registers(address: 2000, count: 24) "
                         "failed after 3 attempts"))
    return out


def _short_status(hand):
    from sim.sim_hand import Fault

    hand.faults.rule(lambda r: r.address == 2000, Fault("short"))


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("fw", FIRMWARES)
def test_motion_rows(fw, link):
    pytest.importorskip("wv_zelto_sdk")
    ops_harness.spawn(__file__, fw, link)


def test_pair_lengths_and_argument_errors_at_the_call(caplog):
    wv = pytest.importorskip("wv_zelto_sdk")
    z = wv.zelto
    c = z.PyModbusClient("", 5000, 1, True)
    # Unequal pair lists: refused by the call itself, no running loop needed, logged at Error.
    for method, text in (
        (c.set_finger_positions_and_speeds, "Positions and speeds must have the same length"),
        (c.set_finger_positions_and_durations, "Positions and durations must have the same length"),
    ):
        with caplog.at_level("DEBUG", logger="wv_zelto_sdk"):
            with pytest.raises(RuntimeError) as e:
                method(1, [1] * 6, [1] * 5)
        assert str(e.value) == text
        assert ("wv_zelto_sdk.python.zelto.modbus_client", 40, text) in caplog.record_tuples
    cases = [
        (lambda: c.set_finger_speed(1, z.FingerId.Index, 32768), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: c.set_finger_current(1, z.FingerId.Index, -32769), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: c.set_finger_position(1, z.FingerId.Index, -1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: c.set_finger_positions(1, "abc"), TypeError, "argument 'positions': Can't extract `str` to `Vec`"),
        (lambda: c.set_finger_speeds(1, 5), TypeError,
         "argument 'speeds': 'int' object cannot be converted to 'Sequence'"),
        (lambda: c.set_finger_speed(1, 3, 1), TypeError,
         "argument 'finger_id': 'int' object cannot be converted to 'FingerId'"),
        (lambda: c.set_finger_position_with_millis(1, z.FingerId.Index), TypeError,
         "PyModbusClient.set_finger_position_with_millis() missing 2 required positional arguments: 'position' and "
         "'milliseconds'"),
        (lambda: c.get_motor_status(1, 2), TypeError,
         "PyModbusClient.get_motor_status() takes 1 positional arguments but 2 were given"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == text
    assert z.PyModbusClient.set_finger_position_with_speed.__text_signature__ == (
        "($self, slave_id, finger_id, position, speed)")


if __name__ == "__main__":
    sys.path.insert(0, ops_harness.TESTS)
    ops_harness.main(rows)
