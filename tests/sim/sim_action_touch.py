"""The simulated hand's action-sequence protocol and touch sensors, on top of sim_hand's
register bank.

Action sequences (registers 1098 to 1100, the same on every firmware):
  1098 <- cmd * 256 + slot   SetStart 1, SetFinish 2, ReadStart 3, ReadFinish 4, Run 6
  1099                       row count: written between SetStart and SetFinish, read after ReadStart
  1100                       one row per exchange: every row write appends, every row read returns
                             the next stored row
The hand stores a sequence at SetFinish. Anything out of order is kept in `protocol_errors`
(a test asserts it stays empty) and answered like a plain register.

Touch sensors (V1Touch): the 68-register status block from 4000 comes from `touch_source`, a
function of the poll number (0, 1, ...) per slave id, so a test can feed the stream a sequence
of samples. Every other touch register is a plain register of the bank.

Depends on sim_hand only (never on the module under test).
"""
from __future__ import annotations

import threading
from typing import Callable, Dict, List, Optional, Tuple

from sim.sim_hand import RegisterBank, Request

ACTION_CMD, ACTION_NUM, ACTION_DATA = 1098, 1099, 1100
SET_START, SET_FINISH, READ_START, READ_FINISH, SAVE, RUN = 1, 2, 3, 4, 5, 6
TOUCH_STATUS, TOUCH_STATUS_COUNT = 4000, 68

# The thirteen normal-force channels of the contact detection, in result order.
TOUCH_CHANNEL_REGISTERS = (4000, 4003, 4009, 4012, 4015, 4025, 4028, 4031, 4041, 4044, 4047, 4057, 4060)


def touch_block(channels: Optional[List[int]] = None, extra: Optional[Dict[int, int]] = None) -> List[int]:
    """A 68-register status block with the thirteen channel values (and any other registers) set."""
    block = [0] * TOUCH_STATUS_COUNT
    for reg, v in zip(TOUCH_CHANNEL_REGISTERS, channels or []):
        block[reg - TOUCH_STATUS] = v
    for reg, v in (extra or {}).items():
        block[reg - TOUCH_STATUS] = v
    return block


class _ActionSession:
    def __init__(self, mode: str, slot: int):
        self.mode = mode  # "write" | "read"
        self.slot = slot
        self.count: Optional[int] = None
        self.rows: List[List[int]] = []
        self.cursor = 0


class ActionTouchBank(RegisterBank):
    def __init__(self, firmware: str = "V1Touch", slave_ids=(1,)):
        super().__init__(firmware, slave_ids)
        self._proto_lock = threading.Lock()
        self.sequences: Dict[Tuple[int, int], List[List[int]]] = {}
        # A row-count register value to report in place of the stored row count (a hand that
        # reports more than 255 rows).
        self.count_override: Dict[Tuple[int, int], int] = {}
        self.sessions: Dict[int, _ActionSession] = {}
        self.commands: List[Tuple[int, int, int]] = []  # (slave, cmd, slot) in order
        self.runs: List[Tuple[int, int]] = []
        self.protocol_errors: List[str] = []
        self.touch_source: Dict[int, Callable[[int], List[int]]] = {}
        self.touch_polls: Dict[int, int] = {}

    # -- what tests set up and look at
    def store_sequence(self, slave: int, slot: int, rows: List[List[int]]):
        with self._proto_lock:
            self.sequences[(slave, slot)] = [list(r) for r in rows]

    def stored(self, slave: int, slot: int) -> Optional[List[List[int]]]:
        with self._proto_lock:
            rows = self.sequences.get((slave, slot))
            return None if rows is None else [list(r) for r in rows]

    def set_touch_source(self, slave: int, source: Callable[[int], List[int]]):
        with self._proto_lock:
            self.touch_source[slave] = source
            self.touch_polls[slave] = 0

    def polls(self, slave: int) -> int:
        with self._proto_lock:
            return self.touch_polls.get(slave, 0)

    # -- serving
    def execute(self, req: Request) -> bytes:
        with self._proto_lock:
            reply = self._action(req) if ACTION_CMD <= req.address <= ACTION_DATA else None
            if reply is None and req.function == 4 and req.address == TOUCH_STATUS and req.slave in self.touch_source:
                reply = self._touch(req)
        return reply if reply is not None else super().execute(req)

    @staticmethod
    def _read_reply(req: Request, regs: List[int]) -> bytes:
        body = bytes([req.slave, req.function, 2 * len(regs)])
        for r in regs:
            body += bytes([(r >> 8) & 0xFF, r & 0xFF])
        return body

    @staticmethod
    def _write_echo(req: Request) -> bytes:
        return bytes([req.slave, req.function, req.address >> 8, req.address & 0xFF, req.word >> 8, req.word & 0xFF])

    def _action(self, req: Request) -> Optional[bytes]:
        s = req.slave
        session = self.sessions.get(s)
        if req.function == 6 and req.address == ACTION_CMD:
            cmd, slot = req.word >> 8, req.word & 0xFF
            self.commands.append((s, cmd, slot))
            if cmd in (SET_START, READ_START):
                if session is not None:
                    self.protocol_errors.append(f"slave {s}: command {cmd} while a {session.mode} is open")
                self.sessions[s] = _ActionSession("write" if cmd == SET_START else "read", slot)
            elif cmd in (SET_FINISH, READ_FINISH):
                want = "write" if cmd == SET_FINISH else "read"
                if session is None or session.mode != want or session.slot != slot:
                    self.protocol_errors.append(f"slave {s}: finish {cmd} for slot {slot} without its start")
                elif cmd == SET_FINISH:
                    if session.count != len(session.rows):
                        self.protocol_errors.append(
                            f"slave {s}: row count {session.count} but {len(session.rows)} rows written")
                    self.sequences[(s, slot)] = session.rows
                self.sessions.pop(s, None)
            elif cmd == RUN:
                self.runs.append((s, slot))
            return self._write_echo(req)
        if session is None:
            return None  # outside a session: a plain register
        if session.mode == "write":
            if req.function == 6 and req.address == ACTION_NUM:
                session.count = req.word
                return self._write_echo(req)
            if req.function == 16 and req.address == ACTION_DATA:
                if session.count is None:
                    self.protocol_errors.append(f"slave {s}: row written before the row count")
                session.rows.append(list(req.values))
                return self._write_echo(req)
        else:
            rows = self.sequences.get((s, session.slot), [])
            if req.function == 3 and req.address == ACTION_NUM and req.word == 1:
                return self._read_reply(req, [self.count_override.get((s, session.slot), len(rows)) & 0xFFFF])
            if req.function == 3 and req.address == ACTION_DATA:
                if not rows:
                    self.protocol_errors.append(f"slave {s}: row read from an empty slot")
                    return self._read_reply(req, [0] * req.word)
                row = rows[session.cursor % len(rows)]
                session.cursor += 1
                return self._read_reply(req, (row + [0] * req.word)[: req.word])
        self.protocol_errors.append(f"slave {s}: function {req.function} at {req.address} inside a {session.mode}")
        return None

    def _touch(self, req: Request) -> bytes:
        n = self.touch_polls.get(req.slave, 0)
        self.touch_polls[req.slave] = n + 1
        block = list(self.touch_source[req.slave](n))
        return self._read_reply(req, (block + [0] * req.word)[: req.word])
