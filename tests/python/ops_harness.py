"""Table-driven runs of hand operations against the simulated hand, for one firmware and one link
per interpreter (init_config is once per process).

A family's test file lists rows (an awaited call and what must reach the hand, or the gate text,
or the result) and runs itself as a child process per (firmware, link):

    def test_rows(fw, link):
        ops_harness.spawn(__file__, fw, link)

    if __name__ == "__main__":
        ops_harness.main(rows)
"""
from __future__ import annotations

import asyncio
import dataclasses
import logging
import os
import subprocess
import sys
from typing import Any, Callable, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

FIRMWARES = ("V1Basic", "V1Touch", "V2Basic")
LINKS = ("serial", "canfd")
API_LOGGER = "wv_zelto_sdk.zelto.api"
CLIENT_LOGGER = "wv_zelto_sdk.python.zelto.modbus_client"
NOTHING = object()
CURRENT_LINK = None  # the link of this process, for rows that look at traffic themselves


@dataclasses.dataclass
class Row:
    """One call. `sent`: the requests that must reach the hand, in order, as (function code,
    address, count or value, or the list of values of a code-16 write)."""

    name: str
    call: Callable[[Any], Any]
    sent: List[tuple] = dataclasses.field(default_factory=list)
    result: Any = NOTHING  # compared with ==
    check: Optional[Callable[[Any], bool]] = None  # for records
    fatal: Optional[str] = None  # task-failure text after its prefix
    error: Optional[str] = None  # RuntimeError text
    warn: Optional[str] = None  # soft gate: this Warn line on the api logger
    setup: Optional[Callable[[Any], None]] = None  # gets the register bank
    serial_only: bool = False  # fault injection exists on the serial road only
    faults: Optional[Callable[[Any], None]] = None  # gets the SimHand


# ---- child side ------------------------------------------------------------------------------

records: List[tuple] = []


class _Capture(logging.Handler):
    def emit(self, r):
        records.append((r.name, r.levelno, r.getMessage()))


def _setup_logging():
    lg = logging.getLogger("wv_zelto_sdk")
    lg.setLevel(logging.DEBUG)  # before the first record: the bridge caches levels
    lg.addHandler(_Capture())


class Link:
    """The simulated hand behind one link, and the requests that reached it."""

    def __init__(self, fw: str, link: str):
        from sim.sim_hand import CanFdHand, RegisterBank, SimHand

        self.kind = link
        self.bank = RegisterBank(fw)
        if link == "serial":
            self.hand = SimHand(fw, bank=self.bank).start()
        else:
            self.hand = CanFdHand(fw, bank=self.bank)

    async def open(self, wv):
        z = wv.zelto
        if self.kind == "serial":
            return await z.modbus_open(self.hand.path, z.Baudrate.Baud115200)
        wv.set_canfd_tx_callback(self.hand.transmit)
        wv.set_canfd_rx_callback(self.hand.receive)
        return await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)

    def traffic(self) -> List[tuple]:
        from sim.sim_hand import parse_request

        if self.kind == "serial":
            reqs = self.hand.recorded()
        else:
            with self.hand.lock:
                frames = list(self.hand.sent)
            reqs = [parse_request(frame[: can_id & 0xFF], 0.0) for _, can_id, frame in frames]
        out = []
        for r in reqs:
            t = (r.function, r.address, list(r.values) if r.function == 16 else r.word)
            if not out or out[-1] != t:  # a retry is the bus layer's business: shown once
                out.append(t)
        return out

    def clear(self):
        if self.kind == "serial":
            self.hand.clear_requests()
            self.hand.faults.clear()
        else:
            with self.hand.lock:
                self.hand.sent.clear()

    def stop(self):
        if self.kind == "serial":
            self.hand.stop()


def wv():
    import wv_zelto_sdk

    return wv_zelto_sdk


def _api_warnings():
    return [m for n, lvl, m in records if n == API_LOGGER and lvl == logging.WARNING]


async def _run_row(wv, link: Link, client, row: Row) -> List[str]:
    bad = []
    link.clear()
    records.clear()
    if row.setup:
        row.setup(link.bank)
    if row.faults:
        row.faults(link.hand)
    value, exc = NOTHING, None
    try:
        value = await row.call(client)
    except BaseException as e:  # noqa: BLE001 - a row may expect any of the three failures
        exc = e
    if row.fatal is not None:
        if not isinstance(exc, wv.TaskFailedError) or str(exc) != "task failed: " + row.fatal:
            bad.append(f"expected task failure {row.fatal!r}, got {exc!r} / {value!r}")
    elif row.error is not None:
        if not isinstance(exc, RuntimeError) or str(exc) != row.error:
            bad.append(f"expected RuntimeError {row.error!r}, got {exc!r}")
        elif (CLIENT_LOGGER, logging.INFO, row.error) not in records:
            bad.append("the error was not logged at Info first")
    elif exc is not None:
        bad.append(f"unexpected {exc!r}")
    else:
        if row.result is not NOTHING and value != row.result:
            bad.append(f"result {value!r} != {row.result!r}")
        if row.check is not None and not row.check(value):
            bad.append(f"check failed on {value!r}")
    if row.warn is not None and _api_warnings() != [row.warn]:
        bad.append(f"warnings {_api_warnings()!r} != [{row.warn!r}]")
    sent = link.traffic()
    if sent != list(row.sent):
        bad.append(f"sent {sent} != {list(row.sent)}")
    return bad


def main(rows_for: Callable[[str, str], List[Row]]):
    fw, link_kind = sys.argv[1], sys.argv[2]
    _setup_logging()
    import wv_zelto_sdk as wv

    z = wv.zelto
    proto = z.ZeltoProtocolType.Modbus if link_kind == "serial" else z.ZeltoProtocolType.CanFd
    z.init_config(getattr(z.ZeltoFirmwareType, fw), proto)
    global CURRENT_LINK
    link = CURRENT_LINK = Link(fw, link_kind)
    rows = [r for r in rows_for(fw, link_kind) if link_kind == "serial" or not r.serial_only]

    async def run_all():
        client = await link.open(wv)
        failures = []
        for row in rows:
            for b in await _run_row(wv, link, client, row):
                failures.append(f"{row.name}: {b}")
        return failures

    try:
        failures = asyncio.run(run_all())
    finally:
        link.stop()
    print(f"{len(rows)} rows on {fw}/{link_kind}")
    if failures:
        print("\n".join(failures))
        sys.exit(1)


# ---- parent side -----------------------------------------------------------------------------


def spawn(path: str, fw: str, link: str, timeout: float = 240):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, HERE, env.get("PYTHONPATH", "")) if p)
    r = subprocess.run([sys.executable, path, fw, link], capture_output=True, text=True, env=env,
                       timeout=timeout, cwd=os.path.dirname(TESTS))
    assert r.returncode == 0, f"exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr[-4000:]}"
    return r.stdout
