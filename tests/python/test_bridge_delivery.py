"""How awaited results reach their event loop: on the caller's own loop and thread, from several
loops at once, on a loop that cannot watch a descriptor, at once for a call that needs no bus, and
not at all (one warning line) once the loop is closed; a call with no running loop says what to
do."""
import asyncio
import gc
import importlib.util
import os
import sys
import threading

import pytest

wv = pytest.importorskip("wv_zelto_sdk")
z = wv.zelto

from isolated import bridge  # noqa: E402


def test_each_loop_gets_its_own_results_on_its_own_thread(hand):
    async def open_():
        return await z.modbus_open(hand.path, z.Baudrate.Baud115200)

    async def close(c):
        await z.modbus_close(c)

    client = asyncio.run(open_())
    seen = {}

    def worker(name):
        async def body():
            me = threading.get_ident()
            loop = asyncio.get_running_loop()
            threads, values = set(), []
            for _ in range(20):
                f = client.get_device_sn(1) if name == "a" else client.get_sku_type(1)
                assert f.get_loop() is loop
                f.add_done_callback(lambda _f: threads.add(threading.get_ident()))
                values.append(await f)
            return me, threads, values

        seen[name] = asyncio.run(body())

    threads = [threading.Thread(target=worker, args=(n,)) for n in "ab"]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    for name, expected in (("a", "ZH1T-SIM-0001"), ("b", z.SkuType.MediumRight)):
        me, callback_threads, values = seen[name]
        assert callback_threads == {me}
        assert values == [expected] * 20
    asyncio.run(close(client))


def test_a_loop_awaiting_two_ports_gets_each_answer_and_its_descriptors_go_with_it(hand):
    """A loop watches the ports its calls wait on (armed per call in a set of its own): calls on
    two ports awaited together each get their own port's answer, also while the loop is woken by
    either port, and the loop's descriptors are released when the loop goes."""
    from sim.sim_hand import REG_SKU, SimHand

    other = SimHand("V1Touch").start()
    other.bank.set_holding(1, REG_SKU, [int(z.SkuType.SmallLeft)])
    try:
        async def round_():
            a = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            b = await z.modbus_open(other.path, z.Baudrate.Baud115200)
            for _ in range(10):
                got = await asyncio.gather(a.get_sku_type(1), b.get_sku_type(1), a.get_device_sn(1),
                                           b.get_sku_type(1), a.get_sku_type(1))
                assert got == [z.SkuType.MediumRight, z.SkuType.SmallLeft, "ZH1T-SIM-0001",
                               z.SkuType.SmallLeft, z.SkuType.MediumRight]
            await z.modbus_close(a)
            await z.modbus_close(b)

        asyncio.run(round_())
        gc.collect()
        before = len(os.listdir("/proc/self/fd"))
        for _ in range(15):
            asyncio.run(round_())
        gc.collect()
        # Each loop had an eventfd and an epoll set of its own: none may outlive it.
        assert len(os.listdir("/proc/self/fd")) - before < 5
    finally:
        other.stop()


def test_a_busy_loop_does_not_hold_up_the_exchange(hand):
    """The worker does the whole exchange whether or not the awaiting loop's thread runs: a loop
    that blocks right after the call (longer than an attempt's deadline) still gets the answer,
    and the hand saw one request, not a retry."""
    import time

    async def body():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        before = len(hand.recorded())
        for _ in range(3):
            call = c.get_sku_type(1)
            time.sleep(0.15)  # the loop's thread is busy: the reply comes meanwhile
            assert await call == z.SkuType.MediumRight
        sent = len(hand.recorded()) - before
        await z.modbus_close(c)
        return sent

    assert asyncio.run(body()) == 3


def test_a_loop_without_descriptor_watching_still_gets_results_and_failures(hand):
    loop = bridge.NoReaderLoop()
    try:
        async def body():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            assert await c.get_device_sn(1) == "ZH1T-SIM-0001"
            await z.modbus_close(c)
            with pytest.raises(RuntimeError, match="Error getting device sn: "):
                await c.get_device_sn(1)

        loop.run_until_complete(body())
    finally:
        loop.close()


def test_a_call_that_needs_no_bus_is_resolved_when_it_returns(run_isolated):
    run_isolated(bridge.call_without_bus_resolves_at_once, timeout=60)


UVLOOP = pytest.mark.skipif(importlib.util.find_spec("uvloop") is None, reason="uvloop not installed")


@pytest.mark.serial
@pytest.mark.parametrize("kind, late, count", [
    ("asyncio", 0, 1),  # the README's hand, answering at once
    ("asyncio", 0.03, 1),
    pytest.param("uvloop", 0.03, 1, marks=UVLOOP),
    ("no-reader", 0.03, 1),  # served without a scheduler: the module does not see the loop close
    ("asyncio", 0.03, 2),  # the second call waits for the bus as the loop closes: it never goes out
])
def test_a_call_left_unawaited_as_its_loop_closes_writes_once_and_says_so_in_one_line(run_isolated, kind, late,
                                                                                      count):
    """The call starts at once and its request goes out once: the loop's close stops it before
    another attempt, and stderr holds no traceback, only one line naming each call when the loop
    closed before the reply (at most that when the reply was quicker)."""
    r = run_isolated(bridge.call_left_unawaited_at_loop_end, kind, late, count, timeout=60)
    assert "writes: 1\n" in r.stdout, r.stdout + r.stderr
    assert "Traceback" not in r.stderr and "Event loop is closed" not in r.stderr, r.stderr
    naming = [line for line in r.stderr.splitlines() if "set_finger_positions" in line]
    line = ("PyModbusClient.set_finger_positions(): its event loop closed before the call's outcome reached it; "
            "the call stops where it is and its outcome is dropped (await each call before its loop ends)")
    if "closed before the reply: True" in r.stdout:
        assert naming == [line] * count, r.stderr
    else:
        assert naming in ([], [line]) and count == 1, r.stdout + r.stderr


NO_LOOP_NOTE = (
    "Make hand calls inside a running asyncio event loop, for example in an `async def main()` run by "
    "`asyncio.run(main())`. `loop.run_until_complete(hand.method(...))` makes the call before the loop runs: "
    "pass it a coroutine that makes the call. From another thread, hand such a coroutine to the loop's thread "
    "with `asyncio.run_coroutine_threadsafe(coro, loop)`.")


def in_plain_code(call):
    call()


def in_run_until_complete(call):
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(call())
    finally:
        loop.close()


def in_a_worker_thread(call):
    failed = []

    def body():
        try:
            call()
        except BaseException as e:  # handed to the test's thread
            failed.append(e)

    t = threading.Thread(target=body)
    t.start()
    t.join(timeout=10)
    if failed:
        raise failed[0]


@pytest.mark.parametrize("pattern", [in_plain_code, in_run_until_complete, in_a_worker_thread])
def test_a_call_with_no_running_loop_raises_asyncios_error_with_a_note_on_what_to_do(hand, pattern):
    async def open_():
        return await z.modbus_open(hand.path, z.Baudrate.Baud115200)

    async def close():
        await z.modbus_close(client)

    client = asyncio.run(open_())
    before = len(hand.recorded())
    calls = [lambda: client.get_device_sn(1), lambda: z.modbus_open(hand.path, z.Baudrate.Baud115200)]
    for call in calls:
        with pytest.raises(RuntimeError) as caught:
            pattern(call)
        e = caught.value
        assert type(e) is RuntimeError and str(e) == "no running event loop"
        if sys.version_info >= (3, 11):
            assert e.__notes__ == [NO_LOOP_NOTE]
        else:
            assert not hasattr(e, "__notes__")
    # No task started: the hand saw nothing.
    assert len(hand.recorded()) == before
    asyncio.run(close())
