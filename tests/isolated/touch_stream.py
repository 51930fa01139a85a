"""Bodies for test_touch_stream.py: the touch-sensor stream against the simulated hand."""
import asyncio
import logging
import struct
import threading
import time

import wv_zelto_sdk
from isolated.common import Records, wait_for
from sim.sim_action_touch import ActionTouchBank, touch_block
from sim.sim_hand import CanFdHand, SimHand
from wv_zelto_sdk import zelto

records = None  # a Records, made by start()
calls = []  # (slave, polls seen by that hand when the callback ran, results)
calls_lock = threading.Lock()


def start(config="V1Touch", protocol="Modbus"):
    global records
    records = Records()
    zelto.init_config(getattr(zelto.ZeltoFirmwareType, config), getattr(zelto.ZeltoProtocolType, protocol))


def new_hand(source=None):
    bank = ActionTouchBank("V1Touch")
    bank.set_touch_source(1, source or (lambda n: touch_block([10] * 13)))
    return SimHand("V1Touch", bank=bank).start(), bank


def recorder(bank_of):
    def cb(slave, results):
        with calls_lock:
            calls.append((slave, bank_of(slave), results))
    return cb


def api_lines(level):
    return records.messages("wv_zelto_sdk.zelto.api", level)


def cadence_for_interval_cb_1_and_3_and_stop():
    start()
    async def run(interval_cb):
        hand, bank = new_hand()
        calls.clear()
        wv_zelto_sdk.set_touch_sensor_callback(recorder(lambda s: bank.polls(1)))
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
        assert await c.start_touch_sensor_stream(1, 0, interval_cb) == ()
        await wait_for(lambda: len(calls) >= 4)
        assert await c.stop_touch_sensor_stream(1) == ()
        # At most the cycle under way completes after the stop.
        await asyncio.sleep(0.2)
        n_calls, n_polls = len(calls), bank.polls(1)
        await asyncio.sleep(0.2)
        assert (len(calls), bank.polls(1)) == (n_calls, n_polls), "the stream went on after stop"
        # The callback runs before the next poll: it sees exactly the polls so far.
        seen = [p for s, p, r in calls]
        assert seen == [4 + interval_cb * (i + 1) for i in range(len(seen))], seen
        assert n_calls == (n_polls - 4) // interval_cb
        assert all(s == 1 and len(r) == 13 for s, p, r in calls)
        hand.stop()
    async def main():
        await run(1)   # the 5th, 6th, 7th ... polls
        await run(3)   # the 7th, 10th, 13th ... polls
    asyncio.run(main())


def results_are_the_single_precision_contact_detection():
    start()
    # The worked examples of the contact detection, one per channel (channel c takes c % 6).
    examples = [
        ([9, 9, 9, 9, 9], "NoContact"),
        ([10, 10, 10, 10, 10], "Contact"),
        ([10, 22, 10, 22, 10], "Contact"),
        ([10, 30, 10, 30, 10], "ContactSliding"),
        ([0, 0, 0, 0, 50], "ContactSliding"),
        ([12, 0, 12, 0, 12], "NoContact"),
    ]
    def f32(x):
        return struct.unpack("f", struct.pack("f", x))[0]
    def reference(raw):
        # IEEE single precision step by step (double rounding is exact for one + - / of floats).
        v = [f32(f32(x) / f32(100.0)) for x in raw]
        s = 0.0
        for x in v:
            s = f32(s + x)
        force = f32(s / 5.0)
        d = 0.0
        for a, b in zip(v, v[1:]):
            d = f32(d + abs(f32(b - a)))
        return force, f32(d / 4.0)
    # Evaluations with interval_cb 5 come after polls 9, 14, ... (0-based 8, 13): their windows
    # are polls 4-8 and 9-13, so the examples are laid out from poll 4 on.
    def source(n):
        return touch_block([examples[c % 6][0][(n - 4) % 5] for c in range(13)])
    hand, bank = new_hand(source)
    wv_zelto_sdk.set_touch_sensor_callback(recorder(lambda s: bank.polls(1)))
    async def main():
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
        await c.start_touch_sensor_stream(1, 0, 5)
        await wait_for(lambda: len(calls) >= 2)
        await c.stop_touch_sensor_stream(1)
    asyncio.run(main())
    for _, _, results in calls[:2]:
        assert len(results) == 13
        for ch, item in enumerate(results):
            raw, state = examples[ch % 6]
            assert isinstance(item, zelto.TouchSensorItem)
            assert item.state == getattr(zelto.ContactState, state), (ch, item.state)
            force, sliding = reference(raw)
            assert (item.force, item.sliding_mag) == (force, sliding), (ch, item.force, item.sliding_mag)
    assert calls[0][2][1].force == f32(0.1) and calls[0][2][1].sliding_mag == 0.0
    assert calls[0][2][2].sliding_mag == f32(0.12)
    hand.stop()


def two_hands_at_once_and_stop_is_per_client():
    start()
    hand_a, bank_a = new_hand(lambda n: touch_block([10] * 13))
    hand_b, bank_b = new_hand(lambda n: touch_block([90] * 13))
    got = {"a": 0, "b": 0}
    def cb(slave, results):
        got["a" if results[0].force < 0.5 else "b"] += 1
    wv_zelto_sdk.set_touch_sensor_callback(cb)
    async def main():
        a = await zelto.modbus_open(hand_a.path, zelto.Baudrate.Baud115200)
        b = await zelto.modbus_open(hand_b.path, zelto.Baudrate.Baud115200)
        # Same slave id on two ports: two streams.
        await a.start_touch_sensor_stream(1, 5, 1)
        await b.start_touch_sensor_stream(1, 5, 1)
        await wait_for(lambda: got["a"] >= 3 and got["b"] >= 3)
        # A second start for a running hand changes nothing.
        await a.start_touch_sensor_stream(1, 0, 100)
        assert api_lines(logging.INFO).count("start_touch_sensor_stream: already exists, return") == 1
        # A client of another link (CAN FD) stops nothing of the serial port: hand a keeps streaming.
        other = await zelto.canfd_open(zelto.BaudrateCAN.Baud1Mbps, 1)
        await other.stop_touch_sensor_stream(1)
        n = bank_a.polls(1)
        await wait_for(lambda: bank_a.polls(1) > n + 2)
        await a.stop_touch_sensor_stream(1)
        await asyncio.sleep(0.1)
        n_a, n_b = bank_a.polls(1), bank_b.polls(1)
        await asyncio.sleep(0.15)
        assert bank_a.polls(1) == n_a, "hand a still polled"
        assert bank_b.polls(1) > n_b, "hand b stopped with hand a"
        await b.stop_touch_sensor_stream(1)
        # A new start after a stop is a fresh stream: five polls before its first result.
        got["a"] = 0
        start = bank_a.polls(1)
        polls_at_first = []
        # Hand b's last cycle may still deliver after its stop: count hand a's results only.
        wv_zelto_sdk.set_touch_sensor_callback(
            lambda s, r: r[0].force < 0.5 and polls_at_first.append(bank_a.polls(1)))
        await a.start_touch_sensor_stream(1, 0, 1)
        await wait_for(lambda: polls_at_first)
        assert polls_at_first[0] - start == 5, (start, polls_at_first)
        await a.stop_touch_sensor_stream(1)
    asyncio.run(main())
    assert hand_a.overlaps() == [] and hand_b.overlaps() == []
    hand_a.stop(); hand_b.stop()


def other_operations_share_the_bus():
    start()
    hand, bank = new_hand()
    wv_zelto_sdk.set_touch_sensor_callback(recorder(lambda s: bank.polls(1)))
    async def main():
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
        await c.start_touch_sensor_stream(1, 0, 1)   # back to back, no pause
        await wait_for(lambda: len(calls) >= 2)
        t0 = time.monotonic()
        for _ in range(10):
            info = await asyncio.wait_for(c.get_device_info(1), 2.0)
            assert info.serial_number == "ZH1T-SIM-0001"
            assert len(await c.get_touch_sensor_status(1)) == 5
        elapsed = time.monotonic() - t0
        await c.stop_touch_sensor_stream(1)
        # Every call waited at most one stream cycle for the bus.
        assert elapsed < 5.0, elapsed
    asyncio.run(main())
    assert hand.overlaps() == []
    kinds = [(r.function, r.address) for r in hand.recorded()]
    assert (3, 901) in kinds and kinds.count((4, 4000)) > 10
    hand.stop()


def callback_exception_is_logged_and_the_stream_goes_on():
    start()
    hand, bank = new_hand()
    n = [0]
    def cb(slave, results):
        n[0] += 1
        if n[0] == 2:
            raise ValueError("boom")
    wv_zelto_sdk.set_touch_sensor_callback(cb)
    async def main():
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
        await c.start_touch_sensor_stream(1, 1, 1)
        await wait_for(lambda: n[0] >= 5)
        await c.stop_touch_sensor_stream(1)
    asyncio.run(main())
    errors = [(name, m) for name, l, m in records if l == logging.ERROR]
    assert errors == [("wv_zelto_sdk.python.callback", "Error calling callback: ValueError: boom")], errors
    hand.stop()


def interval_cb_zero_is_refused_at_the_call():
    start()
    hand, bank = new_hand()
    async def main():
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
        try:
            c.start_touch_sensor_stream(1, 0, 0)
            raise AssertionError("no error")
        except RuntimeError as e:
            assert str(e) == "start_touch_sensor_stream: interval_cb must be at least 1", str(e)
        await asyncio.sleep(0.1)
        assert bank.polls(1) == 0
        # The hand is free for a real start afterwards.
        await c.start_touch_sensor_stream(1, 0, 1)
        await wait_for(lambda: bank.polls(1) > 0)
        await c.stop_touch_sensor_stream(1)
    asyncio.run(main())
    errors = [(n, m) for n, l, m in records if l == logging.ERROR]
    assert errors == [("wv_zelto_sdk.python.zelto.modbus_client",
                       "start_touch_sensor_stream: interval_cb must be at least 1")], errors
    hand.stop()


def other_firmware_starts_no_stream():
    start(config="V2Basic")
    hand, bank = new_hand()
    wv_zelto_sdk.set_touch_sensor_callback(recorder(lambda s: bank.polls(1)))
    async def main():
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
        assert await c.start_touch_sensor_stream(1, 0, 1) == ()
        assert await c.stop_touch_sensor_stream(1) == ()
        await asyncio.sleep(0.1)
    asyncio.run(main())
    assert hand.recorded() == [] and calls == []
    assert api_lines(logging.WARNING) == ["start_touch_sensor_stream: deprecated for current firmware",
                                          "stop_touch_sensor_stream: deprecated for current firmware"]
    hand.stop()


def interpreter_exits_cleanly_while_a_stream_runs():
    start()
    hand, bank = new_hand()
    def cb(slave, results):
        time.sleep(0.002)
    wv_zelto_sdk.set_touch_sensor_callback(cb)
    async def main():
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
        await c.start_touch_sensor_stream(1, 0, 1)
        await wait_for(lambda: bank.polls(1) > 20)
    asyncio.run(main())
    print("leaving", flush=True)


def stream_and_queries_over_canfd():
    start(protocol="CanFd")
    bank = ActionTouchBank("V1Touch")
    bank.set_touch_source(1, lambda n: touch_block([10 * (n % 2)] * 13))
    hand = CanFdHand("V1Touch", bank=bank)
    wv_zelto_sdk.set_canfd_tx_callback(hand.transmit)
    wv_zelto_sdk.set_canfd_rx_callback(hand.receive)
    seen = []
    wv_zelto_sdk.set_touch_sensor_callback(lambda s, r: seen.append((bank.polls(1), r[0].state)))
    async def main():
        c = await zelto.canfd_open(zelto.BaudrateCAN.Baud5Mbps, 1)
        rows = [[i] + [i] * 19 for i in range(3)]
        await c.transfer_action_sequence(1, zelto.ActionSequenceId.CustomGesture3, rows)
        seq = await c.get_action_sequence(1, zelto.ActionSequenceId.CustomGesture3)
        assert [r.index for r in seq.data] == [0, 1, 2] and bank.protocol_errors == []
        await c.start_touch_sensor_stream(1, 0, 1)
        end = time.monotonic() + 5
        while len(seen) < 3 and time.monotonic() < end:
            await asyncio.sleep(0.01)
        await c.stop_touch_sensor_stream(1)
    asyncio.run(main())
    # Polls alternate 0 and 10: every window of five has a mean force of 0.04 or 0.06.
    assert seen[0][0] == 5 and seen[1][0] == 6, seen[:3]
    assert seen[0][1] == zelto.ContactState.NoContact


def canfd_stream_ends_with_its_closed_link():
    start(protocol="CanFd")
    bank = ActionTouchBank("V1Touch")
    bank.set_touch_source(1, lambda n: touch_block([10] * 13))
    hand = CanFdHand("V1Touch", bank=bank)
    wv_zelto_sdk.set_canfd_tx_callback(hand.transmit)
    wv_zelto_sdk.set_canfd_rx_callback(hand.receive)
    wv_zelto_sdk.set_touch_sensor_callback(lambda s, r: None)

    async def main():
        c = await zelto.canfd_open(zelto.BaudrateCAN.Baud5Mbps, 1)
        await c.start_touch_sensor_stream(1, 5, 1)
        await wait_for(lambda: bank.polls(1) >= 3)
        assert await zelto.modbus_close(c) == ()
        await asyncio.sleep(0.1)  # the cycle under way ends
        n = bank.polls(1)
        await asyncio.sleep(0.3)
        assert bank.polls(1) == n, "the stream outlived its CAN FD link"
        # The next link of the hand streams again.
        d = await zelto.canfd_open(zelto.BaudrateCAN.Baud5Mbps, 1)
        await d.start_touch_sensor_stream(1, 5, 1)
        await wait_for(lambda: bank.polls(1) >= n + 3)
        assert await d.stop_touch_sensor_stream(1) == ()

    asyncio.run(main())
    assert api_lines(logging.ERROR) == [], api_lines(logging.ERROR)


def stream_lifetime_follows_the_link():
    import gc

    start()
    hand, bank = new_hand()
    wv_zelto_sdk.set_touch_sensor_callback(lambda s, r: None)

    async def stopped(limit=0.3):
        # No poll after the cycle under way has ended.
        await asyncio.sleep(0.1)
        n = bank.polls(1)
        await asyncio.sleep(limit)
        return bank.polls(1) == n

    async def main():
        # Released: the last client of the link goes, the stream with it, and the port is free
        # (another rate opens it).
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
        await c.start_touch_sensor_stream(1, 5, 1)
        await wait_for(lambda: bank.polls(1) >= 3)
        del c
        gc.collect()
        assert await stopped(), "the stream outlived its client"
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud57600)
        await zelto.modbus_close(c)
        del c

        # Stopped from another client of the same port.
        a = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
        b = zelto.PyModbusClient(hand.path, 115200, 1)
        await a.start_touch_sensor_stream(1, 5, 1)
        n = bank.polls(1)
        await wait_for(lambda: bank.polls(1) >= n + 3)
        assert await b.stop_touch_sensor_stream(1) == ()
        assert await stopped(), "a stop from another client of the port left it running"

        # Closed: the stream ends with its link, and a new open of the port works.
        await a.start_touch_sensor_stream(1, 5, 1)
        n = bank.polls(1)
        await wait_for(lambda: bank.polls(1) >= n + 3)
        assert await zelto.modbus_close(b) == ()
        assert await stopped(), "the stream outlived its link"
        del a, b
        gc.collect()
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud460800)
        await zelto.modbus_close(c)

    asyncio.run(main())
    assert api_lines(logging.ERROR) == [], api_lines(logging.ERROR)
    hand.stop()


def stream_through_a_memory_outage(seconds):
    """A stream polling every 10 ms while every allocation of the module fails for `seconds`:
    once memory is back, each poll is delivered again, in order, 50 of them; a query on the same
    client is answered; and the stream said twice at Warn that it dropped polls and delivers
    again. It ran on: no Error line of its own."""
    from isolated.stream_sweeps import AFTER, outage_warnings, through_an_outage

    start()
    hand, bank = new_hand(lambda n: touch_block([10 + n % 1000] * 13))
    calls.clear()
    wv_zelto_sdk.set_touch_sensor_callback(recorder(lambda s: bank.polls(1)))

    back = []  # the polls the hand had served when memory came back

    async def main():
        c = await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
        await c.start_touch_sensor_stream(1, 10, 1)
        await wait_for(lambda: len(calls) >= 2)
        await through_an_outage(seconds, lambda k: None)
        back.append(bank.polls(1))
        await wait_for(lambda: sum(1 for _, seen, _ in calls if seen > back[0]) >= AFTER,
                       detail=lambda: (len(calls), bank.polls(1), back, records.items[-5:]))
        # The query reads the same registers: the hand counts it as a poll too.
        assert len(await c.get_touch_sensor_status(1)) == 5
        await c.stop_touch_sensor_stream(1)

    asyncio.run(main())
    hand.stop()
    with calls_lock:
        seen = [s for _, s, _ in calls]
    after = [s for s in seen if s > back[0]][:AFTER]
    # Each poll after the outage once, in order (the callback runs before the next poll).
    assert after == list(range(after[0], after[0] + AFTER)), seen
    print(f"{outage_warnings(records, 'wv_zelto_sdk.zelto.api', 'polls')} polls dropped")
    assert api_lines(logging.ERROR) == [], api_lines(logging.ERROR)
