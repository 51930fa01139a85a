"""One link per port: clients of one port (and every CAN FD client) share its bus lock; a closed or
vanished port fails at once with the closed error; late replies never answer the next request."""
import asyncio
import logging

import pytest

from isolated import hand_links
from sim.sim_hand import Fault, SimHand

wv = pytest.importorskip("wv_zelto_sdk")
z = wv.zelto


def closed_text(path):
    return f"port {path} is closed; open it again with modbus_open"


def test_two_clients_of_one_port_share_its_bus(hand):
    hand.bank.set_input(1, 2000, [1, 2, 3, 4, 5, 6])  # positions
    hand.bank.set_input(1, 2006, [11, 12, 13, 14, 15, 16])  # speeds

    async def body():
        a = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        b = z.PyModbusClient(hand.path, 115200, 1)
        # 100 calls at once over both clients: none fails, none overlaps another on the line, and
        # each gets its own kind of answer.
        calls = [(a, b)[i % 2].get_finger_positions(1) if i % 4 < 2 else (a, b)[i % 2].get_finger_speeds(1)
                 for i in range(100)]
        results = await asyncio.gather(*calls, return_exceptions=True)
        for i, r in enumerate(results):
            assert r == ([1, 2, 3, 4, 5, 6] if i % 4 < 2 else [11, 12, 13, 14, 15, 16]), (i, r)
        assert hand.overlaps() == []
        # Another rate on the open port is refused; a close through one closes both.
        with pytest.raises(RuntimeError) as other:
            await z.modbus_open(hand.path, z.Baudrate.Baud57600)
        assert str(other.value) == f"Failed to open Modbus context: port {hand.path} is already open at 115200 baud"
        assert await z.modbus_close(a) == ()
        with pytest.raises(RuntimeError) as closed:
            await b.get_sku_type(1)
        assert str(closed.value).endswith(closed_text(hand.path))
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        assert await c.get_sku_type(1) == z.SkuType.MediumRight

    asyncio.run(body())


def test_closed_client_fails_at_once_without_retry_warnings(hand, caplog):
    async def body():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        assert await z.modbus_close(c) == ()
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger="wv_zelto_sdk"):
            for call in (lambda: c.get_device_sn(1), lambda: c.set_slave_id(1, 2), lambda: c.reboot(1)):
                t0 = asyncio.get_running_loop().time()
                with pytest.raises(RuntimeError) as info:
                    await call()
                assert str(info.value).endswith(": " + closed_text(hand.path)), str(info.value)
                assert asyncio.get_running_loop().time() - t0 < 1.0
        assert [r for r in caplog.records if r.levelno >= logging.WARNING and "retry" in r.getMessage()] == []

    asyncio.run(body())


def test_vanished_port_fails_the_next_call_and_a_new_port_works(caplog):
    first = SimHand("V1Touch").start()
    path = first.path

    async def body():
        c = await z.modbus_open(path, z.Baudrate.Baud115200)
        assert await c.get_sku_type(1) == z.SkuType.MediumRight
        first.stop()  # the adapter is unplugged
        with caplog.at_level(logging.DEBUG, logger="wv_zelto_sdk"):
            for _ in range(2):
                t0 = asyncio.get_running_loop().time()
                with pytest.raises(RuntimeError) as info:
                    await c.get_sku_type(1)
                assert str(info.value) == "Error getting sku type: " + closed_text(path)
                assert asyncio.get_running_loop().time() - t0 < 1.0
        errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
        assert len(errors) == 1 and path in errors[0], errors
        with SimHand("V1Touch") as second:
            c2 = await z.modbus_open(second.path, z.Baudrate.Baud115200)
            assert await c2.get_sku_type(1) == z.SkuType.MediumRight

    asyncio.run(body())


@pytest.mark.serial
def test_cancelled_calls_reply_never_answers_the_next_call(hand):
    # The speeds reply comes 30-50 ms after its call was given up; the positions read that
    # follows must get the positions, round after round. A round counts only where the simulated
    # hand kept the timing (a loaded machine can delay its thread).
    import time

    async def body():
        c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        held = 0
        for rnd in range(10):
            hand.bank.set_input(1, 2006, [300 + rnd] * 6)  # speeds
            hand.bank.set_input(1, 2000, [500 + rnd] * 6)  # positions
            delay = 0.01 + 0.03 + 0.02 * rnd / 9
            hand.faults.push(Fault("late", delay=delay))
            await asyncio.sleep(0.1)  # every round starts on a settled line
            hand.clear_requests()
            t0 = time.monotonic()
            try:
                early = await asyncio.wait_for(c.get_finger_speeds(1), 0.01)
            except asyncio.TimeoutError:
                early = None
            positions = await c.get_finger_positions(1)
            await asyncio.sleep(0.1)
            speeds_req = hand.recorded()[0]
            if (speeds_req.address == 2006 and speeds_req.received_at - t0 < 0.004
                    and speeds_req.replied_at is not None and speeds_req.replied_at - speeds_req.received_at < delay + 0.003):
                held += 1
                assert early is None, rnd
                assert positions == [500 + rnd] * 6, rnd
        if held < 3:
            pytest.skip(f"the simulated hand kept its timing in {held} of 10 rounds only")

    asyncio.run(body())


def test_two_canfd_clients_share_the_one_link(run_isolated):
    run_isolated(hand_links.two_canfd_clients_share_the_one_link)


def test_closing_a_canfd_client_closes_the_link_for_all(run_isolated):
    run_isolated(hand_links.closing_a_canfd_client_closes_the_link_for_all)
