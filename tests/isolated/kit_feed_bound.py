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


def ring_of_threads_feeding_the_next_parser(bound, margin, ring, replies, size):
    """`ring` threads each deliver a parser of their own; every reply's callable feeds the next
    thread's parser (the last the first's) a `size`-byte chunk, so all queues fill while each
    thread delivers. Every call finishes, the queues stay bounded, and every chunk is delivered
    once, in order, or refused to its feeder."""
    import wv_zelto_sdk as wv

    names = [f"r{k}" for k in range(ring)]
    parsers = {n: wv.MessageParser(n, wv.MsgType.Qab) for n in names}
    following = {n: names[(k + 1) % ring] for k, n in enumerate(names)}
    delivered = {"from-" + n: [] for n in names}
    refused = {"from-" + n: [] for n in names}
    errors = []

    def cb(device_id, text):
        i = msg_id(text)
        if device_id in delivered:
            delivered[device_id].append(i)
            return
        try:
            parsers[following[device_id]].receive_data("from-" + device_id, chunk(i, size))
        except BufferError as e:
            assert str(e).startswith(REFUSAL), e
            refused["from-" + device_id].append(i)
        time.sleep(0.0002)  # all threads run, each inside its own delivery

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
    check_peak(grown, ring * bound, margin)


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
    KeyboardInterrupt at once, its chunk queued all the same, while b goes on and delivers the
    chunks queued before it and that one, each once."""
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
            fed.append(i)  # taken whole, also when the call raises
            p.receive_data("main", chunk(i, size))
        raise AssertionError("every feed returned: the bound was not reached")
    except KeyboardInterrupt:
        took = time.monotonic() - sent[0]
    assert took < 1.0, f"{took:.2f} s"
    assert b.is_alive(), "b finished first: nothing waited"
    b.join(30)
    assert got["b"] == list(range(1000, 1300)), got["b"][:20]
    assert got["main"] == fed, (got["main"], fed)
    print(f"interrupted {took:.3f} s after the signal, {len(fed)} chunks queued before")


def empty_feed_at_a_full_queue_returns_at_once(bound, size):
    """Thread b delivers a parser with a callable held on an event; this (main) thread fills the
    queue with `size`-byte chunks up to the bound, then waits with one more until a SIGINT, which
    queues that chunk beyond the bound. An empty feed (the program resuming its parser after the
    Ctrl-C) then returns at once, the queue still over full; released, b delivers every chunk
    once, in order."""
    import os
    import signal

    import wv_zelto_sdk as wv

    p = wv.MessageParser("kit", wv.MsgType.Qab)
    got = {"b": [], "main": []}
    inside, release = threading.Event(), threading.Event()

    def cb(device_id, text):
        got[device_id].append(msg_id(text))
        if device_id == "b":
            inside.set()
            release.wait(30)

    wv.set_msg_resp_callback(cb)
    b = threading.Thread(target=p.receive_data, args=("b", reply(1000)))
    b.start()
    try:
        assert inside.wait(10)
        fed, queued = [], 0
        while queued + len(chunk(len(fed) + 1, size)) <= bound:
            fed.append(len(fed) + 1)
            queued += len(chunk(fed[-1], size))
            p.receive_data("main", chunk(fed[-1], size))  # queued: b still delivers
        threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        fed.append(len(fed) + 1)
        try:
            p.receive_data("main", chunk(fed[-1], size))
            raise AssertionError("a feed beyond the bound did not wait")
        except KeyboardInterrupt:
            pass  # its chunk is queued all the same
        resume = threading.Thread(target=p.receive_data, args=("main", b""), daemon=True)
        resume.start()
        resume.join(2.0)
        assert not resume.is_alive(), "an empty feed waited for room in a full queue"
    finally:
        release.set()
    b.join(30)
    assert got["b"] == [1000], got["b"]
    assert got["main"] == fed, (got["main"], fed)


def _feeders_at_the_bound(size):
    """Daemon threads keeping a parser's queue full: b delivers it with a slow callable, two
    others feed `size`-byte chunks and wait for room, a fourth relays replies of its own parser
    into it. Returns the parser once someone waits at the bound."""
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
    return p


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


def worst_wait(turns):
    """The most other feeds that returned between two consecutive feeds of one feeder (`turns`
    names the feeder of each feed that returned, in the order they returned), and that feeder."""
    last, worst = {}, (0, None)
    for n, who in enumerate(turns):
        if who in last:
            gap = n - last[who] - 1
            worst = max(worst, (gap, who), key=lambda w: w[0])
        last[who] = n
    return worst


def check_turns(worst, limit):
    assert worst[0] <= limit, f"{worst[1]} waited {worst[0]} others' feeds (at most {limit}): starved"


class Feeds:
    """What each feeder fed (message ids, in order), what was refused to it, and the order in which
    feeds returned. Message ids are feeder * 100000 + sequence number."""

    def __init__(self):
        self.fed, self.refused, self.turns, self.errors = {}, {}, [], []

    def feed(self, parser, name, i, data):
        try:
            parser.receive_data(name, data)
            self.fed.setdefault(name, []).append(i)
        except BufferError as e:
            assert str(e).startswith(REFUSAL), e
            self.refused.setdefault(name, []).append(i)
        except BaseException as e:  # noqa: BLE001 - reported by check
            self.errors.append(e)
            raise
        self.turns.append(name)

    def check(self, delivered):
        assert not self.errors, self.errors[:3]
        for name in set(self.fed) | set(self.refused):
            check_each_once(name, sorted(self.fed.get(name, []) + self.refused.get(name, [])),
                            delivered.get(name, []), self.refused.get(name, []))


def start_looping_b(parser, cb, feeds, size, stop):
    """Warms `parser` up, sets `cb` and starts thread b looping its own `size`-byte feeds of it
    (message ids 200000 + sequence number) until `stop`. Returns (Peak from before b, b)."""
    import wv_zelto_sdk as wv

    wv.set_msg_resp_callback(lambda *a: None)
    parser.receive_data("warm", b"".join(chunk(i, size) for i in range(8)))
    wv.set_msg_resp_callback(cb)
    peak = Peak()

    def loop_b():
        for seq in range(1, 10**6):
            if stop.is_set():
                return
            feeds.feed(parser, "b", 200000 + seq, chunk(200000 + seq, size))

    b = threading.Thread(target=loop_b)
    b.start()
    return peak, b


def feeders_looping_one_parser(bound, margin, feeders, size, pause, seconds, lives, drop):
    """`feeders` threads loop receive_data on one parser with `size`-byte chunks while its callable
    sleeps `pause` s per reply. A feeder thread dies after `lives` feeds (0: never) and a new one
    takes its place; with `drop` the program drops its parser while they feed. The queue stays
    bounded, every chunk is delivered once in its feeder's order (or refused to it), and no feeder
    waits for more than a bounded number of others' feeds."""
    import wv_zelto_sdk as wv

    p = wv.MessageParser("kit", wv.MsgType.Qab)
    delivered = {}

    def cb(device_id, text):
        delivered.setdefault(device_id, []).append(msg_id(text))
        time.sleep(pause)

    wv.set_msg_resp_callback(lambda *a: None)
    p.receive_data("warm", b"".join(chunk(i, size) for i in range(8)))
    wv.set_msg_resp_callback(cb)
    feeds = Feeds()
    stop = threading.Event()
    peak = Peak()

    def run(parser, k):
        name = f"f{k}"
        for seq in range(1, 10**6):
            if stop.is_set() or (lives and seq > lives):
                return
            i = k * 100000 + seq
            feeds.feed(parser, name, i, chunk(i, size))

    threads = [threading.Thread(target=run, args=(p, k)) for k in range(1, feeders + 1)]
    for t in threads:
        t.start()
    parser_of_new_threads = None if drop else p
    if drop:
        del p  # the feeders' calls keep it alive while they feed
    end = time.monotonic() + seconds
    born = feeders
    while time.monotonic() < end:
        time.sleep(0.005)
        if lives:
            for n, t in enumerate(threads):
                if not t.is_alive():
                    born += 1
                    threads[n] = threading.Thread(target=run, args=(parser_of_new_threads, born))
                    threads[n].start()
    stop.set()
    for t in threads:
        t.join(30)
    grown = peak.grown()
    assert not any(t.is_alive() for t in threads), "a feed did not return"
    worst = worst_wait(feeds.turns)
    print(f"grown {grown / 2**20:.2f} MiB, {len(feeds.turns)} feeds of {len(feeds.fed)} feeders, "
          f"worst wait {worst}", flush=True)
    # The others pass a feeder at most once each in the line, plus the chunks the queue holds
    # (appended at once while it delivers).
    check_turns(worst, 2 * feeders + 4 + bound // size)
    feeds.check(delivered)
    check_peak(grown, bound, margin)


def relay_while_the_relayed_parsers_thread_loops(bound, margin, relays, size):
    """The callable of p1 relays every reply into p2 as a `size`-byte chunk while thread b loops
    its own feeds of p2, whose callable is slow. p2's queue stays bounded; b's and the relay's
    chunks are each delivered once, in order, or refused to the relay; neither starves."""
    import wv_zelto_sdk as wv

    p1 = wv.MessageParser("p1", wv.MsgType.Qab)
    p2 = wv.MessageParser("p2", wv.MsgType.Qab)
    delivered = {}
    feeds = Feeds()
    stop = threading.Event()

    def cb(device_id, text):
        i = msg_id(text)
        if device_id == "p1":
            feeds.feed(p2, "relay", 100000 + i, chunk(100000 + i, size))
            return
        delivered.setdefault(device_id, []).append(i)
        time.sleep(0.0005)

    peak, b = start_looping_b(p2, cb, feeds, size, stop)
    time.sleep(0.05)
    p1.receive_data("p1", b"".join(reply(i) for i in range(1, relays + 1)))
    stop.set()
    b.join(30)
    grown = peak.grown()
    assert not b.is_alive(), "b's feed did not return"
    worst = worst_wait(feeds.turns)
    print(f"grown {grown / 2**20:.2f} MiB, relayed {len(feeds.fed.get('relay', []))}, "
          f"b fed {len(feeds.fed.get('b', []))}, worst wait {worst}", flush=True)
    check_turns(worst, 8)
    feeds.check(delivered)
    assert len(feeds.fed.get("relay", [])) + len(feeds.refused.get("relay", [])) == relays
    check_peak(grown, bound, margin)


def relay_out_of_a_serial_streams_callable(bound, margin, relays, size):
    """The kit callable of a serial stream's parser (run by the module's reader) relays every
    reply into p2 as a `size`-byte chunk while thread b loops its own feeds of p2 with a slow
    callable. p2's queue stays bounded, each chunk is delivered once in order or refused to the
    relay, and the relay is not starved."""
    import asyncio

    import wv_zelto_sdk as wv
    from sim.sim_kit import SimFrameDevice

    dev = SimFrameDevice()
    p2 = wv.MessageParser("p2", wv.MsgType.Qab)
    delivered = {}
    relayed = set()
    feeds = Feeds()
    stop = threading.Event()

    def cb(device_id, text):
        i = msg_id(text)
        if device_id == dev.path:
            if i not in relayed:  # the stream's message task hands each reply over again
                relayed.add(i)
                feeds.feed(p2, "relay", 100000 + i, chunk(100000 + i, size))
            return
        delivered.setdefault(device_id, []).append(i)
        time.sleep(0.0005)

    peak, b = start_looping_b(p2, cb, feeds, size, stop)

    async def body():
        s = wv.PySerialStream(dev.path, 115200)
        assert await s.start_data_stream(wv.MessageParser(dev.path, wv.MsgType.Qab)) is None
        dev.write(b"".join(reply(i) for i in range(1, relays + 1)))
        deadline = time.monotonic() + 30
        while len(relayed) < relays or feeds.turns.count("relay") < relays:
            assert time.monotonic() < deadline, f"relayed {len(relayed)} of {relays}"
            await asyncio.sleep(0.01)

    try:
        asyncio.run(body())
    finally:
        stop.set()
        b.join(30)
        dev.close()
    grown = peak.grown()
    assert not b.is_alive(), "b's feed did not return"
    worst = worst_wait(feeds.turns)
    print(f"grown {grown / 2**20:.2f} MiB, b fed {len(feeds.fed.get('b', []))}, worst wait {worst}", flush=True)
    check_turns(worst, 8)
    feeds.check(delivered)
    check_peak(grown, bound, margin)


def kit_stream_interrupted_again_and_again(exit_every, size):
    """The main thread loops a kit stream, four replies per chunk, while two other threads feed
    the same parser; the callable is slow enough that feeds wait for room. Each
    KeyboardInterrupt (a SIGINT from the parent, default handler) or SystemExit (the callable
    raises it at every `exit_every`-th reply, 0: never) is caught and the program goes on with
    its next chunk, until a line on stdin. Then every reply was delivered once, in each feeder's
    order, apart from the ones whose callable a Ctrl-C cut short. Each KeyboardInterrupt, once
    counted, is acknowledged with a line "caught" from inside the feeding loop, so that a parent
    that waits for it sends no signal into the counting itself."""
    import sys
    import traceback

    import wv_zelto_sdk as wv

    p = wv.MessageParser("kit", wv.MsgType.Qab)
    delivered = {}

    def cb(device_id, text):
        i = msg_id(text)
        delivered.setdefault(device_id, []).append(i)
        time.sleep(0.0002)
        if exit_every and i % exit_every == 0 and not stop.is_set():
            raise SystemExit(3)

    def four(base):
        return b"".join(chunk(base + r, size // 4) for r in range(4))

    wv.set_msg_resp_callback(cb)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
    fed = {"main": [], "t1": [], "t2": []}
    exits = {"t1": 0, "t2": 0}

    def other(name, k):
        seq = 0
        while not stop.is_set():
            seq += 1
            base = k * 100000 + 4 * seq
            try:
                p.receive_data(name, four(base))
            except SystemExit:
                exits[name] += 1
            fed[name].extend(range(base, base + 4))

    threads = [threading.Thread(target=other, args=(n, k)) for k, n in ((1, "t1"), (2, "t2"))]
    for t in threads:
        t.start()
    interrupts, cut, exited = 0, 0, 0
    print("looping", flush=True)
    i = 0
    acked = True
    while not stop.is_set():
        try:
            if not acked:
                print("caught", flush=True)
                acked = True
            while not stop.is_set():
                # Made as it is fed (all made up front came to 6.5 GB), before it counts as fed.
                data = four(4 * (i + 1))
                j = i
                i = j + 1  # the chunk counts as fed from here on: the call takes it whole
                p.receive_data("main", data)
        except KeyboardInterrupt as e:
            interrupts += 1
            cut += any(f.f_code is cb.__code__ for f, _ in traceback.walk_tb(e.__traceback__))
            acked = False
        except SystemExit:
            exited += 1
    for t in threads:
        t.join(30)
    p.receive_data("main", four(4 * (i + 1)))  # what an interrupted call left comes first
    fed["main"] = [4 * (j + 1) + r for j in range(i + 1) for r in range(4)]
    lost = []
    for name, want in fed.items():
        got = delivered.get(name, [])
        assert got == sorted(set(got)), f"{name}: out of order or twice"
        assert not set(got) - set(want), f"{name}: delivered what was not fed"
        lost += sorted(set(want) - set(got))
    print(f"interrupts {interrupts} (in the callable {cut}), SystemExit {exited} + {sum(exits.values())}, "
          f"fed {[len(f) for f in fed.values()]}, lost {lost[:10]}", flush=True)
    assert len(lost) <= cut, f"{len(lost)} replies lost, {cut} callables cut"
    if exit_every:
        assert exited + sum(exits.values()) > 0, "no SystemExit raised"


def chunk_whose_copy_cannot_be_allocated(where, big):
    """Under an address-space limit, a `big`-byte chunk that must be copied to be queued (fed
    while another thread delivers the parser, or by the parser's own callable) raises MemoryError
    from receive_data; the process goes on, the parser stays usable and what was queued before is
    delivered once, in order."""
    import resource

    import wv_zelto_sdk as wv

    p = wv.MessageParser("kit", wv.MsgType.Qab)
    delivered, errors = {}, []
    started, release = threading.Event(), threading.Event()
    data = bytes(big)  # made before the limit, so that only its copy can fail

    def cb(device_id, text):
        i = msg_id(text)
        delivered.setdefault(device_id, []).append(i)
        if device_id == "b" and i == 1:
            started.set()
            assert release.wait(30)
        if device_id == "own" and i == 1:
            try:
                p.receive_data("own", data)
            except MemoryError:
                errors.append("own")
            p.receive_data("own", reply(3))

    b = threading.Thread(target=p.receive_data, args=("b", reply(1) + reply(2)))
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + big // 2, resource.RLIM_INFINITY))
    wv.set_msg_resp_callback(cb)
    if where == "other-thread":
        b.start()
        assert started.wait(10)
        try:
            p.receive_data("main", data)  # finds the queue empty: copied to be queued
        except MemoryError:
            errors.append("main")
        p.receive_data("main", reply(11))
        p.receive_data("main", reply(12))
        release.set()
        b.join(30)
        assert delivered == {"b": [1, 2], "main": [11, 12]}, delivered
    else:
        p.receive_data("own", reply(1) + reply(2))
        assert delivered == {"own": [1, 2, 3]}, delivered
    assert errors == ["main" if where == "other-thread" else "own"], errors
    p.receive_data("after", reply(20))
    assert delivered["after"] == [20], delivered
    print("MemoryError, and the parser goes on")
