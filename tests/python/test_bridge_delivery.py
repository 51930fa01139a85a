"""How awaited results reach their event loop: on the caller's own loop and thread, from several
loops at once, on a loop that cannot watch a descriptor, at once for a call that needs no bus, and
not at all (one error printed) once the loop is closed."""
import asyncio
import gc
import os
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


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors (as some loops on other platforms)."""

    def add_reader(self, *args):
        raise NotImplementedError


def test_a_loop_without_descriptor_watching_still_gets_results_and_failures(hand):
    loop = NoReaderLoop()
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


def test_a_result_after_the_loop_closed_is_dropped_with_one_error(run_isolated):
    r = run_isolated(bridge.result_after_loop_closed, timeout=60)
    assert "main done" in r.stdout
    assert r.stderr.count("RuntimeError: Event loop is closed") == 1
