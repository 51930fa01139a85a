"""What many test bodies share: catching the module's log records, waiting for a condition."""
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
