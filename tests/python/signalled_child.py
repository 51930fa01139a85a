"""A test body under tests/isolated run in an interpreter of its own, as `run_python` runs one, for
tests that signal it while it runs: its output read line by line as it comes, its end awaited
within a limit, and the child killed if it is still running when the test leaves.

The child takes SIGINT as a program started from a terminal does (`python -m isolated` installs
Python's default handler), also when the test command inherited it ignored, as a script's
background job does."""
import json
import os
import queue
import signal
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def isolated_argv(body, args, python=None):
    """The command line that runs `body` (a function of a module under tests/isolated) with `args`
    (JSON values)."""
    assert callable(body) and body.__module__.startswith("isolated."), f"not a body under tests/isolated: {body!r}"
    return [python or sys.executable, "-m", "isolated", f"{body.__module__}:{body.__qualname__}",
            json.dumps(list(args))]


def isolated_env(env=None):
    """This process's environment with tests/ on the path, updated with `env`."""
    full = dict(os.environ)
    full["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.join(ROOT, "tests"), full.get("PYTHONPATH", "")] if p)
    full.update(env or {})
    return full


class SignalledChild:
    def __init__(self, body, *args, stdin=None):
        self.process = subprocess.Popen(isolated_argv(body, args), stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=isolated_env(), cwd=ROOT)
        self._lines = queue.Queue()
        self._err = []
        self._readers = [threading.Thread(target=self._read_out, daemon=True),
                         threading.Thread(target=lambda: self._err.extend(self.process.stderr), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_out(self):
        for line in self.process.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def line(self, within=30.0):
        """The child's next line of output, or None if none comes within `within` s (or it ended)."""
        try:
            return self._lines.get(timeout=within)
        except queue.Empty:
            return None

    def expect(self, line, within=30.0):
        got = self.line(within)
        assert got == line, f"{got!r} instead of {line!r}; stderr:\n{self.stderr()[-3000:]}"

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def send(self, text):
        self.process.stdin.write(text)
        self.process.stdin.close()

    def end(self, within):
        """Whether the child ended within `within` s (killed if not)."""
        try:
            self.process.wait(within)
            ended = True
        except subprocess.TimeoutExpired:
            ended = False
            self.process.kill()
            self.process.wait()
        for reader in self._readers:
            reader.join(10)
        return ended

    def stdout(self):
        """What the child printed that `line` has not taken (once it has ended)."""
        rest = []
        while not self._lines.empty():
            item = self._lines.get_nowait()
            if item is not None:
                rest.append(item)
        return "".join(rest)

    def stderr(self):
        return "".join(self._err)

    @property
    def returncode(self):
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for reader in self._readers:
            reader.join(10)
