"""The simulated hand on a python-can bus (python-can's virtual bus in tests): each request frame
is answered by the CAN FD hand of sim_hand from the register bank of the simulated hand run on its
own, whose fingers travel to their targets at `speed` position units a second (None: there at
once). It keeps the latest `history` request frames (`hand.sent`).

    hand = BusHand(can.Bus(interface="virtual", channel="x"), slave_ids=(1, 2)).start()
    ... hand.stop()

Faults: `delay_next(seconds)` answers the next request late (`late_sent` is set once it went
out); `strays` are frames sent before every reply (another slave's reply, a standard-id frame).
"""
from __future__ import annotations

import threading
from typing import List, Optional

import can

from sim.sim_hand import HISTORY, CanFdHand
from sim.sim_motion import DEFAULT_SPEED, MovingBank


class BusHand:
    def __init__(self, bus: can.BusABC, firmware: str = "V2Basic", slave_ids=(1,),
                 speed: Optional[float] = DEFAULT_SPEED, history: int = HISTORY):
        self.bus = bus
        self.slave_ids = tuple(slave_ids)
        self.hand = CanFdHand(firmware, bank=MovingBank(firmware, self.slave_ids, speed=speed), history=history)
        self.strays: List[can.Message] = []
        self.late_sent = threading.Event()
        self._delay: Optional[float] = None
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="sim-canfd-bus", daemon=True)
        self._timers: List[threading.Timer] = []

    def start(self) -> "BusHand":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=2)
        for t in self._timers:
            t.cancel()
        self.bus.shutdown()

    def delay_next(self, seconds: float) -> None:
        with self._lock:
            self._delay = seconds
            self.late_sent.clear()

    def _serve(self) -> None:
        while not self._stop.is_set():
            msg = self.bus.recv(timeout=0.05)
            if msg is None or not msg.is_extended_id:
                continue
            slave = (msg.arbitration_id >> 16) & 0xFF
            if slave not in self.slave_ids:
                continue  # no such hand on the bus: nobody answers
            self.hand.transmit(slave, msg.arbitration_id, list(msg.data))
            can_id, data = self.hand.receive(slave)
            if not can_id:
                continue
            reply = can.Message(arbitration_id=can_id, is_extended_id=True, is_fd=True, bitrate_switch=True,
                                data=data)
            with self._lock:
                delay, self._delay = self._delay, None
            if delay is None:
                self._send(reply)
                continue
            t = threading.Timer(delay, self._send_late, args=(reply,))
            t.daemon = True
            self._timers.append(t)
            t.start()

    def _send(self, reply: can.Message) -> None:
        for stray in self.strays:
            self.bus.send(stray)
        self.bus.send(reply)

    def _send_late(self, reply: can.Message) -> None:
        self._send(reply)
        self.late_sent.set()
