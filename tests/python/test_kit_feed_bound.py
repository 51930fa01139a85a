"""A parser's feed bound in every feeding pattern, and a KeyboardInterrupt or SystemExit raised
inside the kit's callable (or a logging handler) reaching the program from receive_data."""
import concurrent.futures
import json
import os
import queue
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import wv_zelto_sdk as wv
from conftest import ROOT, run_python
from isolated import kit_feed_bound

# The most bytes a parser queues while a call delivers, as the README states.
QUEUED_BOUND = 4 * 81920
MARGIN = 16 << 20  # the interpreter's own allocations; an unbounded queue grows by 64 MB or more here
# AddressSanitizer keeps freed memory in quarantine, so the peak follows the bytes that went
# through, not those held: under it the bodies check everything but the peak.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    MARGIN = None


def test_relay_into_a_parser_another_thread_delivers_stays_bounded(run_isolated):
    r = run_isolated(kit_feed_bound.relay_into_a_parser_another_thread_delivers, QUEUED_BOUND, MARGIN, 2000,
                     64 << 10, timeout=120)
    assert "grown" in r.stdout


@pytest.mark.parametrize("catch", [True, False], ids=["callable-catches", "callable-lets-go"])
def test_callable_feeding_its_own_parser_stays_bounded_and_loses_nothing_silently(run_isolated, catch):
    r = run_isolated(kit_feed_bound.callable_feeding_its_own_parser, QUEUED_BOUND, MARGIN, 1000, 64 << 10, catch,
                     timeout=120)
    assert "grown" in r.stdout


# Two queues feeding each other are tested without Python in tests/cpp/test_feed_queue.cpp; here
# a ring of three parsers, with the memory it takes.
@pytest.mark.parametrize("ring", [3])
def test_rings_of_threads_feeding_each_others_full_queue_finish(run_isolated, ring):
    r = run_isolated(kit_feed_bound.ring_of_threads_feeding_the_next_parser, QUEUED_BOUND, MARGIN, ring, 500,
                     64 << 10, timeout=120)
    assert "grown" in r.stdout


@pytest.mark.serial
def test_ctrl_c_stops_a_kit_stream_loop_whose_callable_works():
    """One SIGINT at a random moment, default handler: the loop ends with KeyboardInterrupt at
    once (within a second), in every trial."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.join(ROOT, "tests"), env.get("PYTHONPATH", "")] if p)
    body = kit_feed_bound.kit_loop_until_interrupted
    for trial in range(6):
        child = subprocess.Popen([sys.executable, "-m", "isolated", f"{body.__module__}:{body.__qualname__}", "[]"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=ROOT)
        try:
            assert child.stdout.readline() == "looping\n", child.stderr.read()
            time.sleep(random.uniform(0.05, 0.4))
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = []
            reader = threading.Thread(target=lambda: line.append(child.stdout.readline()), daemon=True)
            reader.start()
            reader.join(10)
            took = time.monotonic() - sent
            assert line == ["KeyboardInterrupt\n"], f"trial {trial}: the loop went on after Ctrl-C"
            assert took < 1.0, f"trial {trial}: {took:.2f} s"
            child.wait(10)
            assert "KeyboardInterrupt" in child.stderr.read()
            assert child.returncode in (-signal.SIGINT, 1), child.returncode
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()


def reply(i):
    return kit_feed_bound.reply(i)


@pytest.fixture
def got():
    seen = []
    yield seen
    wv.set_msg_resp_callback(lambda *a: None)


def recorder(got, raise_at=None, exc=KeyboardInterrupt, also=None):
    """A callable recording (device id, msg id), raising `exc` at msg id `raise_at` (once)."""
    def cb(device_id, text):
        i = json.loads(text)["Dongle2App"]["msgId"]
        got.append((device_id, i))
        if also is not None:
            also(i)
        if i == raise_at and (device_id, i) not in got[:-1]:
            raise exc
    return cb


# The chunk: replies 1-5, each after `pad` bytes of samples; the callable raises at reply 2.
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("pad", [0, 30000], ids=["small-chunk", "chunk-beyond-the-buffer"])
def test_exit_request_in_the_callable_is_raised_and_the_rest_decoded_once_by_the_next_call(got, exc, pad):
    p = wv.MessageParser("kit", wv.MsgType.Qab)
    data = b"".join(kit_feed_bound.PAD * (pad // len(kit_feed_bound.PAD)) + reply(i) for i in range(1, 6))
    wv.set_msg_resp_callback(recorder(got, raise_at=2, exc=exc))
    with pytest.raises(exc):
        p.receive_data("first", data)
    assert got == [("first", 1), ("first", 2)]
    p.receive_data("second", reply(9))
    assert got == [("first", i) for i in range(1, 6)] + [("second", 9)]


def test_chunks_other_threads_queued_stay_queued_behind_the_interrupted_chunk(got):
    p = wv.MessageParser("kit", wv.MsgType.Qab)

    def at(i):
        if i == 1:  # another thread feeds while this call delivers: its chunk is queued
            t = threading.Thread(target=p.receive_data, args=("other", reply(50) + reply(51)))
            t.start()
            t.join(10)

    wv.set_msg_resp_callback(recorder(got, raise_at=2, also=at))
    with pytest.raises(KeyboardInterrupt):
        p.receive_data("first", reply(1) + reply(2) + reply(3))
    assert got == [("first", 1), ("first", 2)]
    p.receive_data("next", reply(9))
    assert got == [("first", 1), ("first", 2), ("first", 3), ("other", 50), ("other", 51), ("next", 9)]


def test_exit_request_in_a_nested_delivery_ends_both_calls_and_both_resume(got):
    """p1's callable feeds p2 (delivered on the same thread, inside it); p2's callable is
    interrupted. p2's call raises inside p1's callable, which lets it go, so p1's call raises too."""
    p1 = wv.MessageParser("p1", wv.MsgType.Qab)
    p2 = wv.MessageParser("p2", wv.MsgType.Qab)

    def at(i):
        if i == 1:
            p2.receive_data("p2", reply(20) + reply(21) + reply(22))

    wv.set_msg_resp_callback(recorder(got, raise_at=21, also=at))
    with pytest.raises(KeyboardInterrupt):
        p1.receive_data("p1", reply(1) + reply(2))
    assert got == [("p1", 1), ("p2", 20), ("p2", 21)]
    p2.receive_data("p2", reply(23))
    p1.receive_data("p1", reply(3))
    assert got == [("p1", 1), ("p2", 20), ("p2", 21), ("p2", 22), ("p2", 23), ("p1", 2), ("p1", 3)]


def test_other_exceptions_of_the_callable_are_still_dropped(got):
    p = wv.MessageParser("kit", wv.MsgType.Qab)
    wv.set_msg_resp_callback(recorder(got, raise_at=2, exc=ValueError("the callable's own failure")))
    assert p.receive_data("kit", reply(1) + reply(2) + reply(3)) is None
    assert got == [("kit", 1), ("kit", 2), ("kit", 3)]


def test_exit_request_in_a_logging_handler_inside_receive_data(run_isolated):
    run_isolated(kit_feed_bound.logging_handler_interrupted_inside_receive_data)


def test_ctrl_c_reaches_a_feed_waiting_for_room(run_isolated):
    run_isolated(kit_feed_bound.ctrl_c_while_waiting_for_room, 64 << 10, timeout=60)


def test_an_empty_feed_at_a_full_queue_returns_at_once(run_isolated):
    run_isolated(kit_feed_bound.empty_feed_at_a_full_queue_returns_at_once, QUEUED_BOUND, 64 << 10, timeout=60)


def test_children_forked_while_feeders_wait_at_the_bound_work(run_isolated):
    run_isolated(kit_feed_bound.children_forked_while_feeders_wait_at_the_bound, 40, 5, 64 << 10, timeout=300)


def test_exit_while_daemon_threads_wait_at_the_bound_ends_with_the_applications_status():
    statuses = [0, 7, 3, 7, 0, 7]
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        results = list(pool.map(
            lambda s: run_python(kit_feed_bound.exit_while_feeders_wait_at_the_bound, s, 64 << 10, timeout=60),
            statuses))
    for status, r in zip(statuses, results):
        assert r.returncode == status, f"exit {r.returncode} (want {status})\n{r.stderr[-3000:]}"
        assert "main done" in r.stdout
        assert "Fatal Python error" not in r.stderr, r.stderr[-3000:]


# (feeders, chunk size, callable's pause per reply, feeds before a feeder thread dies, parser dropped)
# The bound, order and line with two to nine feeders and small chunks are tested without Python
# in tests/cpp/test_feed_queue.cpp; here what only Python shows: memory, threads that die, a
# parser dropped while its feeders wait.
@pytest.mark.parametrize("feeders,size,pause,lives,drop", [
    (2, 64 << 10, 0.001, 0, False),
    (4, 64 << 10, 0.001, 3, False),
    (3, 64 << 10, 0.001, 0, True),
], ids=["two", "threads-die", "parser-dropped"])
def test_feeders_looping_one_parser_stay_bounded_in_order_and_served_in_turn(run_isolated, feeders, size, pause,
                                                                            lives, drop):
    r = run_isolated(kit_feed_bound.feeders_looping_one_parser, QUEUED_BOUND, MARGIN, feeders, size, pause, 1.0,
                     lives, drop, timeout=120)
    assert "grown" in r.stdout


def test_relay_while_the_relayed_parsers_thread_loops_its_own_feeds(run_isolated):
    r = run_isolated(kit_feed_bound.relay_while_the_relayed_parsers_thread_loops, QUEUED_BOUND, MARGIN, 1500,
                     64 << 10, timeout=120)
    assert "grown" in r.stdout


def test_relay_out_of_a_serial_streams_callable(run_isolated):
    r = run_isolated(kit_feed_bound.relay_out_of_a_serial_streams_callable, QUEUED_BOUND, MARGIN, 600, 64 << 10,
                     timeout=120)
    assert "grown" in r.stdout


@pytest.mark.parametrize("signals,exit_every", [(50, 0), (0, 97)], ids=["ctrl-c", "system-exit"])
def test_a_loop_going_on_after_each_interrupt_gets_every_reply_once_in_order(signals, exit_every):
    """KeyboardInterrupt (SIGINT, default handler, at random moments) or SystemExit from the
    callable, caught each time by a program that goes on with its next chunk while two other
    threads feed the same parser: no reply lost (apart from those whose callable was cut) or
    delivered twice. Each signal goes once the program has counted the one before (on a loaded
    machine a second signal could otherwise land in its except clause and end it)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.join(ROOT, "tests"), env.get("PYTHONPATH", "")] if p)
    body = kit_feed_bound.kit_stream_interrupted_again_and_again
    child = subprocess.Popen([sys.executable, "-m", "isolated", f"{body.__module__}:{body.__qualname__}",
                              json.dumps([exit_every, 64 << 10])], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env, cwd=ROOT)
    lines, errors = queue.Queue(), []
    try:
        assert child.stdout.readline() == "looping\n", child.stderr.read()
        readers = [threading.Thread(target=lambda: [lines.put(line) for line in child.stdout], daemon=True),
                   threading.Thread(target=lambda: errors.append(child.stderr.read()), daemon=True)]
        for r in readers:
            r.start()
        time.sleep(0.2)
        for n in range(signals):
            child.send_signal(signal.SIGINT)
            try:
                ack = lines.get(timeout=30)
            except queue.Empty:
                ack = None
            if ack != "caught\n":
                child.kill()
                child.wait()
                for r in readers:
                    r.join(10)
                raise AssertionError(f"signal {n}: {ack!r}, exit {child.returncode}\n{''.join(errors)[-3000:]}")
            time.sleep(random.uniform(0.01, 0.05))
        if not signals:
            time.sleep(1.0)
        child.stdin.write("stop\n")
        child.stdin.close()
        child.wait(60)
        for r in readers:
            r.join(10)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    out, err = "".join(lines.queue), "".join(errors)
    assert child.returncode == 0, f"exit {child.returncode}\n{out}\n{err[-3000:]}"
    interrupts = int(out.split("interrupts ")[1].split()[0])
    assert interrupts == signals, out


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than any limit leaves")
@pytest.mark.parametrize("where", ["other-thread", "own-callable"])
def test_a_chunk_whose_copy_cannot_be_allocated_raises_memory_error(run_isolated, where):
    r = run_isolated(kit_feed_bound.chunk_whose_copy_cannot_be_allocated, where, 400 << 20, timeout=60)
    assert "MemoryError, and the parser goes on" in r.stdout
