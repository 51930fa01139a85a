"""Bodies for test_action_sequence.py: transfer, read back and run action sequences, per firmware."""
import asyncio
import logging

import wv_zelto_sdk
from sim import banked_hand
from sim.banked_hand import open_client, start, traffic
from wv_zelto_sdk import zelto



def v1_transfer_read_back_and_run():
    hand, bank = start("V1Touch")
    rows = [
        [1, 500, 10, 20, 30, 40, 50, 60, 65535, 2, 3, 4, 5, 6, 100, 200, 300, 400, 500, 32768],
        [258, 900, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7, 7, 7],
    ]
    async def main():
        c = await open_client()
        slot = zelto.ActionSequenceId.CustomGesture22
        assert await c.transfer_action_sequence(1, slot, rows) == ()
        assert bank.stored(1, 7) == rows
        assert traffic() == [(6, 1098, 263), (6, 1099, 2), (16, 1100, rows[0]), (16, 1100, rows[1]),
                             (6, 1098, 519)], traffic()
        hand.clear_requests()
        seq = await c.get_action_sequence(1, slot)
        assert traffic() == [(6, 1098, 775), (3, 1099, 1), (3, 1100, 20), (3, 1100, 20), (6, 1098, 1031)]
        assert seq.action_id == slot
        data = seq.data
        assert len(data) == 2
        a, b = data
        assert (a.index, a.duration, a.mode) == (1, 500, 0)
        assert a.positions == [10, 20, 30, 40, 50, 60]
        assert a.durations == [0] * 6
        assert a.speeds == [-1, 2, 3, 4, 5, 6]
        assert a.currents == [100, 200, 300, 400, 500, -32768]
        assert b.index == 2  # low byte of 258
        hand.clear_requests()
        assert await c.run_action_sequence(1, zelto.ActionSequenceId.CustomGesture1) == ()
        assert traffic() == [(6, 1098, 1546)]
        assert bank.runs == [(1, 10)]
        assert bank.protocol_errors == []
    asyncio.run(main())
    msgs = [m for n, l, m in banked_hand.records if n == "wv_zelto_sdk.zelto.api"]
    assert "transfer_action_sequence: CustomGesture22" in msgs, msgs
    assert "transfer_action_sequence len: 2, CustomGesture22" in msgs, msgs
    assert "Slave[1], set_action_cmd: ReadStart, CustomGesture22" in msgs, msgs
    assert "run_action_sequence: CustomGesture1" in msgs, msgs
    hand.stop()


def v2_rows_of_27_read_back_equal():
    hand, bank = start("V2Basic")
    row = [3, 1500, 2, 10, 20, 30, 40, 50, 60, 100, 100, 100, 100, 100, 100, 65535, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 5]
    rows = [row, [4, 1, 0] + list(range(24))]
    async def main():
        c = await open_client()
        slot = zelto.ActionSequenceId.DefaultGestureFist
        assert await c.transfer_action_sequence(1, slot, rows) == ()
        assert bank.stored(1, 2) == rows
        seq = await c.get_action_sequence(1, slot)
        a = seq.data[0]
        assert (a.index, a.duration, a.mode) == (3, 1500, 2)
        assert a.positions == [10, 20, 30, 40, 50, 60]
        assert a.durations == [100] * 6
        assert a.speeds == [-1, 0, 0, 0, 0, 0]
        assert a.currents == [5] * 6
        b = seq.data[1]
        # Re-encoding each read-back row gives the transferred words.
        enc = [b.index, b.duration, b.mode] + b.positions + b.durations + \
              [s & 0xFFFF for s in b.speeds] + [x & 0xFFFF for x in b.currents]
        assert enc == rows[1]
        assert traffic()[-4:-1] == [(3, 1099, 1), (3, 1100, 27), (3, 1100, 27)]
        # A 20-value row is refused on V2Basic before any traffic.
        hand.clear_requests()
        try:
            await c.transfer_action_sequence(1, slot, [[0] * 20])
            raise AssertionError("no error")
        except RuntimeError as e:
            assert str(e) == "Error transferring action sequence: Each sequence must have exactly 27 elements"
        assert hand.recorded() == []
        assert bank.protocol_errors == []
    asyncio.run(main())
    errors = [m for n, l, m in banked_hand.records if l == logging.ERROR]
    assert "Each sequence must have exactly 27 elements" in errors, errors
    info = [(n, m) for n, l, m in banked_hand.records if l == logging.INFO]
    assert ("wv_zelto_sdk.python.zelto.modbus_client",
            "Error transferring action sequence: Each sequence must have exactly 27 elements") in info
    hand.stop()


def row_count_limits_and_argument_errors():
    hand, bank = start("V1Touch")
    async def main():
        c = await open_client()
        slot = zelto.ActionSequenceId.CustomGesture1
        # More than 255 rows could never be read back whole: refused before any traffic.
        try:
            await c.transfer_action_sequence(1, slot, [[0] * 20] * 256)
            raise AssertionError("no error")
        except RuntimeError as e:
            assert str(e) == ("Error transferring action sequence: "
                              "An action sequence holds at most 255 rows, got 256"), str(e)
        assert hand.recorded() == []
        # 255 rows go out and come back.
        rows = [[i] + [0] * 19 for i in range(255)]
        assert await c.transfer_action_sequence(1, slot, rows) == ()
        seq = await c.get_action_sequence(1, slot)
        assert [r.index for r in seq.data] == list(range(255))
        # A hand reporting 300 rows is read as 44 (its low byte).
        bank.count_override[(1, 10)] = 300
        seq = await c.get_action_sequence(1, slot)
        assert len(seq.data) == 44
        # An empty transfer: start, count 0, finish.
        hand.clear_requests()
        assert await c.transfer_action_sequence(1, slot, []) == ()
        assert traffic() == [(6, 1098, 266), (6, 1099, 0), (6, 1098, 522)]
        hand.clear_requests()
        for bad, exc, text in [
            ("abc", TypeError, "argument 'sequences': Can't extract `str` to `Vec`"),
            (["abc"], TypeError, "argument 'sequences': Can't extract `str` to `Vec`"),
            (5, TypeError, "argument 'sequences': 'int' object cannot be converted to 'Sequence'"),
            ([[65536] * 20], OverflowError, None),
            ([[-1] * 20], OverflowError, None),
        ]:
            try:
                c.transfer_action_sequence(1, slot, bad)
                raise AssertionError(repr(bad))
            except exc as e:
                assert text is None or str(e) == text, str(e)
        try:
            c.get_action_sequence(1, 10)
            raise AssertionError("int accepted")
        except TypeError as e:
            assert str(e) == "argument 'action_id': 'int' object cannot be converted to 'ActionSequenceId'", str(e)
        assert hand.recorded() == []
        assert bank.protocol_errors == []
    asyncio.run(main())
    hand.stop()


def failed_row_write_sends_no_finish():
    hand, bank = start("V1Touch")
    from sim.sim_hand import Fault
    async def main():
        c = await open_client()
        hand.faults.push(None, None, None, Fault("exception", code=4))  # the second row
        try:
            await c.transfer_action_sequence(1, zelto.ActionSequenceId.CustomGesture2, [[1] * 20] * 3)
            raise AssertionError("no error")
        except RuntimeError as e:
            assert str(e).startswith("Error transferring action sequence: "), str(e)
        t = traffic()
        assert [x[:2] for x in t] == [(6, 1098), (6, 1099), (16, 1100), (16, 1100)], t
    asyncio.run(main())
    hand.stop()


def gate_on_rs485_protobuf():
    hand, bank = start("V1Touch", config="RS485Protobuf")
    async def main():
        c = await open_client()
        for call in (c.get_action_sequence, c.run_action_sequence):
            try:
                await call(1, zelto.ActionSequenceId.DefaultGestureOpen)
                raise AssertionError("no error")
            except wv_zelto_sdk.TaskFailedError as e:
                assert "assertion failed: Self::is_modbus()" in str(e), str(e)
        assert hand.recorded() == []
        # No gate on transfer: 20-word rows go out.
        assert await c.transfer_action_sequence(1, zelto.ActionSequenceId.DefaultGestureOpen, [[0] * 20]) == ()
        assert len(hand.recorded()) == 4
    asyncio.run(main())
    hand.stop()
