"""A register bank whose fingers follow their position commands: a write of target positions moves
the present-position input registers (2000..2005) of the same slave toward the targets.

With `speed=None` a finger is at its target at once (tests that read a move back); with a speed
(position units per second) it travels there, and while it does its speed register (2006..2011)
shows the speed and its motor state (2018..2023) is Running, then Idle again.
Standard library only; used by the demo and by the simulated hand run on its own."""
from __future__ import annotations

import threading
import time
from typing import Dict, Optional, Tuple

try:
    from sim.sim_hand import RegisterBank, Request
except ImportError:  # run as a script from tests/sim
    from sim_hand import RegisterBank, Request

NOW_POSITION = 2000
NOW_SPEED = 2006
MOTOR_STATE = 2018
FINGERS = 6
IDLE, RUNNING = 0, 1
DEFAULT_SPEED = 200.0  # position units a second: the simulated hand run on its own closes in under 1.3 s


class MovingBank(RegisterBank):
    def __init__(self, firmware: str = "V2Basic", slave_ids=(1,), speed: Optional[float] = None):
        self.speed = speed
        # (slave, finger) -> (start position, target, start time)
        self._moves: Dict[Tuple[int, int], Tuple[int, int, float]] = {}
        self._moves_lock = threading.Lock()
        super().__init__(firmware, slave_ids)

    def execute(self, req: Request) -> bytes:
        if req.function == 4:
            self._advance(req.slave)
        reply = super().execute(req)
        if req.function in (6, 16):
            values = req.values if req.function == 16 else [req.word]
            for finger, position in self._targets(req.address, values):
                self._move(req.slave, finger, position)
        return reply

    def _move(self, slave: int, finger: int, target: int):
        if self.speed is None:
            self.set_input(slave, NOW_POSITION + finger, [target])
            return
        self._advance(slave)
        start = self.get_input(slave, NOW_POSITION + finger)[0]
        with self._moves_lock:
            self._moves[(slave, finger)] = (start, target, time.monotonic())

    def _advance(self, slave: int):
        """Brings the present positions, speeds and states of one slave up to now."""
        if self.speed is None:
            return
        now = time.monotonic()
        with self._moves_lock:
            moves = {f: m for (s, f), m in self._moves.items() if s == slave}
            for finger, (start, target, since) in moves.items():
                travelled = int(self.speed * (now - since))
                done = travelled >= abs(target - start)
                position = target if done else start + (travelled if target > start else -travelled)
                self.set_input(slave, NOW_POSITION + finger, [position])
                self.set_input(slave, NOW_SPEED + finger, [0 if done else min(int(self.speed), 127)])
                self.set_input(slave, MOTOR_STATE + finger, [IDLE if done else RUNNING])
                if done:
                    del self._moves[(slave, finger)]

    def _targets(self, address, values):
        if self.firmware == "V2Basic":
            if address == 1070:  # packed: two one-byte positions a register, first in the low byte
                for i, r in enumerate(values[:3]):
                    yield 2 * i, r & 0xFF
                    yield 2 * i + 1, r >> 8
            elif address in (1052, 1055) and len(values) >= 2 and values[0] < FINGERS:  # [index, position, ...]
                yield values[0], values[1]
            elif address in (1010, 1022):  # interleaved [p0, x0, p1, x1, ...]
                for i in range(0, min(len(values), 2 * FINGERS), 2):
                    yield i // 2, values[i]
        elif 1010 <= address <= 1015:  # V1: one register a finger
            for i, v in enumerate(values):
                if address + i <= 1015:
                    yield address + i - 1010, v
