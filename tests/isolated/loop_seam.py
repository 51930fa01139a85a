"""Bodies for test_loop_seam.py: where the module's calls meet the event loops that await them. A
closed port leaves no loop watching its descriptor number; interpreter exit with loops in daemon
threads; and Ctrl-C during a loop of calls."""
import asyncio
import socket
import subprocess
import sys
import threading
import time

import wv_zelto_sdk as wv
from isolated.loops_share_link import LoopThread
from sim.sim_hand import SimHand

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
