"""The hand client against the simulated hand: opening and closing, the identity queries, the
bridge's argument errors, cancellation, ordering on the bus, stale replies and failures."""
import asyncio
import time

import pytest

from sim.sim_hand import Fault, text_registers

wv = pytest.importorskip("wv_zelto_sdk")
z = wv.zelto
from isolated import hand_client  # noqa: E402


def run(coro):
    return asyncio.run(coro)


async def opened(hand):
    return await z.modbus_open(hand.path, z.Baudrate.Baud115200)


def test_identity_queries_return_the_hands_values(hand):
    hand.bank.set_holding(1, 901, [0x0102])  # SKU from the low byte: 2
    hand.bank.set_input(1, 3010, text_registers('SN-"42"'))
    hand.bank.set_input(1, 3000, text_registers("V9.8.7"))
    hand.bank.set_holding(1, 1000, [0x0103])
    hand.bank.set_holding(1, 1001, [2])

    async def body():
        # One after the other: clients of one port share its link, and a close closes it for all.
        for make in (lambda: opened(hand), lambda: asyncio.sleep(0, z.PyModbusClient(hand.path, 115200, 1))):
            client = await make()
            info = await client.get_device_info(1)
            assert isinstance(info, z.DeviceInfo)
            assert (info.sku_type, info.serial_number, info.firmware_version) == (
                z.SkuType.MediumLeft,
                'SN-"42"',
                "V9.8.7",
            )
            assert await client.get_device_sn(slave_id=1) == 'SN-"42"'
            assert await client.get_device_fw_version(1) == "V9.8.7"
            assert await client.get_sku_type(1) == z.SkuType.MediumLeft
            cfg = await client.get_serialport_cfg(1)
            assert (cfg.slave_id, cfg.baudrate) == (3, z.Baudrate.Baud19200)
            assert await client.get_serialport_baudrate(1) == z.Baudrate.Baud19200
            assert await z.modbus_close(client) == ()

    run(body())


def test_empty_serial_number(hand):
    hand.bank.set_input(1, 3010, [0] * 10)

    async def body():
        c = await opened(hand)
        assert await c.get_device_sn(1) == ""
        with pytest.raises(RuntimeError, match="^Error getting device info: SN is empty$"):
            await c.get_device_info(1)

    run(body())


def test_argument_errors_are_raised_at_the_call(hand):
    async def body():
        c = await opened(hand)
        m = "PyModbusClient.get_device_info()"
        cases = [
            (lambda: c.get_device_info(), TypeError, f"{m} missing 1 required positional argument: 'slave_id'"),
            (lambda: c.get_device_info(1, 2), TypeError, f"{m} takes 1 positional arguments but 2 were given"),
            (lambda: c.get_device_info(slave=1), TypeError, f"{m} got an unexpected keyword argument 'slave'"),
            (lambda: c.get_device_info(1, slave_id=1), TypeError, f"{m} got multiple values for argument 'slave_id'"),
            (lambda: c.get_device_info(256), OverflowError, "out of range integral type conversion attempted"),
            (lambda: c.get_sku_type(-1), OverflowError, "out of range integral type conversion attempted"),
            (
                lambda: z.PyModbusClient("p", 1, 1, 1),
                TypeError,
                "argument 'is_canfd': 'int' object cannot be converted to 'PyBool'",
            ),
            (
                lambda: z.PyModbusClient(),
                TypeError,
                "PyModbusClient.__new__() missing 3 required positional arguments: 'port_name', 'baudrate', and "
                "'slave_id'",
            ),
            (
                lambda: z.modbus_close(5),
                TypeError,
                "argument 'client': 'int' object cannot be converted to 'PyModbusClient'",
            ),
            (
                lambda: z.modbus_open(hand.path, 0),
                TypeError,
                "argument 'baudrate': 'int' object cannot be converted to 'Baudrate'",
            ),
            (lambda: z.canfd_open(z.BaudrateCAN.Baud1Mbps), TypeError,
             "canfd_open() missing 1 required positional argument: 'slave_id'"),
            # With several arguments wrong, the first in order is the one named.
            (lambda: z.canfd_open("x", "y"), TypeError,
             "argument 'baudrate': 'str' object cannot be converted to 'BaudrateCAN'"),
            (lambda: z.PyModbusClient(1, "b", "c"), TypeError,
             "argument 'port_name': 'int' object cannot be converted to 'PyString'"),
            (lambda: z.init_config(z.ZeltoFirmwareType.V2Basic, "x", "y"), TypeError,
             "argument 'protocol_type': 'str' object cannot be converted to 'ZeltoProtocolType'"),
            (lambda: wv.available_usb_ports("x", "y"), TypeError,
             "argument 'vid': 'str' object cannot be interpreted as an integer"),
            (lambda: wv.available_usb_ports(1, 2**16), OverflowError, "out of range integral type conversion attempted"),
        ]
        for call, exc, text in cases:
            with pytest.raises(exc) as info:
                call()
            assert str(info.value) == text
        with pytest.raises(TypeError) as info:
            c.get_device_info("1")
        assert str(info.value).startswith("argument 'slave_id': ")
        assert hand.recorded() == []  # nothing reached the bus

    run(body())
    assert z.PyModbusClient.__text_signature__ == "(port_name, baudrate, slave_id, is_canfd=False)"
    assert z.PyModbusClient.get_device_info.__text_signature__ == "($self, slave_id)"


def test_call_without_running_loop_raises_at_the_call(hand):
    c = z.PyModbusClient(hand.path, 115200, 1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        c.get_device_info(1)
    assert hand.recorded() == []


def test_calls_issued_together_never_overlap_on_the_bus(hand):
    async def body():
        c = await opened(hand)
        calls = []
        for _ in range(4):
            calls += [c.get_device_info(1), c.get_sku_type(1), c.get_device_sn(1), c.get_serialport_cfg(1)]
        results = await asyncio.gather(*calls)
        assert all(r.serial_number == "ZH1T-SIM-0001" for r in results[0::4])
        assert all(r == "ZH1T-SIM-0001" for r in results[2::4])

    run(body())
    reqs = hand.recorded()
    assert len(reqs) == 4 * (3 + 1 + 1 + 2)
    assert hand.overlaps() == []


def test_cancelling_a_call_waiting_for_the_lock_keeps_it_off_the_bus(hand):
    # The first call holds the client's lock while its reply is slow.
    hand.faults.rule(lambda r: r.address == 901, Fault("late", delay=0.03), times=1)

    async def body():
        c = await opened(hand)
        first = c.get_sku_type(1)
        await asyncio.sleep(0.01)  # first holds the lock now
        second = c.get_device_sn(1)
        await asyncio.sleep(0.005)
        assert second.cancel()
        assert await first == z.SkuType.MediumRight
        with pytest.raises(asyncio.CancelledError):
            await second
        await asyncio.sleep(0.05)
        assert await c.get_device_fw_version(1) == "V1.3.2-touch"  # the lock was handed on

    run(body())
    addresses = [r.address for r in hand.recorded()]
    # On a loaded machine the late reply can miss its window and the first call try again; the
    # cancelled call still never reaches the bus.
    assert addresses[0] == 901
    assert [a for a in addresses if a != 901] == [3000]


def test_cancelling_after_the_result_keeps_the_future_cancelled(hand):
    async def body():
        c = await opened(hand)
        f = c.get_sku_type(1)
        time.sleep(0.1)  # the task finishes while the loop is blocked; its completer is queued
        f.cancel()
        await asyncio.sleep(0.02)
        assert f.cancelled()

    run(body())


def test_a_late_reply_is_never_taken_for_the_next_answer(hand):
    # SKU register 901 holds 1; baud-rate register 1001 holds 0. A stale SKU reply taken as the
    # baud rate's would read Baud57600.
    hand.faults.push(Fault("late", delay=0.08))

    async def body():
        c = await opened(hand)
        assert await c.get_sku_type(1) == z.SkuType.MediumRight  # second attempt answered
        await asyncio.sleep(0.12)  # the stale reply has arrived by now
        assert await c.get_serialport_baudrate(1) == z.Baudrate.Baud115200
        assert await c.get_sku_type(1) == z.SkuType.MediumRight

    run(body())


@pytest.mark.parametrize("fault", [Fault("bad_crc"), Fault("short"), Fault("garbage"), Fault("exception", code=6)])
def test_bad_replies_are_retried(hand, fault):
    hand.faults.push(fault)

    async def body():
        c = await opened(hand)
        assert await c.get_device_fw_version(1) == "V1.3.2-touch"

    run(body())
    assert len(hand.recorded()) == 2


@pytest.mark.serial
def test_operation_errors_and_gates(hand):
    async def body():
        c = await opened(hand)
        hand.faults.rule(lambda r: True, Fault("silence"))
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            await c.get_sku_type(1)
        assert str(info.value) == (
            "Error getting sku type: Failed, slave[1] read_holding_registers(address: 901, count: 1) "
            "failed after 3 attempts"
        )
        assert 0.14 < time.monotonic() - start < 1.0
        with pytest.raises(RuntimeError) as info:
            await c.get_device_sn(1)
        assert str(info.value) == (
            "Error getting device sn: slave[1] read_input_registers(address: 3010, count: 10) failed after 3 attempts"
        )
        hand.faults.clear()
        # V1Touch (the default): the CAN FD bit rate query is a failed gate, raised as the
        # task-failure exception; nothing is sent and the client stays usable.
        n = len(hand.recorded())
        with pytest.raises(wv.TaskFailedError) as info:
            await c.get_canfd_baudrate(1)
        assert str(info.value) == "task failed: assertion failed: Self::is_modbus_v2()"
        assert isinstance(info.value, Exception)
        assert len(hand.recorded()) == n
        hand.bank.set_holding(1, 901, [5])
        with pytest.raises(wv.TaskFailedError, match="Invalid value for enum SkuType"):
            await c.get_sku_type(1)
        assert (await c.get_device_sn(1)) == "ZH1T-SIM-0001"

    run(body())


def test_open_and_close(hand):
    async def body():
        with pytest.raises(RuntimeError) as info:
            await z.modbus_open("/dev/does-not-exist-wv", z.Baudrate.Baud460800)
        assert str(info.value).startswith("Failed to open Modbus context: ")
        c = await opened(hand)
        assert await z.modbus_close(c) == ()
        n = len(hand.recorded())
        with pytest.raises(RuntimeError) as closed:
            await c.get_device_sn(1)
        assert str(closed.value) == f"Error getting device sn: port {hand.path} is closed; open it again with modbus_open"
        assert len(hand.recorded()) == n  # a closed client sends nothing
        cf = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 3)
        assert isinstance(cf, z.PyModbusClient)
        assert await z.modbus_close(cf) == ()

    run(body())
    with pytest.raises(wv.FatalError) as info:
        z.PyModbusClient("/dev/does-not-exist-wv", 115200, 1)
    assert not isinstance(info.value, Exception)
    assert str(info.value).startswith("Failed to open serial port: ")
    z.PyModbusClient("", 1000, 1, True)  # CAN FD: no port is touched
    z.PyModbusClient(hand.path, 115200, 1, None)


def test_retry_warnings_and_error_line_reach_python_logging(run_isolated, hand):
    hand.faults.rule(lambda q: True, Fault("silence"))
    r = run_isolated(hand_client.retry_warnings_and_error_line_reach_python_logging, hand.path)
    assert r.stdout.strip() == "ok"


def test_firmware_generations_in_their_own_process(run_isolated):
    run_isolated(hand_client.v2_firmware_reads_the_canfd_bit_rate)
    run_isolated(hand_client.rs485_protobuf_refuses_the_modbus_queries)
