"""How awaited results reach their event loop: on the caller's own loop and thread, from several
loops at once, on a loop that cannot watch a descriptor, at once for a call that needs no bus, and
not at all (one error printed) once the loop is closed."""
import asyncio
import threading

import pytest

from sim.sim_hand import SimHand

wv = pytest.importorskip("wv_zelto_sdk")
z = wv.zelto


@pytest.fixture
def hand():
    h = SimHand("V1Touch").start()
    yield h
    h.stop()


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
    run_isolated(
        """
        import asyncio
        import wv_zelto_sdk as wv
        z = wv.zelto
        z.init_config(z.ZeltoFirmwareType.V1Basic, z.ZeltoProtocolType.Modbus)
        client = z.PyModbusClient("", 5000, 1, True)  # soft-gated: no register operation

        async def main():
            f = client.get_led_enabled(1)
            assert f.done() and f.result() is False
            assert await client.get_led_enabled(1) is False

        asyncio.run(main())
        """,
        timeout=60,
    )


def test_a_result_after_the_loop_closed_is_dropped_with_one_error(run_isolated):
    r = run_isolated(
        """
        import asyncio, time
        from sim.sim_hand import Fault, SimHand
        import wv_zelto_sdk as wv
        z = wv.zelto
        hand = SimHand("V1Touch").start()
        hand.faults.rule(lambda r: r.address == 901, Fault("late", delay=0.3), times=1)

        async def main():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            c.get_sku_type(1)  # never awaited: its reply comes after the loop has closed
            await asyncio.sleep(0.05)

        asyncio.run(main())
        time.sleep(1.0)
        print("main done", flush=True)
        """,
        timeout=60,
    )
    assert "main done" in r.stdout
    assert r.stderr.count("RuntimeError: Event loop is closed") == 1
