"""Bodies for test_loops_share_link.py that need a process of their own (a touch stream set up once,
loops closed under calls still on the line), and the loop-in-a-thread helper the tests share."""
import asyncio
import gc
import json
import logging
import os
import threading
import time

import wv_zelto_sdk as wv
from isolated.common import Records, wait_for
from sim.sim_action_touch import ActionTouchBank, touch_block
from sim.sim_hand import Fault, SimHand

z = wv.zelto
SN = "ZH1T-SIM-0001"  # the simulated V1Touch hand's serial number
# The hand's reply to a request is its attempt's if it comes within the attempt's 50 ms: a round
# whose simulated hand (a thread of this process) answered later than this proves nothing.
TIMELY = 0.045


class LoopThread:
    """An event loop running forever in a thread of its own; coroutines are handed to it."""

    def __init__(self, name):
        self.loop = asyncio.new_event_loop()
        self.ident = None
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        started = threading.Event()
        self.loop.call_soon(started.set)
        self.thread.start()
        assert started.wait(10), f"{name} did not start"

    def _run(self):
        self.ident = threading.get_ident()
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def submit(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop)

    def run(self, coro, limit=20):
        return self.submit(coro).result(limit)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        assert not self.thread.is_alive(), "a loop did not stop"
        self.loop.close()


def plain(value):
    """An answer as a comparable value (register lists as lists)."""
    return list(value) if isinstance(value, list) else value


def watched(future, threads):
    """The call's awaitable, checked to belong to the running loop; the thread that resolves it is
    added to `threads`."""
    assert future.get_loop() is asyncio.get_running_loop()
    future.add_done_callback(lambda _f: threads.add(threading.get_ident()))
    return future


async def open_link(path):
    return await z.modbus_open(path, z.Baudrate.Baud115200)


async def close_link(client):
    return await z.modbus_close(client)


def timely(hand):
    """Whether every request the hand got since its record was cleared had its reply within an
    attempt (or none, where it was told to stay silent)."""
    return all(r.fault == "silence" if r.replied_at is None else r.replied_at - r.received_at <= TIMELY
               for r in hand.recorded())


def counts():
    return {"threads": len(os.listdir("/proc/self/task")), "fds": len(os.listdir("/proc/self/fd"))}


def settled_counts(want=None):
    # Clients held by finished threads' frames go with a collection; workers end their waits.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.05)
        if want is None or counts() == want:
            break
    return counts()


def _positions_of(rnd):
    return [100 + rnd + i for i in range(6)]


def _speeds_of(rnd):
    return [700 + rnd + i for i in range(6)]


def stream_runs_beside_another_loops_calls():
    """A touch stream polls the hand on one link while another thread's loop makes calls on it,
    through the streaming client and through a client of its own: every call gets its own answer,
    the stream delivers during and after the calls, and after stop and close the process has the
    threads and descriptors it had before."""
    records = Records()
    z.init_config(z.ZeltoFirmwareType.V1Touch, z.ZeltoProtocolType.Modbus)
    bank = ActionTouchBank("V1Touch")
    bank.set_touch_source(1, lambda n: touch_block([10 * (n % 3)] * 13))
    hand = SimHand("V1Touch", bank=bank).start()
    delivered = []
    wv.set_touch_sensor_callback(lambda slave, results: delivered.append((slave, len(results))))

    def calls_from_another_loop(streaming, rnd):
        async def body():
            me, resolved_on, wrong = threading.get_ident(), set(), []
            own = await open_link(hand.path)
            for i in range(40):
                client = (streaming, own)[i % 2]
                want = [(client.get_finger_positions, _positions_of(rnd)), (client.get_finger_speeds, _speeds_of(rnd)),
                        (client.get_device_sn, SN)]
                got = await asyncio.wait_for(asyncio.gather(*[watched(call(1), resolved_on) for call, _ in want]), 10)
                wrong += [(g, w) for g, (_, w) in zip(got, want) if plain(g) != w]
            return me, resolved_on, wrong

        out = {}

        def run():
            try:
                out["result"] = asyncio.run(body())
            except BaseException as e:  # reported by the streaming loop
                out["error"] = repr(e)

        return threading.Thread(target=run, name=f"caller-{rnd}"), out

    async def session(rnd):
        bank.set_input(1, 2000, _positions_of(rnd))
        bank.set_input(1, 2006, _speeds_of(rnd))
        c = await open_link(hand.path)
        assert await c.start_touch_sensor_stream(1, 0, 1) == ()
        await wait_for(lambda: len(delivered) >= 3)
        caller, out = calls_from_another_loop(c, rnd)
        during = len(delivered)
        caller.start()
        await wait_for(lambda: not caller.is_alive(), 30, lambda: "the other loop's calls hung")
        assert "error" not in out, out["error"]
        me, resolved_on, wrong = out["result"]
        assert wrong == [], wrong
        assert resolved_on == {me}, "a call was resolved off its loop's thread"
        assert len(delivered) > during, "the stream stopped delivering while the other loop called"
        after = len(delivered)
        await wait_for(lambda: len(delivered) >= after + 3, 5, lambda: "the stream stopped after the calls")
        assert await c.stop_touch_sensor_stream(1) == ()
        assert await z.modbus_close(c) == ()
        polls = bank.polls(1)
        await asyncio.sleep(0.3)  # at most the cycle under way completes after the stop
        assert bank.polls(1) <= polls + 1, "the stream outlived its stop and close"

    # The first session starts the runtime and whatever threads it keeps: part of the starting count.
    asyncio.run(session(0))
    before = settled_counts()
    for rnd in (1, 2, 3):
        asyncio.run(session(rnd))
    after = settled_counts(before)
    assert after == before, f"{before} -> {after}"
    assert all(d == (1, 13) for d in delivered), delivered[:5]
    assert records.messages(level=logging.ERROR) == [], records.messages(level=logging.ERROR)
    hand.stop()
    print("done", flush=True)


# How a loop ends while its call waits on the link:
#   "run, call pending": asyncio.run returns with the call's awaitable never awaited
#   "run, task cancelled": asyncio.run cancels the task still awaiting the call as it shuts down
#   "closed, call pending": run_until_complete returns, then the loop is closed without a shutdown
LOOP_ENDS = ("run, call pending", "run, task cancelled", "closed, call pending")
# What the hand does with that call: answers late within the attempt, or stays silent for all three.
HELD = {"late": (Fault("late", delay=0.03), 1), "silence": (Fault("silence"), 3)}


def loop_closes_while_its_call_waits():
    """A thread's loop ends while its speeds read is held by the hand; another thread's loop calls on
    the same link meanwhile and after: it gets its own answers (positions, of the same shape as the
    held reply, and the serial number), on its own thread, and the process lives on."""
    logging.getLogger("wv_zelto_sdk").setLevel(logging.CRITICAL)  # the silent hand's retry warnings
    # but the line that names a call whose loop closed first
    logging.getLogger("wv_zelto_sdk.python.zelto.modbus_client").setLevel(logging.WARNING)
    hand = SimHand("V1Touch").start()
    other = LoopThread("other-loop")
    shared = other.run(open_link(hand.path))

    async def others_calls(rnd):
        resolved_on = set()
        got = await asyncio.wait_for(asyncio.gather(
            watched(shared.get_finger_positions(1), resolved_on), watched(shared.get_device_sn(1), resolved_on)), 10)
        return [plain(g) for g in got], resolved_on

    def ending_loop(how, own_client, request_out):
        async def body():
            c = await open_link(hand.path) if own_client else shared
            call = c.get_finger_speeds(1)
            if how == "run, task cancelled":
                async def awaiting():
                    return await call
                asyncio.ensure_future(awaiting())
            await wait_for(lambda: any(r.address == 2006 for r in hand.recorded()), 5)
            request_out.set()

        if how.startswith("run"):
            asyncio.run(body())
        else:
            loop = asyncio.new_event_loop()
            loop.run_until_complete(body())
            loop.close()

    rounds, kept, pending = 0, 0, 0
    for how in LOOP_ENDS:
        for own_client in (True, False):
            for fault, times in HELD.values():
                for _ in range(2):
                    rnd = rounds
                    rounds += 1
                    pending += how != "run, task cancelled"
                    hand.bank.set_input(1, 2000, _positions_of(rnd))
                    hand.bank.set_input(1, 2006, _speeds_of(rnd))
                    hand.clear_requests()
                    hand.faults.rule(lambda r: r.address == 2006, fault, times=times)
                    request_out = threading.Event()
                    failure = []

                    def run():
                        try:
                            ending_loop(how, own_client, request_out)
                        except BaseException as e:
                            failure.append(repr(e))

                    ending = threading.Thread(target=run, name=f"ending-loop-{rnd}")
                    ending.start()
                    assert request_out.wait(10), (how, failure)
                    meanwhile = other.submit(others_calls(rnd))  # queued behind the held exchange
                    ending.join(10)
                    assert not ending.is_alive() and failure == [], (how, failure)
                    during, resolved_during = meanwhile.result(20)
                    later, resolved_later = other.run(others_calls(rnd))
                    time.sleep(0.2)  # the held call has run out its attempts
                    hand.faults.clear()
                    assert resolved_during | resolved_later == {other.ident}, how
                    if timely(hand):
                        kept += 1
                        want = [_positions_of(rnd), SN]
                        assert (during, later) == (want, want), (how, own_client, fault.kind, during, later)
    later, _ = other.run(others_calls(rounds))
    assert later == [_positions_of(rounds - 1), SN], later  # the bank still holds the last round's values
    other.close()
    hand.stop()
    print(json.dumps({"rounds": rounds, "kept": kept, "pending": pending}), flush=True)
