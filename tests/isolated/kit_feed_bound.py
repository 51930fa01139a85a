"""Bodies for test_kit_feed_bound.py: feeding patterns that must keep a parser's queue bounded,
and a Ctrl-C that must reach a program reading a kit stream."""
import json
import threading
import time

from isolated.common import Records, fork_children, interrupt_at
from isolated.message_parser import _peak_rss, _peak_rss_reset
from sim.protobuf import f_bytes, f_msg
from sim.sim_kit import kit_frame, msg_id_payload

REFUSAL = "MessageParser queue is full (327680 bytes)"
PAD = kit_frame(3, 1, f_msg(12, f_bytes(4, bytes(1000))))  # a magnetometer sample, about 1 KB


def reply(i):
    return kit_frame(2, 1, msg_id_payload(i))


def chunk(i, size):
    """Reply `i` followed by samples: about `size` bytes."""
    return reply(i) + PAD * max(0, (size - 16) // len(PAD))


def msg_id(text):
    return json.loads(text)["Dongle2App"]["msgId"]


class Peak:
    """The growth of this process's peak resident memory from now on."""

    def __init__(self):
        assert _peak_rss_reset(), "cannot reset the peak resident memory here"
        self.before = _peak_rss()

    def grown(self):
        return _peak_rss() - self.before


def check_peak(grown, bound, margin):
    """The peak grew by less than `bound` + `margin` (not checked when `margin` is None)."""
    assert margin is None or grown < bound + margin, f"peak grew by {grown / 2**20:.1f} MiB"


def check_each_once(name, wanted, delivered, refused):
    """Every chunk fed under `name` was delivered once, in order, or refused to its feeder."""
    assert delivered == sorted(set(delivered)), f"{name}: delivered out of order or twice: {delivered[:50]}"
    assert not set(delivered) & set(refused), f"{name}: delivered and refused: {set(delivered) & set(refused)}"
    assert sorted(delivered + refused) == wanted, f"{name}: lost {sorted(set(wanted) - set(delivered + refused))}"


def relay_into_a_parser_another_thread_delivers(bound, margin, relays, size):
    """The callable of parser p1 (fed by this thread) relays every reply into p2 as a `size`-byte
    chunk while thread b delivers p2 with a slow callable. The queue of p2 stays bounded, b's
    call returns while the relay still runs, and every relayed chunk is delivered once, in order,
    or refused to the relaying callable."""
    import wv_zelto_sdk as wv

    p1 = wv.MessageParser("p1", wv.MsgType.Qab)
    p2 = wv.MessageParser("p2", wv.MsgType.Qab)
    got = {"relay": [], "b": []}
    refused, errors = [], []
    b_started = threading.Event()
    relay_done = threading.Event()
    b_outcome = []

    def cb(device_id, text):
        i = msg_id(text)
        if device_id == "p1":
            try:
                p2.receive_data("relay", chunk(i, size))
            except BufferError as e:
                assert str(e).startswith(REFUSAL), e
                refused.append(i)
            return
        got[device_id].append(i)
        b_started.set()
        time.sleep(0.0005)

    wv.set_msg_resp_callback(lambda *a: None)
    p2.receive_data("warm", b"".join(chunk(i, size) for i in range(8)))  # what a delivery keeps
    own = b"".join(chunk(1000 + i, size) for i in range(8))
    relayed = b"".join(reply(i) for i in range(1, relays + 1))
    wv.set_msg_resp_callback(cb)
    peak = Peak()

    def deliver_p2():
        try:
            p2.receive_data("b", own)
            b_outcome.append(relay_done.is_set())
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    b = threading.Thread(target=deliver_p2)
    b.start()
    assert b_started.wait(10)
    start = time.monotonic()
    p1.receive_data("p1", relayed)
    relay_done.set()
    b.join(30)
    grown = peak.grown()
    print(f"grown {grown / 2**20:.2f} MiB, refused {len(refused)}, relay {time.monotonic() - start:.2f} s")
    assert not errors, errors
    assert not b.is_alive(), "the call delivering p2 did not return"
    assert b_outcome == [False], "the call delivering p2 returned only after the relay ended"
    assert got["b"] == list(range(1000, 1008)), got["b"]
    check_each_once("relay", list(range(1, relays + 1)), got["relay"], refused)
    check_peak(grown, bound, margin)


def callable_feeding_its_own_parser(bound, margin, replies, size, catch):
    """At every reply of one call, the callable feeds the same parser a `size`-byte chunk. The
    queue stays bounded; each fed chunk is delivered once, in order, or refused to the callable
    with BufferError, which (when the callable lets it go) is logged rather than dropped."""
    import wv_zelto_sdk as wv

    records = Records("wv_zelto_sdk.python.callback")
    p = wv.MessageParser("own", wv.MsgType.Qab)
    delivered, refused = [], []

    def cb(device_id, text):
        i = msg_id(text)
        if device_id != "own":
            delivered.append(i)
            return
        if not catch:
            p.receive_data("fed", chunk(i, size))
            return
        try:
            p.receive_data("fed", chunk(i, size))
        except BufferError as e:
            assert str(e).startswith(REFUSAL), e
            refused.append(i)

    wv.set_msg_resp_callback(lambda *a: None)
    p.receive_data("warm", b"".join(chunk(i, size) for i in range(8)))
    data = b"".join(reply(i) for i in range(1, replies + 1))
    wv.set_msg_resp_callback(cb)
    peak = Peak()
    p.receive_data("own", data)
    grown = peak.grown()
    logged = records.messages("wv_zelto_sdk.python.callback")
    print(f"grown {grown / 2**20:.2f} MiB, delivered {len(delivered)}, refused {len(refused)}, logged {len(logged)}")
    if not catch:
        assert all(m.startswith("Error calling callback: BufferError: " + REFUSAL) for m in logged), logged[:3]
        refused = [i for i in range(1, replies + 1) if i not in set(delivered)]
        assert len(logged) == len(refused), (len(logged), len(refused))
    assert refused, "nothing was refused: the bound was not reached"
    check_each_once("fed", list(range(1, replies + 1)), delivered, refused)
    check_peak(grown, bound, margin)


def two_threads_feeding_each_others_parser(bound, margin, replies, size):
    """Threads x and y deliver parsers px and py; every reply's callable feeds the other parser a
    `size`-byte chunk, so both queues fill while each thread delivers. Both calls finish, the
    queues stay bounded, and every chunk is delivered once, in order, or refused to its feeder."""
    import wv_zelto_sdk as wv

    parsers = {"x": wv.MessageParser("x", wv.MsgType.Qab), "y": wv.MessageParser("y", wv.MsgType.Qab)}
    delivered = {"from-x": [], "from-y": []}
    refused = {"from-x": [], "from-y": []}
    errors = []

    def cb(device_id, text):
        i = msg_id(text)
        if device_id in delivered:
            delivered[device_id].append(i)
            return
        other = "y" if device_id == "x" else "x"
        try:
            parsers[other].receive_data("from-" + device_id, chunk(i, size))
        except BufferError as e:
            assert str(e).startswith(REFUSAL), e
            refused["from-" + device_id].append(i)
        time.sleep(0.0002)  # both threads run, each inside its own delivery

    data = b"".join(reply(i) for i in range(1, replies + 1))
    wv.set_msg_resp_callback(lambda *a: None)
    for p in parsers.values():
        p.receive_data("warm", b"".join(chunk(i, size) for i in range(8)))
    wv.set_msg_resp_callback(cb)
    peak = Peak()

    def run(name):
        try:
            parsers[name].receive_data(name, data)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in parsers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    grown = peak.grown()
    print(f"grown {grown / 2**20:.2f} MiB, refused {[len(r) for r in refused.values()]}")
    assert not any(t.is_alive() for t in threads), "a call did not finish"
    assert not errors, errors
    for name in delivered:
        check_each_once(name, list(range(1, replies + 1)), delivered[name], refused[name])
    check_peak(grown, 2 * bound, margin)


def kit_loop_until_interrupted():
    """A robot program's loop: reads its kit stream with a callable that does a little work, until
    Ctrl-C (the default SIGINT handler)."""
    import sys

    import wv_zelto_sdk as wv

    p = wv.MessageParser("kit", wv.MsgType.Qab)
    data = b"".join(reply(i) + PAD for i in range(1, 2001))
    wv.set_msg_resp_callback(lambda device_id, text: sum(range(100)))
    print("looping", flush=True)
    try:
        while True:
            p.receive_data("kit", data)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.stdout.flush()
        raise


def logging_handler_interrupted_inside_receive_data():
    """A KeyboardInterrupt raised inside a logging handler that receive_data runs (on the junk
    warning) ends that call with it; the frames after the junk come with the next call."""
    import logging

    import pytest

    import wv_zelto_sdk as wv

    interrupt_at("wv_zelto_sdk.proto.msg_parser", "Found header at index", logging.WARNING)
    got = []
    wv.set_msg_resp_callback(lambda device_id, text: got.append((device_id, msg_id(text))))
    p = wv.MessageParser("kit", wv.MsgType.Qab)
    with pytest.raises(KeyboardInterrupt):
        p.receive_data("first", reply(1) + b"junk" + reply(2) + reply(3))
    assert got == [("first", 1)], got
    p.receive_data("second", reply(4))
    assert got == [("first", 1), ("first", 2), ("first", 3), ("second", 4)], got


def ctrl_c_while_waiting_for_room(size):
    """This (main) thread feeds `size`-byte chunks to a parser that thread b delivers with a slow
    callable, and so waits at the bound; a SIGINT then ends the waiting call with
    KeyboardInterrupt at once, its chunk not taken, while b goes on and delivers the chunks
    queued before it, each once."""
    import os
    import signal

    import wv_zelto_sdk as wv

    p = wv.MessageParser("kit", wv.MsgType.Qab)
    got = {"b": [], "main": []}
    b_started = threading.Event()

    def cb(device_id, text):
        got[device_id].append(msg_id(text))
        if device_id == "b":
            b_started.set()
            time.sleep(0.01)

    wv.set_msg_resp_callback(cb)
    b = threading.Thread(target=p.receive_data, args=("b", b"".join(reply(i) for i in range(1000, 1300))))
    b.start()
    assert b_started.wait(10)
    sent = []

    def ctrl_c():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(0.3, ctrl_c).start()
    fed = []
    try:
        for i in range(1, 1000):
            p.receive_data("main", chunk(i, size))
            fed.append(i)
        raise AssertionError("every feed returned: the bound was not reached")
    except KeyboardInterrupt:
        took = time.monotonic() - sent[0]
    assert took < 1.0, f"{took:.2f} s"
    assert b.is_alive(), "b finished first: nothing waited"
    b.join(30)
    assert got["b"] == list(range(1000, 1300)), got["b"][:20]
    assert got["main"] == fed, (got["main"], fed)
    print(f"interrupted {took:.3f} s after the signal, {len(fed)} chunks queued before")


def _feeders_at_the_bound(size):
    """Daemon threads keeping a parser's queue full: b delivers it with a slow callable, two
    others feed `size`-byte chunks and wait for room, a fourth relays replies of its own parser
    into it. Returns once someone waits at the bound."""
    import wv_zelto_sdk as wv

    p = wv.MessageParser("kit", wv.MsgType.Qab)
    relay_from = wv.MessageParser("p1", wv.MsgType.Qab)
    started = threading.Event()

    def cb(device_id, text):
        if device_id == "p1":
            try:
                p.receive_data("relay", chunk(msg_id(text), size))
            except BufferError:
                pass
            return
        started.set()
        time.sleep(0.001)

    wv.set_msg_resp_callback(cb)
    replies = b"".join(reply(i) for i in range(1, 200))

    def forever(f):
        def run():
            while True:
                f()
        threading.Thread(target=run, daemon=True).start()

    forever(lambda: p.receive_data("b", replies))
    assert started.wait(10)
    data = chunk(7, size)
    forever(lambda: p.receive_data("f1", data))
    forever(lambda: p.receive_data("f2", data))
    forever(lambda: relay_from.receive_data("p1", replies))
    time.sleep(0.1)


def children_forked_while_feeders_wait_at_the_bound(children, within, size):
    """Forks `children` times while threads wait at a parser's bound: each child makes a parser
    of its own, feeds it and ends within `within` s."""
    import signal

    import wv_zelto_sdk as wv

    _feeders_at_the_bound(size)

    def child():
        signal.alarm(within + 5)
        got = []
        wv.set_msg_resp_callback(lambda d, t: got.append(d))
        p = wv.MessageParser("child", wv.MsgType.Qab)
        p.receive_data("child", chunk(3, size))
        assert got == ["child"], got

    hung, failed = fork_children(child, children, within)
    assert (hung, failed) == (0, 0), f"{hung} children hung, {failed} failed, of {children}"
    print(f"{children} children", flush=True)


def exit_while_feeders_wait_at_the_bound(status, size):
    """The main thread exits with `status` while daemon threads wait at a parser's bound."""
    import random
    import sys

    _feeders_at_the_bound(size)
    time.sleep(random.uniform(0.0, 0.1))
    print("main done", flush=True)
    sys.exit(status)
