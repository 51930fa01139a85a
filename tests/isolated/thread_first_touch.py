"""Bodies for test_thread_first_touch.py: a thread's first call into the module with malloc failing,
in an interpreter that tests/seam/failing_malloc.c is preloaded into (with PYTHONMALLOC=malloc).

A thread's first touch of the module's thread-local data is where glibc would allocate that data
for a module loaded with dlopen, and end the process when it cannot."""
import asyncio
import ctypes
import threading

WAIT = 2.0  # for a point's call: ample beside the milliseconds a call takes


class FailingMalloc:
    """The preloaded allocator's switches."""

    def __init__(self):
        lib = ctypes.CDLL(None)
        self.here, self.new_threads = lib.wv_fail_here, lib.wv_fail_new_threads
        self.disarm, self.disarm_after = lib.wv_fail_disarm, lib.wv_fail_disarm_after
        for f in (self.here, self.new_threads):
            f.argtypes, f.restype = [ctypes.c_long, ctypes.c_int], None
        self.disarm.argtypes, self.disarm.restype = [], ctypes.c_long
        self.disarm_after.argtypes, self.disarm_after.restype = [ctypes.c_long], None


def _serial_hand(z, configure=True):
    from sim.sim_hand import SimHand

    hand = SimHand("V2Basic").start()
    if configure:
        z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.Modbus)
    return hand, lambda: z.modbus_open(hand.path, z.Baudrate.Baud115200)


def _canfd_hand(z, configure=True):
    import wv_zelto_sdk as wv

    from sim.sim_hand import CanFdHand

    hand = CanFdHand("V2Basic")
    if configure:
        z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    return hand, lambda: z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)


async def _serial_client(z):
    hand, open_client = _serial_hand(z)
    return hand, await open_client()


async def _canfd_client(z):
    hand, open_client = _canfd_hand(z)
    return hand, await open_client()


def _first_call(client, n, malloc):
    """A new thread's first awaited call, with that thread's n-th allocation from the call on
    failing. Returns (outcome, value, allocations the thread counted)."""
    box = {"loop": None, "fut": None, "value": None, "error": None, "count": 0}

    async def call():
        malloc.here(n, 0)
        fut = client.get_sku_type(1)
        box["fut"] = fut
        return await fut

    def body():
        loop = box["loop"] = asyncio.new_event_loop()
        try:
            try:
                box["value"] = loop.run_until_complete(call())
            finally:
                box["count"] = malloc.disarm()
        except BaseException as e:
            box["error"] = e
        finally:
            loop.close()

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(WAIT)
    late = t.is_alive()
    if late:
        malloc.disarm()  # memory comes back for every thread
        # The module's future resolved but the task never woke: asyncio lost the wake-up in its
        # own allocation (set_result's call_soon), which no module can mend.
        lost = box["fut"] is not None and box["fut"].done()
        if not lost:
            t.join(WAIT)
    if t.is_alive():
        box["loop"].call_soon_threadsafe(box["loop"].stop)
        t.join(WAIT)
        return ("asyncio_lost_wakeup" if lost else "never_resolved"), None, box["count"]
    if isinstance(box["error"], MemoryError):
        return ("resolved_late" if late else "memory_error"), None, box["count"]
    if box["error"] is not None:
        return "other_error", repr(box["error"]), box["count"]
    return ("resolved_late" if late else "answer"), box["value"], box["count"]


async def first_call_of_new_threads(road, limit):
    """Point by point, a new thread's first awaited call on an open client (serial or CAN FD) with
    its n-th allocation failing, n = 1 on until the call no longer reaches its n-th; after each
    point a call from this thread answers. Prints the outcomes, and the points whose call was
    never resolved. One allocation at a time: with every later one failing too, CPython itself
    spins on that thread (raising MemoryError in its own error handling) and never lets go."""
    import wv_zelto_sdk as wv

    z, malloc = wv.zelto, FailingMalloc()
    hand, client = await (_serial_client if road == "serial" else _canfd_client)(z)
    right = await client.get_sku_type(1)
    outcomes, bad, unresolved = {}, [], []
    try:
        for n in range(1, limit + 1):
            outcome, value, count = await asyncio.to_thread(_first_call, client, n, malloc)
            if outcome == "answer" and value != right:
                outcome = "wrong_answer"
            if count < n:
                break  # the call never reached its n-th allocation: every point is done
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if outcome == "never_resolved":
                unresolved.append(n)
            elif outcome not in ("memory_error", "answer", "asyncio_lost_wakeup"):
                bad.append((n, outcome, value))
            assert await client.get_sku_type(1) == right, f"after point {n}"
        else:
            raise AssertionError(f"the call still reached its {limit}th allocation")
    finally:
        if road == "serial":
            hand.stop()
    print(f"{road}: {n - 1} points {outcomes}")
    assert outcomes.get("memory_error", 0) > 0, outcomes
    assert not bad, bad
    print("every first call ended, and the process goes on")
    print(f"never resolved at points {unresolved}")


async def first_touch_of_runtime_workers(n, every_later, road="serial", back_after_ms=None):
    """The runtime's threads start with their n-th allocation failing (and every later one with
    `every_later`) while the first client (serial or CAN FD) opens and calls; then memory comes
    back and the next call answers. On CAN FD a runtime thread enters Python to call the frame
    callables, for the first time while it cannot allocate: the interpreter's thread state for it
    included. A call that has not ended within WAIT is given memory back and WAIT more: it must
    end then (MemoryError or its answer). With `back_after_ms`, memory comes back by itself that
    long after arming, whichever thread holds the interpreter lock then (CPython spins, the lock
    held, in Python code that meets a failed allocation in its own error handling)."""
    import wv_zelto_sdk as wv

    z, malloc = wv.zelto, FailingMalloc()
    make = _serial_hand if road == "serial" else _canfd_hand
    # The simulators are ready before arming: only the module's threads start armed.
    hands = [make(z), make(z, configure=False)]

    async def first():
        return await (await hands[0][1]()).get_sku_type(1)

    tasks = len(_tasks())
    malloc.new_threads(n, every_later)
    if back_after_ms is not None:
        malloc.disarm_after(back_after_ms)
    call = asyncio.ensure_future(first())
    try:
        done, _ = await asyncio.wait([call], timeout=WAIT)
        started = len(_tasks()) - tasks
    finally:
        malloc.disarm()
    late = "" if done else " (once memory was back)"
    try:
        done, _ = await asyncio.wait([call], timeout=5 * WAIT)
        assert done, "the first call never ended, memory back or not"
        try:
            outcome = f"answer {call.result()}{late}"
        except MemoryError:
            outcome = f"MemoryError{late}"
        except RuntimeError as e:
            # The frame callables could not run in time: the interpreter lock was held meanwhile
            # by a thread that CPython kept spinning while memory was out.
            if "did not return within" not in str(e):
                raise
            outcome = f"callable timed out{late}"
        assert started > 0, "no runtime thread started while armed"
        # Memory is back: only a hang guard, ample on a loaded machine.
        client = await asyncio.wait_for(hands[1][1](), 5 * WAIT)
        later = await asyncio.wait_for(client.get_sku_type(1), 5 * WAIT)
        assert later == await asyncio.wait_for(client.get_sku_type(1), 5 * WAIT)
    finally:
        for hand, _ in hands:
            if road == "serial":
                hand.stop()
    print(f"{road}: workers' allocation {n} failing, every later {bool(every_later)}: {outcome}; "
          f"{started} threads started; later call {later}")
    print("the process goes on")


def _tasks():
    import os

    return os.listdir("/proc/self/task")



def first_touch_of_runtime_workers_on(loop_kind, *args):
    """first_touch_of_runtime_workers on an event loop of `loop_kind`: with uvloop, which the
    module serves without a scheduler of its own, a worker resolves the call through the loop's
    call_soon_threadsafe, entering Python itself."""
    if loop_kind == "uvloop":
        import uvloop

        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(first_touch_of_runtime_workers(*args))
    finally:
        loop.close()
