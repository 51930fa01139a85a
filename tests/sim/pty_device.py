"""The life cycle every simulated device on a pseudo-terminal shares (standard library only).

The device holds the master end; the module opens `path`, the slave end. Both ends are raw before
the module opens its end. `start()` runs the subclass's `serve()` on a daemon thread, which ends
when `stopping()` turns true; `stop()` ends it and closes both ends, so the module's reader sees
the end of the stream.
"""
from __future__ import annotations

import os
import select
import threading
import time
import tty
from typing import Optional


class PtyDevice:
    thread_name = "sim-device"

    def __init__(self):
        self.master_fd, self.slave_fd = os.openpty()
        tty.setraw(self.master_fd)
        tty.setraw(self.slave_fd)
        self.path = os.ttyname(self.slave_fd)
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def serve(self) -> None:
        raise NotImplementedError

    def receive(self, size: int = 4096) -> bytes:
        """What the module wrote, waiting 50 ms at most: b"" when nothing came, or when nobody has
        the port open (yet or any more: the read fails, and a short pause keeps that from spinning)."""
        if not select.select([self.master_fd], [], [], 0.05)[0]:
            return b""
        try:
            return os.read(self.master_fd, size)
        except OSError:
            time.sleep(0.01)
            return b""

    def stopping(self) -> bool:
        return self._stop.is_set()

    def start(self):
        self._thread = threading.Thread(target=self.serve, name=self.thread_name, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        if self._thread and self._thread is not threading.current_thread():
            self._thread.join(timeout=2)
        for fd in (self.master_fd, self.slave_fd):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
