"""Bodies for test_fork.py: a process that opened a hand forks. The child opens its own hand on
its own pseudo-terminal (one process per port) and works as a new process would; what it
inherited refuses at once; the parent goes on unaffected."""
import asyncio
import gc
import multiprocessing
import os
import signal
import sys
import time
import warnings

import wv_zelto_sdk as wv
from sim.sim_hand import SimHand

z = wv.zelto
SN = "ZH1T-SIM-0001"


def _wait_child(pid, within):
    """The child's exit status; fails when it has not ended within `within` seconds."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise AssertionError(f"child {pid} still running after {within} s")


def _in_child(body):
    """Runs `body` in the child and ends it: 0 when the body returned, 1 when it raised. An
    alarm ends a child that hangs."""
    signal.alarm(30)
    code = 1
    try:
        body()
        code = 0
    except BaseException as e:  # noqa: BLE001 - reported through the exit status
        print(f"child failed: {e!r}", flush=True)
    finally:
        sys.stdout.flush()
        os._exit(code)


def _refused_at_once(call, text):
    """The call itself raises: no awaitable is made that could hang."""
    try:
        r = call()
    except RuntimeError as e:
        assert str(e) == text, str(e)
        return
    raise AssertionError(f"no refusal: {r!r}")


def child_opens_its_own_hand_and_what_it_inherited_refuses():
    parent_hand = SimHand("V1Touch").start()
    client = None
    stream = wv.PySerialStream("/dev/null-stream", 115200)
    device = wv.qab.PyQabDevice("/dev/null-kit", 115200)
    parser = wv.MessageParser("kit", wv.MsgType.Qab)

    async def parent_opens():
        nonlocal client
        client = await z.modbus_open(parent_hand.path, z.Baudrate.Baud115200)
        assert (await client.get_device_info(1)).serial_number == SN
        canfd = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        return canfd

    canfd = asyncio.run(parent_opens())
    pid = os.fork()
    if pid == 0:
        def child():
            inherited = f"port {parent_hand.path} was opened in the parent process; " \
                        "open it again in this process with modbus_open"
            own_hand = SimHand("V1Touch").start()

            async def main():
                _refused_at_once(lambda: client.get_device_info(1), inherited)
                _refused_at_once(lambda: client.set_finger_positions(1, [0] * 6), inherited)
                _refused_at_once(lambda: z.modbus_close(client), inherited)
                _refused_at_once(lambda: canfd.get_device_info(1),
                                 "port CAN FD was opened in the parent process; "
                                 "open it again in this process with canfd_open")
                for name, call in (("/dev/null-stream", lambda: stream.write_data(b"\x01")),
                                   ("/dev/null-stream", lambda: stream.start_data_stream(parser)),
                                   ("/dev/null-kit", device.get_device_info),
                                   ("/dev/null-kit", lambda: device.set_imu_config(wv.qab.QabImuSampleRate.IMU_SR_100))):
                    _refused_at_once(call, f"port {name} was opened in the parent process; open it again in this process")
                made_here = "MessageParser was made in the parent process; make a new one in this process"
                _refused_at_once(lambda: parser.receive_data("kit", b"\x00"), made_here)
                _refused_at_once(parser.start_message_stream, made_here)
                _refused_at_once(lambda: wv.PySerialStream(own_hand.path, 115200).start_data_stream(parser), made_here)

                own = await z.modbus_open(own_hand.path, z.Baudrate.Baud115200)
                info = await asyncio.wait_for(own.get_device_info(1), 10)
                assert info.serial_number == SN, info
                assert len(await asyncio.wait_for(own.get_finger_positions(1), 10)) == 6
                await asyncio.wait_for(z.modbus_close(own), 10)
                print("child ok", flush=True)

            asyncio.run(main())
        _in_child(child)
    assert _wait_child(pid, 40) == 0

    async def parent_again():
        assert (await asyncio.wait_for(client.get_device_info(1), 10)).serial_number == SN

    asyncio.run(parent_again())
    print("parent ok")


def _worker(queue):
    with SimHand("V1Touch") as hand:
        async def read():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            return (await asyncio.wait_for(c.get_device_info(1), 10)).serial_number

        queue.put(asyncio.run(read()))


def fork_worker_opens_a_hand_and_reads_it():
    parent_hand = SimHand("V1Touch").start()

    async def parent_opens():
        c = await z.modbus_open(parent_hand.path, z.Baudrate.Baud115200)
        assert (await c.get_device_info(1)).serial_number == SN
        return c

    client = asyncio.run(parent_opens())
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    with warnings.catch_warnings():
        # 3.12+ warns at a fork of a process with threads: that is what this test does.
        warnings.simplefilter("ignore", DeprecationWarning)
        worker = ctx.Process(target=_worker, args=(queue,))
        worker.start()
    try:
        assert queue.get(timeout=30) == SN
    finally:
        worker.join(10)
        if worker.is_alive():
            worker.kill()
    assert worker.exitcode == 0, worker.exitcode

    async def parent_again():
        assert (await asyncio.wait_for(client.get_device_info(1), 10)).serial_number == SN

    asyncio.run(parent_again())
    print("parent ok")


def child_drops_its_inherited_client_and_exits():
    parent_hand = SimHand("V1Touch").start()
    holder = {}

    async def parent_opens():
        holder["client"] = await z.modbus_open(parent_hand.path, z.Baudrate.Baud115200)
        await holder["client"].get_device_info(1)

    asyncio.run(parent_opens())
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)
        del holder["client"]
        gc.collect()
        sys.exit(0)
    assert _wait_child(pid, 20) == 0
    print(f"child exited after {time.monotonic() - started:.3f} s")

    async def parent_again():
        c = holder["client"]
        for _ in range(3):
            assert (await asyncio.wait_for(c.get_device_info(1), 10)).serial_number == SN

    asyncio.run(parent_again())
    print("parent ok")
