"""A storm of event loops on one serial client: four loops on threads of their own share one
client; calls are awaited, gathered, timed out, cancelled from the loop and from another thread,
and their loops' threads blocked right after a call starts, while the simulated hand answers one
request in ten badly (late inside the answer window, straddling it, after it inside the quiet
time, not at all, bad checksum, garbage, short). No call gets another call's answer, no request
reaches the hand early, and every call ends.

A request is early when it reaches the hand before the previous exchange's answer window plus
the quiet time has passed (after a faulty reply or none), counted from the end of the previous
request as the hand received it; the late replies come 3 ms (the hand's stated margin) inside
that edge, so a client that measured its window from anything earlier than its request going
out takes them or sends early.

Why it cannot fail because the machine is loaded: the hand runs in a process of its own, on a
processor of its own where the machine has more than two (this process keeps off it), with
real-time scheduling or a lower nice value where permitted; it keeps bounds on when each request
arrived (it looks at the line every millisecond): its promises run from the earliest, and a
request is early only when even its latest possible arrival is, so a hand that notes a request
late neither moves a reply across the edge nor sees a request early that was not; it notes every
reply that went out
more than its margin after its promise (such a reply may have crossed the edge), and every stall
of its own process (a heartbeat thread that wakes late): an early request with such a stall
around it is counted apart, as unproven, and a storm in which the hand broke a promise or
stalled proves nothing either way: it is skipped if it went wrong, never failed.
WV_STORM_SECONDS sets each storm's length (the sanitizer run keeps it short). bench/storm.py runs the same storm for minutes.
"""
import importlib.util
import json
import os

import pytest

pytest.importorskip("wv_zelto_sdk")

from isolated import storm  # noqa: E402

SECONDS = float(os.environ.get("WV_STORM_SECONDS", "12"))
LOOPS = ["asyncio"] + (["uvloop"] if importlib.util.find_spec("uvloop") else [])


@pytest.mark.long
@pytest.mark.parametrize("loop_kind", LOOPS)
def test_a_storm_of_loops_on_one_client_gets_every_answer_right(run_isolated, loop_kind):
    r = run_isolated(storm.storm_run, SECONDS, loop_kind, timeout=SECONDS + 240)
    figures = json.loads(r.stdout.strip().splitlines()[-1])
    client, hand = figures["client"], figures["hand"]
    what = f"seed {figures['seed']}, hand priority {figures['priority']}: {json.dumps(figures)[:3000]}"
    assert client["loop_failures"] == [], what
    assert client["unfinished"] == 0, what
    if (client["wrong"] or hand["inside_window"]) and (hand["promises_broken"] or hand["stalls"]):
        pytest.skip(f"the simulated hand broke {hand['promises_broken']} promises and stalled {hand['stalls']} "
                    f"times on a loaded machine; {what}")
    assert client["wrong"] == 0, what
    assert hand["inside_window"] == 0, what
    # The storm did what it says: answers, calls given up, faulty replies (a few times fewer than
    # a quiet machine gives, so that the slower sanitizer build passes them too).
    assert client["answers"] >= 5 * SECONDS and client["cancelled"] >= SECONDS, what
    assert hand["faulty"] >= SECONDS, what


def test_the_storm_hand_sees_a_request_inside_an_open_window_and_its_own_late_replies():
    """The judge the storm relies on: a request right after a garbage reply arrives inside the
    previous exchange's window; one after the window has passed does not."""
    import select
    import time

    from sim.sim_hand import with_crc
    from sim.storm_hand import StormFault, StormHand

    hand = StormHand(seed=1)
    script = [StormFault("garbage"), None, None]
    hand.faults.next_for = lambda req: script.pop(0)
    hand.start()
    fd = os.open(hand.path, os.O_RDWR | os.O_NOCTTY)
    try:
        request = with_crc(bytes([1, 4, 0x07, 0xD0, 0, 6]))

        def exchange():
            os.write(fd, request)
            assert select.select([fd], [], [], 2)[0]
            time.sleep(0.01)
            return os.read(fd, 256)

        exchange()
        exchange()  # at once: inside the garbage reply's window
        exchange()  # right after an answered one: fine
        report = hand.report()
    finally:
        os.close(fd)
        hand.stop()
    assert report["requests"] == 3 and report["promises"] == 3, report
    # Counted apart as unproven where the hand's own process stalled meanwhile.
    assert report["inside_window"] + report["inside_window_unproven"] == 1, report
