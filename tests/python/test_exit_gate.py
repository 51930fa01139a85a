"""Interpreter exit while runtime threads are logging into Python: exits cleanly every time."""
import concurrent.futures

from conftest import run_python

BODY = """
import asyncio, logging
from sim.sim_hand import Fault, SimHand
seen = []
class H(logging.Handler):
    def emit(self, rec): seen.append(rec.getMessage())
lg = logging.getLogger("wv_zelto_sdk"); lg.setLevel(logging.DEBUG); lg.addHandler(H())
import wv_zelto_sdk as wv
z = wv.zelto
hands = [SimHand("V1Touch").start() for _ in range(3)]
for h in hands:
    h.faults.rule(lambda r: True, Fault("silence"))  # every attempt times out and logs a retry

async def main():
    clients = [await z.modbus_open(h.path, z.Baudrate.Baud115200) for h in hands]
    for c in clients:
        for _ in range(10):
            c.get_device_info(1)  # never awaited: still retrying and logging at exit
    await asyncio.sleep(0.12)
    assert any("retry" in m for m in seen), seen[:5]

asyncio.run(main())
print("main done", flush=True)
"""


def test_exit_while_runtime_threads_log_many_times():
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: run_python(BODY, timeout=60), range(12)))
    for r in results:
        assert r.returncode == 0, r.stderr[-2000:]
        assert "main done" in r.stdout
        assert "Fatal Python error" not in r.stderr
