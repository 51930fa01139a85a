"""One link shared by event loops of several threads: calls made at once from every loop each get
their own answer on their own loop's thread; a call cancelled mid-exchange never answers another
loop's call; a touch stream and another loop's calls share the link; a loop that ends under a call
still on the line leaves the other loops working."""
import asyncio
import json
import random
import threading
import time
import traceback

import pytest

wv = pytest.importorskip("wv_zelto_sdk")
z = wv.zelto

from isolated import loops_share_link as shared_link  # noqa: E402
from isolated.loops_share_link import SN, LoopThread, close_link, open_link, plain, timely, watched  # noqa: E402
from sim.sim_hand import Fault  # noqa: E402

FW = "V1.3.2-touch"
POSITIONS = [11, 22, 33, 44, 55, 66]  # input registers 2000..2005
SPEEDS = [301, 302, 303, 304, 305, 306]  # input registers 2006..2011: same shape, other values
# Two pairs of calls whose replies have one shape and differ in their values.
CALLS = {
    "positions": (lambda c: c.get_finger_positions(1), POSITIONS),
    "speeds": (lambda c: c.get_finger_speeds(1), SPEEDS),
    "sn": (lambda c: c.get_device_sn(1), SN),
    "fw": (lambda c: c.get_device_fw_version(1), FW),
}


def in_threads(n, body):
    """Runs `body(i)` in n threads at once; returns their results. A thread that raised or did not end
    within a generous bound fails the test."""
    results, failures = [None] * n, []

    def run(i):
        try:
            results[i] = body(i)
        except BaseException:
            failures.append((i, traceback.format_exc()))

    threads = [threading.Thread(target=run, args=(i,), name=f"loop-{i}") for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a loop's calls hung"
    assert failures == [], "\n".join(f"thread {i}:\n{text}" for i, text in failures)
    return results


@pytest.mark.parametrize("loops", [2, 4])
@pytest.mark.parametrize("clients", ["one per loop", "one for all loops"])
def test_loops_of_several_threads_calling_at_once_each_get_their_own_answers(hand, loops, clients):
    hand.bank.set_input(1, 2000, POSITIONS)
    hand.bank.set_input(1, 2006, SPEEDS)
    common = asyncio.run(open_link(hand.path))
    seed = random.randrange(1 << 30)
    all_ready = threading.Barrier(loops)

    async def calls(i):
        rng = random.Random(seed + i)
        me, resolved_on, wrong = threading.get_ident(), set(), []
        client = await open_link(hand.path) if clients == "one per loop" else common
        all_ready.wait(10)  # every loop's calls start together
        for _ in range(40):
            names = [rng.choice(list(CALLS)) for _ in range(rng.randrange(1, 6))]
            futures = [watched(CALLS[name][0](client), resolved_on) for name in names]
            got = await asyncio.wait_for(asyncio.gather(*futures), 10)
            wrong += [(name, g) for name, g in zip(names, got) if plain(g) != CALLS[name][1]]
        return me, resolved_on, wrong

    for me, resolved_on, wrong in in_threads(loops, lambda i: asyncio.run(calls(i))):
        assert wrong == [], f"seed {seed}: answers of other calls: {wrong[:5]}"
        assert resolved_on == {me}, f"seed {seed}: a call was resolved off its loop's thread"
    assert hand.overlaps() == [], "a request went out before the previous reply"
    assert asyncio.run(close_link(common)) == ()


async def cancelled_mid_exchange(client, how, delay):
    """Makes a speeds read and gives it up after `delay` seconds; its answer if it came first."""
    call = client.get_finger_speeds(1)
    if how == "task.cancel":
        async def awaiting():
            return await call

        task = asyncio.ensure_future(awaiting())
        await asyncio.sleep(delay)
        task.cancel()
        try:
            return plain(await task)
        except asyncio.CancelledError:
            return None
    try:
        return plain(await asyncio.wait_for(call, delay))
    except asyncio.TimeoutError:
        return None


@pytest.mark.parametrize("how", ["task.cancel", "wait_for"])
def test_a_call_cancelled_mid_exchange_never_answers_another_loops_call(hand, how):
    """Round after round one loop gives up a speeds read (its reply held by the hand for a while, or
    the cancel right after the request went out) and at once another loop, then the first too, read
    positions (a reply of the same shape), speeds (whose registers changed after the cancel) and the
    serial number: every answer is the call's own."""
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    first, second = LoopThread("first-loop"), LoopThread("second-loop")
    rounds, kept, given_up, unanswered = 80, 0, 0, 0
    resolved_on = {first.ident: set(), second.ident: set()}
    try:
        a = first.run(open_link(hand.path))
        b = second.run(open_link(hand.path))

        async def reads(client, resolved_on):
            got = await asyncio.wait_for(asyncio.gather(
                watched(client.get_finger_positions(1), resolved_on), watched(client.get_finger_speeds(1), resolved_on),
                watched(client.get_device_sn(1), resolved_on)), 10)
            return [plain(g) for g in got]

        async def round_(rnd, delay):
            early = await cancelled_mid_exchange(a, how, delay)
            hand.bank.set_input(1, 2006, [600 + rnd] * 6)  # the given-up reply carries the old speeds
            theirs = asyncio.wrap_future(second.submit(reads(b, resolved_on[second.ident])))
            mine = reads(a, resolved_on[first.ident])
            return (early, *await asyncio.gather(mine, theirs, return_exceptions=True))

        for rnd in range(rounds):
            hand.bank.set_input(1, 2000, [500 + rnd] * 6)
            hand.bank.set_input(1, 2006, [300 + rnd] * 6)
            hand.clear_requests()
            if rng.random() < 0.75:
                hand.faults.rule(lambda r: r.address == 2006, Fault("late", delay=rng.uniform(0.005, 0.035)),
                                 times=1)
            delay = 0.0 if rng.random() < 0.2 else rng.uniform(0.0005, 0.025)
            early, mine, theirs = first.run(round_(rnd, delay))
            hand.faults.clear()
            failed = [e for e in (mine, theirs) if isinstance(e, BaseException)]
            # The hand shares this process: on a loaded machine it can read a request so late that
            # the call's three attempts all go unanswered. Such a round proves nothing either way;
            # many of them would be a fault.
            if failed and all("failed after 3 attempts" in str(e) for e in failed):
                unanswered += 1
                time.sleep(1.0)  # the round's other calls, still under way, end first
                continue
            if failed:
                raise failed[0]
            if not timely(hand):
                continue
            kept += 1
            given_up += early is None
            want = [[500 + rnd] * 6, [600 + rnd] * 6, SN]
            assert (mine, theirs) == (want, want), f"seed {seed} round {rnd}: given up after {delay:.4f} s"
            assert early in (None, [300 + rnd] * 6), f"seed {seed} round {rnd}"
            assert hand.overlaps() == [], f"seed {seed} round {rnd}: a request went out before the previous reply"
    finally:
        first.close()
        second.close()
    assert all(threads == {ident} for ident, threads in resolved_on.items()), "a call was resolved off its loop's thread"
    assert unanswered * 8 <= rounds, f"seed {seed}: calls went unanswered in {unanswered} of {rounds} rounds"
    if kept * 2 < rounds:
        pytest.skip(f"the simulated hand kept its timing in {kept} of {rounds} rounds only")
    assert given_up * 4 >= kept, f"seed {seed}: only {given_up} of {kept} calls were given up before their answer"


def test_a_touch_stream_runs_while_another_threads_loop_calls(run_isolated):
    r = run_isolated(shared_link.stream_runs_beside_another_loops_calls, timeout=120)
    assert "done" in r.stdout


def test_a_loop_that_ends_under_its_waiting_call_leaves_the_other_loops_working(run_isolated):
    r = run_isolated(shared_link.loop_closes_while_its_call_waits, timeout=120)
    figures = json.loads(r.stdout.strip().splitlines()[-1])
    assert "Fatal Python error" not in r.stderr
    # The only thing printed: one line for each call whose loop had closed before it ended (a
    # cancelled call has nothing to deliver), and no traceback.
    printed = [line for line in r.stderr.splitlines() if line]
    assert printed == ["PyModbusClient.get_finger_speeds(): its event loop closed before the call's outcome reached "
                       "it; the call stops where it is and its outcome is dropped (await each call before its loop "
                       "ends)"] * figures["pending"], r.stderr[-3000:]
    if figures["kept"] * 2 < figures["rounds"]:
        pytest.skip(f"the simulated hand kept its timing in {figures['kept']} of {figures['rounds']} rounds only")


def test_a_loop_kept_busy_under_its_call_does_not_hold_the_link_for_the_others(hand):
    """A loop whose thread is kept busy right after its call went out (a blocking callback): the
    call's exchange goes on without it once its deadline has passed, so another loop's calls on
    the same link are answered while the busy loop still sleeps; the busy loop's call gets its
    own answer when it runs again."""
    hand.bank.set_input(1, 2000, POSITIONS)
    hand.bank.set_input(1, 2006, SPEEDS)
    stall = 3.0
    started, stall_ends = threading.Event(), []

    async def busy():
        client = await open_link(hand.path)
        call = asyncio.ensure_future(client.get_finger_positions(1))
        await asyncio.sleep(0)  # the request goes out, then the thread blocks
        started.set()
        time.sleep(stall)
        stall_ends.append(time.monotonic())
        got = await asyncio.wait_for(call, 10)
        await close_link(client)
        return plain(got)

    async def other():
        assert started.wait(10)
        client = await open_link(hand.path)
        answers = []
        for _ in range(5):
            answers.append(plain(await asyncio.wait_for(client.get_finger_speeds(1), 10)))
        done = time.monotonic()
        await close_link(client)
        return answers, done

    busy_answer, (answers, other_done) = in_threads(
        2, lambda i: asyncio.run(busy() if i == 0 else other()))
    assert busy_answer == POSITIONS
    assert answers == [SPEEDS] * 5
    assert other_done < stall_ends[0], "the other loop's calls waited for the busy loop"
