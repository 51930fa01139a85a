"""An interactive bash on a pseudo-terminal of its own, as a terminal window runs one: typed lines,
Ctrl-C at its prompt, `exit`, and the window closed (standard library only). Every process started
in it carries a mark in its environment, so a test finds what the shell left running."""
from __future__ import annotations

import os
import re
import select
import signal
import subprocess
import time
import uuid

PROMPT = "wv-prompt> "


class Terminal:
    def __init__(self, cwd):
        self.mark = uuid.uuid4().hex
        self.master, slave = os.openpty()
        name = os.ttyname(slave)
        env = dict(os.environ, PS1=PROMPT, WV_TERMINAL=self.mark, TERM="dumb")
        # A session of its own whose first opened terminal, this one, becomes its controlling
        # terminal: bash runs with job control, as in a terminal window.
        self.shell = subprocess.Popen(
            ["sh", "-c", f'exec bash --norc --noprofile --noediting -i <"{name}" >"{name}" 2>&1'],
            cwd=cwd, env=env, start_new_session=True, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.seen, self.pos, self.typed = "", 0, 0
        try:
            self.read_until_prompt()  # the master's reads fail while no one holds the terminal open
        finally:
            os.close(slave)
        self.type("stty -echo")

    def read_until(self, pattern, within=20.0):
        """Reads what the terminal shows until `pattern` matches what came after the last match;
        returns the match."""
        m = self.find(pattern, self.pos, within)
        self.pos = m.end()
        return m

    def find(self, pattern, since, within=20.0):
        """The first match of `pattern` in what the terminal showed from offset `since` on, reading
        on until it comes."""
        deadline = time.monotonic() + within
        while True:
            m = re.compile(pattern).search(self.seen, since)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError(f"terminal showed no {pattern!r} within {within} s:\n{self.seen[since:]}")
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError(f"terminal closed before {pattern!r}:\n{self.seen[since:]}")
            self.seen += chunk.decode(errors="replace").replace("\r", "")

    def read_until_prompt(self):
        return self.read_until(re.escape(PROMPT) + r"$")

    def type(self, line):
        """Types `line` and Enter, and waits for the shell to be back at its prompt; returns what
        showed meanwhile (output of background jobs may come in too)."""
        start = self.pos
        self.typed += 1
        done = f"wv-typed-{self.typed}"
        # Quoted so that the echo of the typed line (before `stty -echo`) does not match.
        os.write(self.master, f'{line}\necho "wv-typed-"{self.typed}\n'.encode())
        m = self.read_until(f"{done}\n")
        return self.seen[start:m.start()]

    def ctrl_c(self):
        os.write(self.master, b"\x03")
        self.type("")

    def exit(self):
        os.write(self.master, b"exit\n")
        self.shell.wait(timeout=10)

    def close(self):
        """Closes the window: the shell is hung up."""
        if self.master >= 0:
            os.close(self.master)
            self.master = -1
        if self.shell.poll() is None:
            try:
                self.shell.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.shell.kill()
                self.shell.wait()

    def left_running(self, command_part):
        """Process ids of the processes started from this terminal whose command line holds
        `command_part`."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if f"WV_TERMINAL={self.mark}".encode() not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
                with open(f"/proc/{pid}/stat") as f:
                    zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                continue
            if command_part in cmdline and not zombie:
                found.append(int(pid))
        return found

    def kill_left(self, command_part):
        for pid in self.left_running(command_part):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def wait_gone(terminal, command_part, within=5.0):
    """Whether every process of `terminal` running `command_part` has ended within `within` s."""
    deadline = time.monotonic() + within
    while terminal.left_running(command_part):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True
