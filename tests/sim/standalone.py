"""How a simulated device run as a program of its own lives and ends (standard library only).

It serves until SIGTERM (`kill`), SIGINT (Ctrl-C where it runs in the terminal's foreground) or the
end of the process that `--follow` names. Started in the background (outside the terminal's
foreground process group, or with its standard output not a terminal) it first leaves the
terminal's reach, a session of its own, so that neither Ctrl-C at the shell's prompt nor the
shell's end nor the terminal's closing stops it: a shell's `port=$(... &)` leaves it in the shell's
own process group, and a shell's `&` job is sent SIGHUP when the terminal closes.
"""
from __future__ import annotations

import os
import select
import signal
import sys
from typing import Callable, Optional


def follow(pid: Optional[int]) -> Callable[[], bool]:
    """Whether process `pid` has ended (never, for None). The process is held by a descriptor from
    here on, so a number reused later cannot stand for it; one already gone has ended."""
    if pid is None:
        return lambda: False
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return lambda: True
    return lambda: bool(select.select([fd], [], [], 0)[0])


def in_the_foreground() -> bool:
    """Whether a Ctrl-C typed in its terminal reaches this process: its output is a terminal and
    its process group is that terminal's foreground one."""
    if not os.isatty(sys.stdout.fileno()):
        return False
    try:
        tty = os.open("/dev/tty", os.O_RDONLY | os.O_NOCTTY)
    except OSError:  # no controlling terminal
        return False
    try:
        return os.tcgetpgrp(tty) == os.getpgrp()
    except OSError:
        return False
    finally:
        os.close(tty)


def _stand_in_for(child: int) -> None:
    """The started process, when its device runs in a child of another session: it stays, under
    the process id its starter knows (a shell's `$!`), passes SIGTERM and SIGINT on to the device,
    ignores the SIGHUP of a closing terminal, and ends as the device ends. The device in turn ends
    when it ends, whatever ended it (`kill -9` too): see `serve_until_stopped`."""
    # Only the device holds the output: a reader of it (`$(...)`) sees its end when the device
    # closes it.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)

    def pass_on(signum, _frame):
        try:
            os.kill(child, signum)
        except ProcessLookupError:
            pass

    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, pass_on)
    _, status = os.waitpid(child, 0)
    code = os.waitstatus_to_exitcode(status)
    os._exit(code if code >= 0 else 128 - code)


def leave_the_terminal() -> int:
    """Run first, before any thread starts: in the background, takes the device out of the
    terminal's reach. Returns the process id that stops the device (`kill` it, with any signal
    that ends a process)."""
    started = os.getpid()
    if in_the_foreground() or os.getsid(0) == started:
        return started
    try:
        os.setsid()
        return started
    except PermissionError:
        pass  # a process group leader (a shell's job) cannot leave its session: a child can
    child = os.fork()
    if child:
        _stand_in_for(child)
    os.setsid()
    return started


def _say(text: str) -> None:
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass  # a terminal that has closed


def serve_until_stopped(path: str, name: str, stopper: int, follow_pid: Optional[int] = None,
                        step: Optional[Callable[[], None]] = None, every: float = 0.2) -> int:
    """Prints `path` on a line of its own and closes the standard output (in a terminal, says on
    stderr which process to `kill`), then returns once SIGTERM or SIGINT came, the followed
    process ended, or `stopper` ended when it is a stand-in for this process (killed by a signal
    it cannot pass on). Calls `step()` every `every` s meanwhile when given."""
    # More of them while it stops only ask again: a Jupyter kernel's restart sends SIGINT to the
    # kernel's process group, then SIGTERM to its children again and again until they have gone.
    # Installing the handler also undoes the SIGINT ignored that a script's background job inherits.
    # The handler only marks the request: one that took a lock (an Event's set) could land while
    # the main thread holds that same lock inside its wait, and never return. The wakeup pipe ends
    # the wait instead.
    asked = []
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w, warn_on_full_buffer=False)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: asked.append(True))

    def stop_wait(seconds: float) -> bool:
        if not asked:
            select.select([wake_r], [], [], seconds)
        return bool(asked)

    gone = follow(follow_pid)
    absent = gone()
    stand_in_gone = follow(stopper) if stopper != os.getpid() else (lambda: False)
    try:
        print(path, flush=True)
        # Nothing more is written there: a shell's `port=$(... &)` reads to the end of the output,
        # and gets the port now rather than when the device stops.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except BrokenPipeError:
        return 0  # the reader of its first line went before it was written
    if os.isatty(sys.stderr.fileno()) and not absent:
        _say(f"{name}: serving {path} as process {stopper}; stop it with: kill {stopper}")
    while not stop_wait(every) and not gone() and not stand_in_gone():
        if step is not None:
            step()
    if absent:
        _say(f"{name}: stopped: process {follow_pid} named by --follow is not running")
    return 0
