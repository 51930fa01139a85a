#!/usr/bin/env python3
"""A V2 hand's bootloader on a pseudo-terminal, in its own process, that holds each reply for the
line time of its command and reply at a given baud rate (a pseudo-terminal has no line timing):
the reply to a command that arrived at t goes out at t + (command bytes + reply bytes) x 10 /
baud. Modbus until register 900 is written with 1, then the command protocol until TransferDone
(it then answers Modbus again, as a hand that restarted).

Prints the pseudo-terminal's path, then "realtime=yes" or "realtime=no": a line's timing does not
depend on the host's load, so it asks for real-time scheduling (SCHED_FIFO), which a late wake-up
on a loaded machine would otherwise add to every exchange of every client alike. Then serves
until stdin closes. Standard library only.
"""
import os
import select
import struct
import sys
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from sim.sim_bootloader import CmdBootloader, cmd_frame  # noqa: E402
from sim.sim_hand import crc16  # noqa: E402


SPIN = 0.0004  # seconds of spinning before a reply is due


def main():
    baud = int(sys.argv[1]) if len(sys.argv) > 1 else 460800
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    print(os.ttyname(slave))
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
        print("realtime=yes", flush=True)
    except OSError:
        print("realtime=no", flush=True)
    boot = CmdBootloader()
    mode = "modbus"
    rx = bytearray()
    while True:
        r, _, _ = select.select([master, sys.stdin], [], [], 1.0)
        if sys.stdin in r and not sys.stdin.readline():
            return
        if master not in r:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:
            time.sleep(0.01)
            continue
        arrived = time.perf_counter()
        rx += chunk
        while True:
            if mode == "modbus":
                if len(rx) < 8:
                    break
                frame = bytes(rx[:8])
                if frame[1] != 6 or crc16(frame[:6]) != (frame[6] | frame[7] << 8):
                    del rx[:1]
                    continue
                del rx[:8]
                os.write(master, frame)
                if struct.unpack(">HH", frame[2:6]) == (900, 1):
                    mode = "cmd"
                    boot.commands.clear()
                continue
            i = rx.find(b"\xA5")
            if i < 0:
                rx.clear()
                break
            del rx[:i]
            if len(rx) < 3 or len(rx) < rx[2] + 4:
                break
            n = rx[2]
            frame = bytes(rx[: n + 4])
            del rx[: n + 4]
            reply = boot.answer(frame[3:-1])
            if reply is None:
                continue
            out = cmd_frame(frame[1], reply)
            due = arrived + (len(frame) + len(out)) * 10 / baud
            # Sleep through most of the line time and spin only the end: a process that spins
            # for every whole line time is treated by the scheduler as a processor hog, and on a
            # loaded machine its wake-ups for the next command then come milliseconds late
            # (measured), which would count against the client.
            rest = due - time.perf_counter()
            if rest > SPIN:
                time.sleep(rest - SPIN)
            while time.perf_counter() < due:
                pass
            os.write(master, out)
            if reply[0] == 0xF3:
                mode = "modbus"


if __name__ == "__main__":
    main()
