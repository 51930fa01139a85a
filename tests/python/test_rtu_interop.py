"""Interoperability with an independent Modbus peer: the module's RTU client (driven through the
test tool wv_rtu_probe) reads and writes the register bank of pymodbus's serial server, on two
pseudo-terminals joined back to back."""
import os
import select
import subprocess
import sys
import threading
import time
import tty
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("WV_RTU_PROBE", ROOT / "build" / "cpp-san" / "wv_rtu_probe"))

pytest.importorskip("pymodbus")
pytestmark = pytest.mark.skipif(
    not TOOL.exists(), reason=f"RTU test tool not built at {TOOL} (build the C++ tests, or set WV_RTU_PROBE)"
)

SERVER = ROOT / "tests" / "sim" / "pymodbus_server.py"


class PtyBridge:
    """Two pseudo-terminals whose master ends are joined: a byte written on one slave end comes
    out of the other."""

    def __init__(self):
        self.ma, self.sa = os.openpty()
        self.mb, self.sb = os.openpty()
        for fd in (self.ma, self.sa, self.mb, self.sb):
            tty.setraw(fd)
        self.path_a = os.ttyname(self.sa)
        self.path_b = os.ttyname(self.sb)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pairs = {self.ma: self.mb, self.mb: self.ma}
        while not self.stop:
            r, _, _ = select.select(list(pairs), [], [], 0.05)
            for fd in r:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    continue
                if data:
                    os.write(pairs[fd], data)

    def close(self):
        self.stop = True
        self.thread.join(timeout=2)
        for fd in (self.ma, self.sa, self.mb, self.sb):
            os.close(fd)


@pytest.fixture
def server():
    bridge = PtyBridge()
    proc = subprocess.Popen(
        [sys.executable, str(SERVER), bridge.path_a], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.5)  # the server opens its port after printing
    yield bridge.path_b
    proc.terminate()
    proc.wait(timeout=5)
    bridge.close()


def probe(port, *args):
    r = subprocess.run([str(TOOL), port, "115200", "7", *map(str, args)], capture_output=True, text=True, timeout=20)
    return r.returncode, r.stdout.strip(), r.stderr.strip()


def test_reads_and_writes_pymodbus_register_bank(server):
    assert probe(server, "read-holding", 901, 1) == (0, "3", "")
    assert probe(server, "read-input", 3010, 3) == (0, f"{0x5A48} {0x2D31} {0x3233}", "")
    assert probe(server, "write-single", 1010, 4321) == (0, "ok", "")
    assert probe(server, "read-holding", 1010, 1) == (0, "4321", "")
    assert probe(server, "write-multiple", 1100, 0, 1500, 1000, 65535) == (0, "ok", "")
    assert probe(server, "read-holding", 1100, 4) == (0, "0 1500 1000 65535", "")


def test_exception_reply_from_peer_is_reported(server):
    # Beyond the bank: pymodbus answers IllegalDataAddress; a write of several registers ends there.
    code, out, err = probe(server, "write-multiple", 1999, 1, 2, 3)
    assert code == 1
    assert err == "Illegal data address"
    code, out, err = probe(server, "read-holding", 5000, 2)
    assert code == 1
    assert err == "slave[7] read_holding_registers(address: 5000, count: 2) failed after 3 attempts"
