"""MsgType, MessageParser and MessageStream: the Python face of the frame parser."""
import asyncio
import concurrent.futures
import json
import threading
import time
import tracemalloc

import pytest
from hypothesis import given, settings, strategies as st

import wv_zelto_sdk as wv
from conftest import run_python
from isolated import message_parser
from sim.protobuf import f_bytes, f_msg, f_varint
from sim.sim_kit import hand_frame, kit_frame, msg_id_payload

MSG_TYPES = [("Vantrel", 0), ("Kumrat", 1), ("Draxel", 3), ("DraxelV1_5", 4), ("Fenrow", 5), ("FenrowV2", 6),
             ("Quintaro", 2), ("Vesk", 7), ("KOV", 8), ("Glomer", 9), ("Zelto", 10), ("Hornix", 11), ("Qab", 12),
             ("Brint", 13), ("Wirlen", 15), ("Nufo", 16)]


# ---- MsgType -------------------------------------------------------------------------------

def test_msg_type_members_in_declared_order():
    members = [(n, int(v)) for n, v in vars(wv.MsgType).items() if isinstance(v, wv.MsgType)]
    assert members == MSG_TYPES
    for name, value in MSG_TYPES:
        m = getattr(wv.MsgType, name)
        assert repr(m) == str(m) == f"MsgType.{name}"
        assert int(m) == m.int_value == value


@pytest.mark.parametrize("value,name", [(12, "Qab"), (268, "Qab"), (-244, "Qab"), (4, "DraxelV1_5"), (0, "Vantrel")])
def test_msg_type_constructor_takes_the_low_byte(value, name):
    assert wv.MsgType(value) == getattr(wv.MsgType, name)
    assert repr(wv.MsgType(value=value)) == f"MsgType.{name}"


@pytest.mark.parametrize("value", [14, 17, 255])
def test_msg_type_constructor_refuses_bytes_without_a_member(value):
    with pytest.raises(BaseException, match="Invalid value for enum MsgType"):
        wv.MsgType(value)


@pytest.mark.parametrize("value", [2**31, "12", 12.0])
def test_msg_type_constructor_refuses_non_integers(value):
    with pytest.raises((TypeError, OverflowError)):
        wv.MsgType(value)


def test_msg_type_equality_ordering_hashing():
    q = wv.MsgType.Qab
    assert q == 12 and q == wv.MsgType(12) and not (q != 12)
    assert q != 268 and q != 12.0 and q != "Qab" and q != wv.MsgType.Zelto
    with pytest.raises(TypeError):
        q < wv.MsgType.Zelto
    with pytest.raises(TypeError):
        {q: 1}
    with pytest.raises(AttributeError):
        q.int_value = 3


# ---- MessageParser -------------------------------------------------------------------------

def test_parser_constructor_arguments():
    wv.MessageParser("port", wv.MsgType.Qab)
    wv.MessageParser(device_id="port", msg_type=wv.MsgType.Zelto)
    with pytest.raises(TypeError, match="msg_type"):
        wv.MessageParser("port", 12)
    with pytest.raises(TypeError, match="device_id"):
        wv.MessageParser(3, wv.MsgType.Qab)
    with pytest.raises(TypeError):
        wv.MessageParser("port")


def test_receive_data_takes_bytes_only():
    p = wv.MessageParser("port", wv.MsgType.Qab)
    assert p.receive_data("port", b"") is None
    assert p.receive_data("port", b"HQ") is None
    for bad in (bytearray(b"HQ"), [1, 2], "HQ", memoryview(b"HQ")):
        with pytest.raises(TypeError, match="data"):
            p.receive_data("port", bad)
    with pytest.raises(TypeError, match="device_id"):
        p.receive_data(None, b"x")


def test_kit_frame_is_dispatched_before_receive_data_returns(replies):
    p = wv.MessageParser("port", wv.MsgType.Qab)
    frame = kit_frame(2, 1, msg_id_payload(5))  # dongle to application
    p.receive_data("first", frame[:7])
    assert replies == []
    p.receive_data("second", frame[7:])
    assert replies == [("second", '{"Dongle2App":{"msgId":5}}')]


def test_frames_in_one_call_in_order_and_bad_ones_dropped(replies):
    p = wv.MessageParser("port", wv.MsgType.Qab)
    bad = bytearray(kit_frame(2, 1, msg_id_payload(2)))
    bad[-1] ^= 0xFF
    data = b"junk" + kit_frame(2, 1, msg_id_payload(1)) + bytes(bad) + kit_frame(1, 1, b"") + \
        kit_frame(2, 1, msg_id_payload(3))
    p.receive_data("port", data)
    assert [json.loads(t)["Dongle2App"]["msgId"] for _, t in replies] == [1, 3]


def test_callback_may_feed_the_same_parser_from_inside(replies):
    p = wv.MessageParser("port", wv.MsgType.Qab)
    inner = kit_frame(2, 1, msg_id_payload(9))

    def cb(device_id, text):
        replies.append((device_id, text))
        if len(replies) == 1:
            p.receive_data("inner", inner)

    wv.set_msg_resp_callback(cb)
    p.receive_data("outer", kit_frame(2, 1, msg_id_payload(8)))
    assert replies == [("outer", '{"Dongle2App":{"msgId":8}}'), ("inner", '{"Dongle2App":{"msgId":9}}')]


def dongle(msg_id):
    return kit_frame(2, 1, msg_id_payload(msg_id))


def ids(replies):
    return [(d, json.loads(t)["Dongle2App"]["msgId"]) for d, t in replies]


def test_callback_may_wait_for_another_thread_feeding_the_same_parser(replies):
    p = wv.MessageParser("port", wv.MsgType.Qab)
    outcome = []

    def feed():
        outcome.append(p.receive_data("other", dongle(2) + dongle(3)))

    def cb(device_id, text):
        replies.append((device_id, text))
        if len(replies) == 1:
            t = threading.Thread(target=feed)
            t.start()
            t.join(timeout=10)
            outcome.append(t.is_alive())

    wv.set_msg_resp_callback(cb)
    p.receive_data("main", dongle(1))
    # The other thread's call returned at once while the callback waited for it; its messages
    # came after the callback returned, before this receive_data returned.
    assert outcome == [None, False]
    assert ids(replies) == [("main", 1), ("other", 2), ("other", 3)]


def test_chunks_fed_while_a_thread_delivers_are_all_delivered_in_order(replies):
    p = wv.MessageParser("port", wv.MsgType.Qab)
    per_thread, threads = 200, 4
    errors = []

    def cb(device_id, text):
        replies.append((device_id, text))
        if len(replies) % 7 == 0:
            raise ValueError("the callback's own failure")

    def feed(k):
        try:
            for i in range(per_thread):
                assert p.receive_data(f"t{k}", dongle(k * 1000 + i + 1)) is None
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    wv.set_msg_resp_callback(cb)
    workers = [threading.Thread(target=feed, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not errors and not any(w.is_alive() for w in workers)
    got = ids(replies)
    assert len(got) == per_thread * threads
    for k in range(threads):
        assert [i for d, i in got if d == f"t{k}"] == [k * 1000 + i + 1 for i in range(per_thread)]


def test_chunk_fed_from_a_callback_that_raises_is_delivered(replies):
    p = wv.MessageParser("port", wv.MsgType.Qab)

    def cb(device_id, text):
        replies.append((device_id, text))
        if len(replies) == 1:
            p.receive_data("inner", dongle(3) + dongle(4))
            raise RuntimeError("after feeding")

    wv.set_msg_resp_callback(cb)
    p.receive_data("outer", dongle(1) + dongle(2))
    assert ids(replies) == [("outer", 1), ("outer", 2), ("inner", 3), ("inner", 4)]


def mag_frame(size):
    """A sensor frame carrying one magnetometer sample of `size` raw bytes (a buffered kind)."""
    return kit_frame(3, 1, f_msg(12, f_bytes(4, bytes(range(256)) * (size // 256) + bytes(size % 256))))


def test_callables_of_two_threads_feeding_each_others_parser_both_finish(replies):
    """Each thread delivers its own parser; every reply's callable feeds the other parser, which
    the other thread is delivering. Neither waits for the other, and nothing is lost."""
    parsers = {"a": wv.MessageParser("a", wv.MsgType.Qab), "b": wv.MessageParser("b", wv.MsgType.Qab)}
    lock = threading.Lock()
    rounds = 150

    def cb(device_id, text):
        msg_id = json.loads(text)["Dongle2App"]["msgId"]
        with lock:
            replies.append((device_id, msg_id))
        if device_id in parsers:  # an own reply: answered on the other parser
            other = "b" if device_id == "a" else "a"
            parsers[other].receive_data("from-" + device_id, dongle(msg_id))

    def run(name):
        for i in range(1, rounds + 1):
            parsers[name].receive_data(name, dongle(i))

    wv.set_msg_resp_callback(cb)
    threads = [threading.Thread(target=run, args=(n,)) for n in parsers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    for source in ("a", "b", "from-a", "from-b"):
        assert [i for d, i in replies if d == source] == list(range(1, rounds + 1)), source


def mag_seq(seq):
    """A sensor frame carrying one magnetometer sample numbered `seq`."""
    return kit_frame(3, 1, f_msg(12, f_varint(1, seq) + f_bytes(4, b"\x01\x00\x02\x00\x03\x00")))


def take_mag():
    return [row[0] for row in wv.qab.get_mag_buffer(1000, True)]


def keep_one():
    wv.qab.qab_set_mag_buffer_cfg(1)


# What the callable does at reply 1 and at reply 5 of "reply 1, samples 2-4, reply 5, sample 6":
# what it finds in the magnetometer buffer when it takes, and what the buffer holds afterwards.
@pytest.mark.parametrize("at_1, at_5, found, left", [
    (take_mag, None, [[]], [2, 3, 4, 6]),
    (take_mag, take_mag, [[], [2, 3, 4]], [6]),
    (keep_one, None, [], [6]),
    (None, take_mag, [[2, 3, 4]], [6]),
])
def test_each_reply_sees_the_buffers_as_the_frames_before_it_left_them(at_1, at_5, found, left):
    p = wv.MessageParser("kit", wv.MsgType.Qab)
    took = []

    def cb(device_id, text):
        action = {1: at_1, 5: at_5}[json.loads(text)["Dongle2App"]["msgId"]]
        if action is not None:
            r = action()
            if r is not None:
                took.append(r)

    wv.qab.qab_clear_mag_buffer()
    wv.set_msg_resp_callback(cb)
    try:
        p.receive_data("kit", dongle(1) + mag_seq(2) + mag_seq(3) + mag_seq(4) + dongle(5) + mag_seq(6))
        assert took == found
        assert take_mag() == left
    finally:
        wv.set_msg_resp_callback(lambda *a: None)
        wv.qab.qab_set_mag_buffer_cfg(1000)
        wv.qab.qab_clear_mag_buffer()


@pytest.mark.serial
def test_small_calls_keep_pace_beside_a_busy_python_thread():
    """1 KB calls (a serial read's size) while another Python thread computes: the call keeps the
    interpreter lock, so it runs at a good share of its rate alone instead of waiting a switch
    interval for the lock on every call. Both rates are measured here, in turns."""
    frame = mag_frame(16)
    data = frame * (64 * 1024 // len(frame))
    chunks = [data[i:i + 1024] for i in range(0, len(data), 1024)]
    p = wv.MessageParser("kit", wv.MsgType.Qab)

    def calls_per_second(seconds=0.25):
        n, end = 0, time.perf_counter() + seconds
        while time.perf_counter() < end:
            for c in chunks:
                p.receive_data("kit", c)
            n += len(chunks)
        return n / seconds

    def busy(stop):
        while not stop.is_set():
            sum(range(500))

    ratios = []
    try:
        for _ in range(3):  # the median of three rounds: one slow round on a loaded machine is no fault
            alone = calls_per_second()
            stop = threading.Event()
            t = threading.Thread(target=busy, args=(stop,))
            t.start()
            try:
                beside = calls_per_second()
            finally:
                stop.set()
                t.join()
            ratios.append(beside / alone)
        assert sorted(ratios)[1] >= 0.2, ratios
    finally:
        wv.qab.qab_clear_mag_buffer()


def test_dispatch_log_lines_come_in_frame_order(run_isolated):
    run_isolated(message_parser.dispatch_log_lines_come_in_frame_order)


# The most bytes a parser queues from other threads while a call delivers, as the README states.
QUEUED_BOUND = 4 * 81920


def test_feeds_during_a_large_delivery_stay_bounded_and_all_return(run_isolated):
    r = run_isolated(message_parser.feeds_during_a_large_delivery_stay_bounded, QUEUED_BOUND, 12 << 20, 400,
                     timeout=120)
    assert "grown" in r.stdout


def test_children_forked_while_threads_decode_work(run_isolated):
    run_isolated(message_parser.children_forked_during_deliveries_work, 40, 5, timeout=300)


def test_exit_while_a_daemon_thread_is_inside_receive_data_ends_with_the_applications_status():
    runs = [(kind, status) for kind in ("none", "quick", "slow") for status in (0, 7, 3, 7, 0, 7, 3, 7)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(
            lambda a: run_python(message_parser.exit_while_a_daemon_thread_feeds_a_parser, *a, timeout=60), runs))
    for (kind, status), r in zip(runs, results):
        assert r.returncode == status, f"{kind}: exit {r.returncode} (want {status})\n{r.stderr[-3000:]}"
        assert "main done" in r.stdout
        assert "Fatal Python error" not in r.stderr, r.stderr[-3000:]


def test_none_as_callback_counts_as_no_callback():
    """With None stored, a reply builds no Python objects: no device id text, no call."""
    p = wv.MessageParser("port", wv.MsgType.Qab)
    receive = p.receive_data
    device_id = "port" * 1000  # a call would build a 4 KB str for each reply
    data = b"".join(dongle(i) for i in range(1, 200))
    wv.set_msg_resp_callback(None)
    try:
        receive(device_id, data)  # once, so that nothing first-time is counted
        tracemalloc.start()
        try:
            tracemalloc.reset_peak()
            before = tracemalloc.get_traced_memory()[0]
            receive(device_id, data)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak - before < 1000, peak - before
    finally:
        wv.set_msg_resp_callback(lambda *a: None)


def test_hand_parser_accepts_hand_frames_without_calling_the_kit_callback(replies):
    p = wv.MessageParser("hand", wv.MsgType.Zelto)
    p.receive_data("hand", hand_frame(1, 3, b"\x38\x05") + hand_frame(3, 3, b""))
    assert replies == []


def test_start_message_stream_needs_a_running_loop():
    p = wv.MessageParser("port", wv.MsgType.Qab)
    with pytest.raises(RuntimeError):
        p.start_message_stream()
    with pytest.raises(TypeError):
        p.start_message_stream(1)


def test_message_stream_tasks_do_not_dispatch_a_second_time(replies):
    async def body():
        p = wv.MessageParser("port", wv.MsgType.Qab)
        assert await p.start_message_stream() == ()
        assert await p.start_message_stream() == ()
        for i in range(1, 4):
            p.receive_data("port", kit_frame(2, 1, msg_id_payload(i)))
        await asyncio.sleep(0.2)
        return p

    asyncio.run(body())
    assert [json.loads(t)["Dongle2App"]["msgId"] for _, t in replies] == [1, 2, 3]


def test_message_stream_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for MessageStream"):
        wv.MessageStream()
    assert wv.MessageStream.__doc__ in ("", None)
    assert hasattr(wv.MessageStream, "__anext__") and hasattr(wv.MessageStream, "__aiter__")


def test_method_text_signatures():
    assert wv.MessageParser.receive_data.__doc__ in ("", None)
    assert wv.MessageParser.receive_data.__text_signature__ == "($self, device_id, data)"
    assert wv.MessageParser.start_message_stream.__text_signature__ == "($self)"


def test_empty_data_logs_only_its_error_line(run_isolated):
    run_isolated(message_parser.empty_data_logs_only_its_error_line)


# ---- property: whatever arrives, nothing raises ---------------------------------------------

@settings(max_examples=150, deadline=None)
@given(st.sampled_from([t for _, t in MSG_TYPES]),
       st.lists(st.one_of(st.binary(min_size=1, max_size=64),
                          st.sampled_from([b"HQVT", b"HQVT\x02\x0c", b"MxDk", b"HQVT\x01\x01\x05\x00",
                                           b"HQVT\x02\x0c\xff\xff"])), max_size=30))
def test_arbitrary_chunks_never_raise(type_value, chunks):
    wv.set_msg_resp_callback(lambda *a: None)
    p = wv.MessageParser("fuzz", wv.MsgType(type_value))
    for c in chunks:
        assert p.receive_data("fuzz", c) is None


@settings(max_examples=60, deadline=None)
@given(st.binary(max_size=200), st.integers(min_value=1, max_value=40))
def test_resynchronises_after_garbage(garbage, step):
    got = []
    wv.set_msg_resp_callback(lambda d, t: got.append(json.loads(t)["Dongle2App"]["msgId"]))
    try:
        p = wv.MessageParser("fuzz", wv.MsgType.Qab)
        # Garbage, then frames; trailing frames outlast any length a false header announced.
        data = garbage + b"".join(kit_frame(2, 1, msg_id_payload(i)) for i in range(1, 11))
        data += b"".join(kit_frame(2, 1, msg_id_payload(1000)) for _ in range(5000))
        for i in range(0, len(data), step * 97):
            p.receive_data("fuzz", data[i:i + step * 97])
        firsts = [i for i in got if i != 1000]
        assert firsts[-10:] == list(range(1, 11))
    finally:
        wv.set_msg_resp_callback(lambda *a: None)
