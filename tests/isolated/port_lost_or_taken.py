"""Bodies for test_port_lost_or_taken.py: a port whose descriptor loops' selectors watched is
closed (by modbus_close, lost when the pseudo-terminal's other side goes away, or taken by a
firmware update); the application's next files, the one under the port's descriptor number among
them, work on the loops that watched the port, also on a loop that was busy in synchronous code
while the port went and opens its files before it turns again."""
import asyncio
import os
import socket
import threading

import wv_zelto_sdk as wv
from isolated.dfu import Reports, firmware
from isolated.loops_share_link import LoopThread
from sim.sim_bootloader import SimBootloader
from sim.sim_hand import Fault, SimHand

z = wv.zelto
SN = "ZH1T-SIM-0001"
CLOSED = "port {} is closed; open it again with modbus_open"


def new_loop(kind):
    if kind == "uvloop":
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def port_number(device):
    """The descriptor the module holds on `device`'s port (the device holds two of its own)."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        if int(name) in (device.master_fd, device.slave_fd):
            continue
        try:
            if os.readlink(f"/proc/self/fd/{name}") == device.path:
                found.append(int(name))
        except OSError:
            pass  # closed meanwhile (the listing's own descriptor among them)
    assert len(found) == 1, f"descriptors on {device.path}: {found}"
    return found[0]


class Files:
    """Made on a loop's thread: socket pairs opened until an end gets `number` or one above it (a
    number still open is passed over), both ends of each watched through the loop's add_reader
    and sent a byte by the other end. `arrived` is set once every end has read its byte."""

    def __init__(self, loop, number):
        self.loop, self.socks, self.read = loop, [], set()
        self.arrived = threading.Event()
        while not any(s.fileno() >= number for s in self.socks):
            assert len(self.socks) < 2 * number + 4, f"no descriptor from {number} on given out"
            self.socks += socket.socketpair()
        for s in self.socks:
            loop.add_reader(s.fileno(), self._readable, s)
        for a, b in zip(self.socks[::2], self.socks[1::2]):
            a.send(b"a")
            b.send(b"b")

    def _readable(self, s):
        s.recv(16)
        self.loop.remove_reader(s.fileno())
        self.read.add(s.fileno())
        if len(self.read) == len(self.socks):
            self.arrived.set()

    def unread(self):
        return sorted(s.fileno() for s in self.socks if s.fileno() not in self.read)

    def close(self):
        for s in self.socks:
            self.loop.remove_reader(s.fileno())
            s.close()


async def files_work(number):
    """On the running loop: once `number` is free (within 3 s of its port's close), the files
    opened next, the one under `number` among them, get their data."""
    for _ in range(300):
        if not os.path.exists(f"/proc/self/fd/{number}"):
            break
        await asyncio.sleep(0.01)
    else:
        raise AssertionError(f"descriptor {number} still open 3 s after its port was closed")
    files = Files(asyncio.get_running_loop(), number)
    try:
        for _ in range(300):
            if files.arrived.is_set():
                break
            await asyncio.sleep(0.01)
        assert files.arrived.is_set(), f"descriptors {files.unread()} never read (the port's: {number})"
    finally:
        files.close()


class Busy:
    """Keeps `loop` busy in one synchronous callback from now on; once released (after the port
    has gone), that callback opens its files before the loop turns again."""

    def __init__(self, loop, number):
        self.loop, self.number = loop, number
        self.started, self.released, self.done = threading.Event(), threading.Event(), threading.Event()
        self.files, self.error = None, None
        loop.call_soon_threadsafe(self._run)
        assert self.started.wait(10), "the loop never ran the busy callback"

    def _run(self):
        self.started.set()
        try:
            assert self.released.wait(20), "never released"
            self.files = Files(self.loop, self.number)
        except BaseException as e:  # noqa: B036 - reported by check()
            self.error = e
        finally:
            self.done.set()

    async def check(self):
        """Releases the loop and checks that its files got their data."""
        self.released.set()
        while not self.done.is_set():
            await asyncio.sleep(0.01)
        if self.error is not None:
            raise AssertionError(f"opening files on the busy loop failed: {self.error!r}") from self.error
        for _ in range(300):
            if self.files.arrived.is_set():
                break
            await asyncio.sleep(0.01)
        try:
            assert self.files.arrived.is_set(), \
                f"descriptors {self.files.unread()} never read on the busy loop (the port's: {self.number})"
        finally:
            self.loop.call_soon_threadsafe(self.files.close)


async def lose(hand, c, when):
    """The hand's end of the pseudo-terminal goes away (the hand stops: both its ends close)
    while a call waits for its reply (the read meets the end of the stream), or before the next
    call (its write fails with EIO). That call fails with the closed link's text."""
    if when == "during a call":
        hand.faults.rule(lambda r: True, Fault("silence"))  # three attempts: the call lasts
        call = asyncio.ensure_future(c.get_device_sn(1))
        for _ in range(200):
            if hand.recorded():
                break
            await asyncio.sleep(0.005)
        assert hand.recorded(), "the request never came"
        hand.stop()
    else:
        hand.stop()
        call = asyncio.ensure_future(c.get_device_sn(1))
    try:
        await asyncio.wait_for(call, 5)
    except RuntimeError as e:
        assert str(e).endswith(CLOSED.format(hand.path)), e
    else:
        raise AssertionError("a call on a lost port succeeded")


def on_both_loops(device, loop_kind, how, call, close_port):
    """This loop (of `loop_kind`) and, unless `how` is "alone", another loop in a thread make
    `call` on the device's port, so both watch it; with `how` "busy" the other loop is then kept
    busy. `close_port(c)` closes the port some way; then the next files work on both loops."""
    other = None if how == "alone" else LoopThread("other")

    async def main():
        c = await z.modbus_open(device.path, z.Baudrate.Baud115200)
        await call(c)  # this loop now watches the port
        if other is not None:
            other.run(call(c))  # and so does the other one
        number = port_number(device)
        busy = Busy(other.loop, number) if how == "busy" else None
        await close_port(c)
        if busy is not None:
            await busy.check()
        await files_work(number)
        if other is not None:
            other.run(files_work(number))

    loop = new_loop(loop_kind)
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
        if other is not None:
            other.close()


def next_descriptor_after_the_port_is_lost(when, loop_kind, how):
    """A port lost `when` ("during a call", "between calls"); `how`: see on_both_loops."""
    hand = SimHand("V1Touch").start()

    async def call(c):
        assert await c.get_device_sn(1) == SN

    async def close_port(c):
        await lose(hand, c, when)

    on_both_loops(hand, loop_kind, how, call, close_port)  # stops the hand
    print("ok", flush=True)


def next_descriptor_after_modbus_close(loop_kind, how):
    """The application closes the port with modbus_close; `how`: see on_both_loops."""
    hand = SimHand("V1Touch").start()

    async def call(c):
        assert await c.get_device_sn(1) == SN

    async def close_port(c):
        assert await z.modbus_close(c) == ()

    try:
        on_both_loops(hand, loop_kind, how, call, close_port)
    finally:
        hand.stop()
    print("ok", flush=True)


def next_descriptor_after_an_update_takes_the_port(loop_kind, how):
    """A firmware update takes the port and ends; `how`: see on_both_loops."""
    z.init_config(z.ZeltoFirmwareType.V1Touch)
    boot = SimBootloader("ota").start()
    path, image = firmware(1500, ota=True)
    reports = Reports()

    async def call(c):
        await c.get_led_info(1)

    async def close_port(c):
        assert await c.start_dfu(1, path, 0, reports.on_state, None) == ()
        assert await reports.ended(1, limit=20) == [1, 2, 3, 4], reports.states
        assert bytes(boot.ota.image) == image

    on_both_loops(boot, loop_kind, how, call, close_port)
    boot.stop()
    print("ok", flush=True)
