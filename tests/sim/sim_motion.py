"""A register bank whose fingers follow their position commands: a write of target positions
shows up at once in the present-position input registers (2000..2005) of the same slave.
Standard library only; used by the demo so that a move can be read back."""
from __future__ import annotations

from sim.sim_hand import RegisterBank, Request

NOW_POSITION = 2000


class MovingBank(RegisterBank):
    def execute(self, req: Request) -> bytes:
        reply = super().execute(req)
        if req.function in (6, 16):
            values = req.values if req.function == 16 else [req.word]
            for finger, position in self._targets(req.address, values):
                self.set_input(req.slave, NOW_POSITION + finger, [position])
        return reply

    def _targets(self, address, values):
        if self.firmware == "V2Basic":
            if address == 1070:  # packed: two one-byte positions a register, first in the low byte
                for i, r in enumerate(values[:3]):
                    yield 2 * i, r & 0xFF
                    yield 2 * i + 1, r >> 8
            elif address in (1052, 1055) and len(values) >= 2 and values[0] < 6:  # [index, position, ...]
                yield values[0], values[1]
            elif address in (1010, 1022):  # interleaved [p0, x0, p1, x1, ...]
                for i in range(0, min(len(values), 12), 2):
                    yield i // 2, values[i]
        elif 1010 <= address <= 1015:  # V1: one register a finger
            for i, v in enumerate(values):
                if address + i <= 1015:
                    yield address + i - 1010, v
