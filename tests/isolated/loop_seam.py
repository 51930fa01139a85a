"""Bodies for test_loop_seam.py: where the module's calls meet the event loops that await them. A
closed port leaves no loop watching its descriptor number; a loop that does not turn holds no other
loop's calls; interpreter exit with loops in daemon threads; Ctrl-C during a loop of calls; and the
threads an awaited call runs on."""
import asyncio
import logging
import socket
import subprocess
import sys
import threading
import time

import wv_zelto_sdk as wv
from isolated.common import interrupt_at, slow_canfd_hand
from isolated.loops_share_link import LoopThread, timely
from sim.sim_hand import Fault, SimHand

z = wv.zelto
SN = "ZH1T-SIM-0001"


def new_loop(kind):
    if kind == "uvloop":
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def run_on(kind, coro_fn):
    loop = new_loop(kind)
    try:
        return loop.run_until_complete(coro_fn())
    finally:
        loop.close()


async def next_file_works(what):
    """The next file this process opens (the closed port's number, most likely) serves this loop."""
    loop = asyncio.get_running_loop()
    if what == "socketpair":
        a, b = socket.socketpair()
        got = loop.create_future()
        loop.add_reader(a.fileno(), lambda: got.done() or got.set_result(a.recv(16)))
        try:
            b.send(b"ping")
            assert await asyncio.wait_for(got, 3) == b"ping", "no data"
        finally:
            loop.remove_reader(a.fileno())
            a.close()
            b.close()
    else:
        proc = await asyncio.create_subprocess_exec(
            sys.executable, "-c", "print('pong')", stdout=subprocess.PIPE)
        out, _ = await asyncio.wait_for(proc.communicate(), 3)
        assert out.strip() == b"pong", out


def next_descriptor_after_close(what, loop_kind, how):
    """After the port is closed, the next descriptor works on the loop that watched the port, and
    on another loop that watched it too (`how`: "alone" or "shared" with a loop in a thread)."""
    hand = SimHand("V1Touch").start()
    other = LoopThread("other") if how == "shared" else None

    async def main():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        assert await c.get_device_sn(1) == SN  # this loop now watches the port
        if other is not None:
            async def call():
                return await c.get_device_sn(1)
            assert other.run(call()) == SN  # and so does the other one
        assert await z.modbus_close(c) == ()
        await next_file_works(what)
        if other is not None:
            other.run(next_file_works(what))

    run_on(loop_kind, main)
    if other is not None:
        other.close()
    hand.stop()
    print("ok", flush=True)


def other_loop_goes_on_while_a_loop_does_not_turn(how):
    """A loop whose calls wait for the bus lock stops turning (`how`: "idle", a kept loop between
    run_until_complete calls; or "ended", its thread ends and the futures are kept): another
    loop's calls on the same port go on, answered and none timed out, for 5 s. An idle loop's
    calls are answered once it turns again."""
    hand = SimHand("V1Touch").start()
    hand.faults.rule(lambda r: True, Fault("late", delay=0.005))  # the lock is held most of the time
    stop = threading.Event()
    answered, timed_out = [], []

    def other():
        async def run():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            while not stop.is_set():
                try:
                    assert await asyncio.wait_for(c.get_device_sn(1), 2) == SN
                    answered.append(time.monotonic())
                except asyncio.TimeoutError:
                    timed_out.append(time.monotonic())
        asyncio.run(run())

    th = threading.Thread(target=other, daemon=True)
    th.start()
    while len(answered) < 5:
        time.sleep(0.01)

    async def start_calls():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        return c, [c.get_device_sn(1) for _ in range(3)]  # some of them wait for the lock

    kept = []
    if how == "idle":
        loop = asyncio.new_event_loop()
        kept.append(loop.run_until_complete(start_calls()))
    else:
        def ends():
            loop = asyncio.new_event_loop()
            kept.append((loop, loop.run_until_complete(start_calls())))
        t = threading.Thread(target=ends)
        t.start()
        t.join(10)
    before = len(answered)
    time.sleep(5)
    during = len(answered) - before
    stop.set()
    th.join(10)
    assert not timed_out, f"{len(timed_out)} calls timed out while a loop did not turn ({during} answered)"
    assert during >= 50, f"only {during} calls answered in 5 s while a loop did not turn"
    if how == "idle":
        _, futures = kept[0]
        got = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), 5))
        assert got == [SN] * 3, got
    hand.stop()
    print("ok", during, flush=True)


def canfd_loop_blocked_leaves_the_bus(block):
    """A CAN FD call's loop blocks right after the call went out: another loop's calls on the bus
    stay quick meanwhile."""
    slow_canfd_hand(0.002)
    started, stop = threading.Event(), threading.Event()
    slowest = []

    def other():
        async def run():
            c = await z.canfd_open(z.BaudrateCAN.Baud1Mbps, 1)
            started.set()
            worst = 0.0
            while not stop.is_set():
                t0 = time.monotonic()
                await asyncio.wait_for(c.get_device_sn(1), 10)
                worst = max(worst, time.monotonic() - t0)
            slowest.append(worst)
        asyncio.run(run())

    th = threading.Thread(target=other)
    th.start()
    assert started.wait(10)

    async def blocker():
        c = await z.canfd_open(z.BaudrateCAN.Baud1Mbps, 1)
        fut = c.get_device_sn(1)
        time.sleep(block)  # right after the call went out, the loop does not turn
        await fut

    asyncio.run(blocker())
    stop.set()
    th.join(30)
    assert slowest and slowest[0] < 0.3, f"another loop's call took {slowest} s"
    print("ok", slowest, flush=True)


def exit_with_daemon_loops_on_one_port(loops, delay):
    """Daemon threads run event loops that call on one shared port while the interpreter exits."""
    hand = SimHand("V1Touch").start()
    calling = threading.Semaphore(0)

    def loop_forever():
        async def run():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            calling.release()
            while True:
                try:
                    await asyncio.wait_for(c.get_device_info(1), 0.05)
                except (asyncio.TimeoutError, RuntimeError):
                    pass
        asyncio.run(run())

    for _ in range(loops):
        threading.Thread(target=loop_forever, daemon=True).start()
    for _ in range(loops):
        calling.acquire(timeout=10)
    time.sleep(delay)
    print("main done", flush=True)


def calls_until_interrupted(runner):
    """Awaited calls in a loop until Ctrl-C; prints "calling" once they run."""
    hand = SimHand("V1Touch").start()

    async def main():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        n = 0
        while True:
            assert await c.get_sku_type(1) is not None
            n += 1
            if n == 20:
                print("calling", flush=True)

    if runner == "asyncio.run":
        asyncio.run(main())
    else:
        asyncio.new_event_loop().run_until_complete(main())


def logging_handler_interrupted_inside_a_call():
    """A KeyboardInterrupt raised inside a logging handler that a hand call runs on the loop's
    thread (its refusal line, written before any traffic) ends the call with it; the client then
    answers the next call."""
    interrupt_at("wv_zelto_sdk.python.zelto.modbus_client", "Error setting serialport device id", logging.INFO)
    hand = SimHand("V1Touch").start()
    loop = asyncio.new_event_loop()

    async def opened():
        return await z.modbus_open(hand.path, z.Baudrate.Baud115200)

    c = loop.run_until_complete(opened())

    async def call(method, *args):
        return await getattr(c, method)(*args)

    try:
        loop.run_until_complete(call("set_slave_id", 1, 0))
    except KeyboardInterrupt:
        pass
    else:
        raise AssertionError("the call resolved")
    assert loop.run_until_complete(call("get_device_sn", 1)) == SN
    hand.stop()
    print("ok", flush=True)


def call_stays_on_its_loop_thread():
    """After a warm-up, awaited single-register calls and get_device_info are written, read and
    resolved on the loop's own thread: nothing is queued to the loop from another thread, the loop
    is never woken, and no step of the call runs on a worker."""
    hand = SimHand("V1Touch").start()
    counts = wv._seam_counts

    async def main():
        me = threading.get_ident()
        resolved_on = set()
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)

        def watched(f):
            f.add_done_callback(lambda _f: resolved_on.add(threading.get_ident()))
            return f

        for _ in range(10):  # warm-up: the loop's scheduler and its watch of the port
            await c.get_sku_type(1)
            await c.get_device_info(1)
        rounds = {}
        for name, call in (("single register", lambda: c.get_sku_type(1)),
                           ("get_device_info", lambda: c.get_device_info(1))):
            # A round where the hand (a thread of this process) answered past an attempt's
            # deadline, the machine being busy, proves nothing: its deadline ends a wait from the
            # worker. Such a round is made again.
            for _ in range(5):
                hand.clear_requests()
                before = counts()
                for _ in range(50):
                    assert await watched(call()) is not None
                after = counts()
                rounds[name] = {k: after[k] - before[k] for k in before}
                if timely(hand):
                    break
            hand_got = len(hand.recorded())
            assert hand_got >= 50, f"{name}: {hand_got} requests"  # every call reached the hand
        assert resolved_on == {me}, f"resolved on other threads: {resolved_on - {me}}"
        moved = {name: d for name, d in rounds.items() if any(d.values())}
        assert not moved, f"calls left the loop's thread: {moved}"
        await z.modbus_close(c)

    asyncio.run(main())
    hand.stop()
    print("ok", flush=True)
