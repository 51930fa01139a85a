"""Operations the sweeps of test_hand_sweeps.py fail in turn (see isolated/alloc_seam.py): an
awaited hand call on serial (a simulated hand on a pseudo-terminal) and on CAN FD (the module's
callables into a simulated hand), and a touch-sensor stream whose results reach a Python callback
from the pool (touch_stream: about a minute a sweep, run by hand, not in CI:
`alloc_seam.sweep("isolated.hand_sweeps:touch_stream", every_later=True)`)."""
import asyncio

import wv_zelto_sdk as wv
from sim.sim_hand import CanFdHand, SimHand

z = wv.zelto


def _right_info(info):
    return (info.sku_type, info.serial_number, info.firmware_version) == (
        z.SkuType.MediumRight, "ZH2B-SIM-0001", "V2.1.0")


class SerialInfo:
    """get_device_info on a Modbus RTU client of a simulated V2 hand."""

    def __init__(self):
        z.init_config(z.ZeltoFirmwareType.V2Basic)
        self.hand = SimHand("V2Basic").start()

    async def open(self):
        return await z.modbus_open(self.hand.path, z.Baudrate.Baud115200)

    async def call(self, client):
        return await client.get_device_info(1)

    right = staticmethod(_right_info)

    async def close(self, client):
        await z.modbus_close(client)


class CanFdInfo(SerialInfo):
    """get_device_info on a CAN FD client whose frames go through the module's callables."""

    def __init__(self):
        z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
        self.hand = CanFdHand("V2Basic")
        wv.set_canfd_tx_callback(self.hand.transmit)
        wv.set_canfd_rx_callback(self.hand.receive)

    async def open(self):
        return await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)


def serial_info():
    return SerialInfo()


def canfd_info():
    return CanFdInfo()


# ---- the KeyboardInterrupt sweep


class _Interrupts:
    """Counts the calls the module makes into Python on the loop's thread, and raises
    KeyboardInterrupt at the n-th, before or after the call's own work, where a signal's handler
    would run: the future's methods (and the callbacks its result schedules), the loop's reader
    registration and the reader itself, a log record's handler."""

    def __init__(self):
        self.n, self.count, self.where = 0, 0, None

    def point(self, name):
        if self.where is not None or self.n == 0:
            return
        self.count += 1
        if self.count == self.n:
            self.where = name
            raise KeyboardInterrupt

    def around(self, name, call):
        self.point(f"{name} (before)")
        result = call()
        self.point(f"{name} (after)")
        return result


def _interrupting_loop(loop_kind, hits):
    """A loop of `loop_kind` whose futures, reader registration and readers pass through `hits`."""
    if loop_kind == "uvloop":
        import uvloop

        base = uvloop.Loop
    else:
        base = asyncio.SelectorEventLoop

    class Future(asyncio.Future):
        def set_result(self, result):
            return hits.around("future.set_result", lambda: super(Future, self).set_result(result))

        def set_exception(self, exc):
            return hits.around("future.set_exception", lambda: super(Future, self).set_exception(exc))

        def cancelled(self):
            return hits.around("future.cancelled", lambda: super(Future, self).cancelled())

        def done(self):
            return hits.around("future.done", lambda: super(Future, self).done())

        def add_done_callback(self, fn, *, context=None):
            add = lambda: super(Future, self).add_done_callback(fn, context=context)  # noqa: E731
            # The awaiting task's own wake-up is asyncio's business, not a call of the module's.
            return hits.around("future.add_done_callback", add) if type(fn).__name__ == "_wv_done" else add()

        def remove_done_callback(self, fn):
            return hits.around("future.remove_done_callback", lambda: super(Future, self).remove_done_callback(fn))

    class Loop(base):
        def create_future(self):
            return hits.around("loop.create_future", lambda: Future(loop=self))

        def add_reader(self, fd, callback, *args):
            def reader(*a):
                return hits.around("reader", lambda: callback(*a))

            return hits.around("loop.add_reader", lambda: super(Loop, self).add_reader(fd, reader, *args))

        def remove_reader(self, fd):
            return hits.around("loop.remove_reader", lambda: super(Loop, self).remove_reader(fd))

    return Loop()


def _run(loop, awaitable):
    """loop.run_until_complete, past a stop left over from an interrupted run: uvloop keeps the
    stop that an exception out of a callback asks for, and its next run ends at once."""
    fut = asyncio.ensure_future(awaitable, loop=loop)
    try:
        return loop.run_until_complete(fut)
    except RuntimeError as e:
        if fut.done() or "stopped before Future completed" not in str(e):
            raise
    return loop.run_until_complete(fut)


def interrupt_sweep(target, loop_kind, limit=500, wait=3.0):
    """Raises KeyboardInterrupt at the 1st, 2nd, ... call the module makes into Python on the
    loop's thread during the awaited call of operation `target` (a function of this module),
    until the call no longer reaches it; after each: the interrupt came out of the loop's run,
    the call ended, and the same call on the same client is answered. Prints one JSON line per
    failure found and a summary line."""
    import json
    import logging
    import threading

    hits, loop_thread = _Interrupts(), threading.get_ident()

    class Handler(logging.Handler):
        def emit(self, record):
            if threading.get_ident() == loop_thread:
                hits.point("log record")

    # Log records reach a Python handler: the module's log lines are calls into Python too.
    logger = logging.getLogger("wv_zelto_sdk")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Handler())
    logger.propagate = False
    op = globals()[target]()
    loop = _interrupting_loop(loop_kind, hits)
    client = loop.run_until_complete(op.open())
    findings, points, where = [], 0, {}
    for n in range(1, limit + 1):
        hits.n, hits.count, hits.where = n, 0, None
        task = loop.create_task(op.call(client))
        interrupted = False
        try:
            loop.run_until_complete(task)
        except KeyboardInterrupt:
            interrupted = True
        point, hits.n = hits.where, 0
        if point is None:
            break  # the call no longer reaches the n-th call into Python
        points += 1
        where[point] = where.get(point, 0) + 1
        problem = None
        if not interrupted:
            problem = "the interrupt did not reach the program"
        if not task.done():
            _run(loop, asyncio.wait([task], timeout=wait))
            if not task.done():
                problem = "the call never ended"
                task.cancel()
        if task.done() and not task.cancelled():
            task.exception()  # looked at: no "never retrieved" line
        try:
            value = _run(loop, asyncio.wait_for(op.call(client), wait))
            if not op.right(value):
                problem = f"next call misread: {value!r}"
        except BaseException as e:  # noqa: B902 - any failure of the next call is the finding
            problem = f"next call failed: {type(e).__name__}: {e}"
        if problem:
            findings.append({"n": n, "where": point, "problem": problem})
            print(json.dumps(findings[-1]), flush=True)
    loop.run_until_complete(op.close(client))
    loop.close()
    print(json.dumps({"points": points, "findings": len(findings), "complete": n < limit, "where": where}), flush=True)


def call_whose_outcome_cannot_be_built_is_resolved(loop_kind):
    """The exception a failed call ends with cannot be built (its class's constructor fails as a
    failed allocation would): the awaited call still ends, with that MemoryError, and the client
    answers the next call."""
    op = canfd_info()
    # Register 1001 holds 10, no Baudrate member: the call fails with the task-failure exception.
    bad = (65800, bytes([0x01, 0x03, 0x02, 0x00, 0x0A, 0x43, 0x38]))
    op.hand.override = lambda slave, can_id, payload: bad

    def refuse(self, *args):
        raise MemoryError

    async def main():
        client = await op.open()
        wv.TaskFailedError.__init__ = refuse
        try:
            await asyncio.wait_for(client.get_serialport_baudrate(1), 5)
            raise AssertionError("no failure")
        except MemoryError:
            pass
        except asyncio.TimeoutError:
            raise AssertionError("the call was never resolved") from None
        finally:
            del wv.TaskFailedError.__init__
            op.hand.override = None
        assert op.right(await op.call(client))
        await op.close(client)
        print("resolved with MemoryError, and the next call answered")

    from isolated.alloc_seam import _loop

    loop = _loop(loop_kind)
    loop.run_until_complete(main())
    loop.close()


class TouchStream:
    """A touch-sensor stream of a simulated V1 touch hand: started, two results delivered to the
    module's touch callback (called into Python from the stream's own thread), stopped."""

    def __init__(self):
        import threading

        from sim.sim_action_touch import ActionTouchBank, touch_block

        z.init_config(z.ZeltoFirmwareType.V1Touch)
        bank = ActionTouchBank("V1Touch")
        bank.set_touch_source(1, lambda n: touch_block([10] * 13))
        self.hand = SimHand("V1Touch", bank=bank).start()
        self.delivered, self.lock = [], threading.Lock()

        def cb(slave, results):
            with self.lock:
                self.delivered.append(slave)

        wv.set_touch_sensor_callback(cb)

    async def open(self):
        return await z.modbus_open(self.hand.path, z.Baudrate.Baud115200)

    async def call(self, client):
        with self.lock:
            self.delivered.clear()
        await client.start_touch_sensor_stream(1, 0, 1)
        try:
            # Two seconds by the clock, not by a count of naps: a loaded machine stretches those.
            loop = asyncio.get_running_loop()
            give_up = loop.time() + 2.0
            while loop.time() < give_up:
                with self.lock:
                    if len(self.delivered) >= 2:
                        break
                await asyncio.sleep(0.01)
        finally:
            await client.stop_touch_sensor_stream(1)
        with self.lock:
            return len(self.delivered)

    @staticmethod
    def right(value):
        return value >= 2

    async def close(self, client):
        await z.modbus_close(client)


def touch_stream():
    return TouchStream()


# ---- the first client of a process, its runtime threads starting


async def first_client_under_failure(target, point, every_later):
    """In a fresh interpreter of the seam build: the first client of operation `target` opens and
    makes its call with the module's point-th allocation failing (with `every_later`, every one
    from there on): the runtime's threads start meanwhile, and enter Python for the first time.
    Memory comes back after 3 s if the call has not ended. Prints one JSON line: the call's
    outcome (as the seam sweeps name them), whether it reached the point, and how a new client
    then answers."""
    import json

    from isolated import alloc_seam

    op = globals()[target]()

    async def first():
        return await op.call(await op.open())

    late = False
    with alloc_seam.failing(point, every_later) as armed:
        task = asyncio.ensure_future(first())
        done, _ = await asyncio.wait([task], timeout=3)
    if not done:
        late = True
        done, _ = await asyncio.wait([task], timeout=3)
    if not done:
        outcome = "never_resolved"
    elif isinstance(task.exception(), MemoryError):
        outcome = "resolved_late" if late else "memory_error"
    elif task.exception() is not None:
        outcome = f"other_error: {task.exception()!r}"
    else:
        outcome = "resolved_late" if late else ("right_answer" if op.right(task.result()) else "misread")
    try:
        value = await asyncio.wait_for(op.call(await asyncio.wait_for(op.open(), 15)), 15)
        after = "answered" if op.right(value) else f"misread {value!r}"
    except Exception as e:  # noqa: BLE001 - any failure of the next call is the finding
        after = f"{type(e).__name__}: {e}"
    if isinstance(op, SerialInfo) and not isinstance(op, CanFdInfo):
        op.hand.stop()
    print(json.dumps({"point": point, "outcome": outcome, "reached": armed.count >= point, "after": after}))


async def a_frame_callable_out_of_memory(which):
    """The CAN FD transmit (or receive) callable raises MemoryError during a hand call: prints how
    the call ended, then checks that the next call, with the callable back, answers."""
    op = canfd_info()
    client = await op.open()
    setter, real = ((wv.set_canfd_tx_callback, op.hand.transmit) if which == "transmit" else
                    (wv.set_canfd_rx_callback, op.hand.receive))

    def out_of_memory(*args):
        raise MemoryError

    setter(out_of_memory)
    try:
        ended = f"answered {await op.call(client)!r}"
    except Exception as e:  # noqa: BLE001 - how it ended is the finding
        ended = f"{type(e).__name__}: {e}"
    finally:
        setter(real)
    assert op.right(await op.call(client))
    print(f"ended with {ended}")
