"""What many test bodies share: catching the module's log records, a logging handler that raises a
Ctrl-C, waiting for a condition, a slow CAN FD hand."""
import asyncio
import logging
import time


class Records(logging.Handler):
    """Keeps every record of the `wv_zelto_sdk` loggers as (logger name, level, message). Create it
    at the start of a body, before the module logs anything: a logger's level is read at its
    first record (importing the module logs nothing)."""

    def __init__(self, logger="wv_zelto_sdk"):
        super().__init__()
        self.items = []
        target = logging.getLogger(logger)
        target.setLevel(logging.DEBUG)
        target.addHandler(self)

    def emit(self, record):
        self.items.append((record.name, record.levelno, record.getMessage()))

    def __iter__(self):
        return iter(list(self.items))

    def messages(self, name=None, level=None):
        return [m for n, lv, m in self.items if (name is None or n == name) and (level is None or lv == level)]

    def clear(self):
        self.items.clear()


def interrupt_at(logger, prefix, level):
    """Raises KeyboardInterrupt, once, inside the handler of the first record of `logger` whose
    message starts with `prefix`; the logger passes records from `level` on."""

    class Interrupting(logging.Handler):
        armed = True

        def emit(self, record):
            if self.armed and record.getMessage().startswith(prefix):
                self.armed = False
                raise KeyboardInterrupt

    target = logging.getLogger(logger)
    target.setLevel(level)
    target.addHandler(Interrupting())


async def wait_for(predicate, limit=5.0, detail=None):
    """Waits until `predicate()` holds; past `limit` seconds fails, with `detail()` in the text."""
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("timed out" + (f"; {detail()}" if detail else ""))
        await asyncio.sleep(0.005)


async def error_of(awaitable, kind=RuntimeError):
    """The text of the failure an awaited call ends in."""
    try:
        await awaitable
    except kind as e:
        return str(e)
    raise AssertionError("no error")


def slow_canfd_hand(delay):
    """Configures this process for V2 hands over CAN FD and puts a simulated one behind the module's
    callables, its transmit callable taking `delay` s each time; returns the hand."""
    import wv_zelto_sdk as wv  # here: a body imports the module after its own set-up
    from sim.sim_hand import CanFdHand

    wv.zelto.init_config(wv.zelto.ZeltoFirmwareType.V2Basic, wv.zelto.ZeltoProtocolType.CanFd)
    hand = CanFdHand("V2Basic")

    def transmit(*a):
        time.sleep(delay)
        hand.transmit(*a)

    wv.set_canfd_tx_callback(transmit)
    wv.set_canfd_rx_callback(hand.receive)
    return hand


def fork_children(child, children, within):
    """Forks `children` times, 10 ms apart; each child runs `child()` and exits 0 if it returned.
    A child still running after `within` s is killed. Returns (children hung, children failed)."""
    import os
    import signal

    hung, failed = 0, 0
    for _ in range(children):
        time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                child()
                code = 0
            finally:
                os._exit(code)
        deadline = time.monotonic() + within
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                failed += os.waitstatus_to_exitcode(status) != 0
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.002)
    return hung, failed
