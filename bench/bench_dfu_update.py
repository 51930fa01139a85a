#!/usr/bin/env python3
"""The time of a V2 firmware update of a 1 MiB image, each beside its peer, in one run:

(a) serial: over a pseudo-terminal against a bootloader in its own process that holds each reply
    for the line time of command and reply at 460800 baud, beside that wire-time floor (the sum
    of the line times of every command and reply of the update), and beside two clients that send
    the same frames over the same line, each reply read whole before the next frame: a bare
    blocking C client (bench/tools/bare_dfu_client.c, Release build) and a plain Python one
    (what the pseudo-terminal and the simulator's wake-ups cost any client);
(b) CAN FD: through the host's callables (a simulated bootloader in this process), beside a
    plain Python loop that sends the same frames through the same callables and waits for the
    same replies.

    python bench/bench_dfu_update.py [--rounds 3] [--size 1048576] [--skip-serial]

Rounds alternate between the module and its peers (the serial sides' order turns each round); figures are medians with their spread.
Target: within 10% of (a)'s floor and of (b)'s loop.
"""
import argparse
import asyncio
import logging
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import benchlib  # noqa: E402
from sim.sim_bootloader import CanFdBootloader, pattern  # noqa: E402

logging.getLogger("wv_zelto_sdk").setLevel(logging.ERROR)
BAUD = 460800
CHUNK = 60


def wire_floor(size):
    """Seconds on a 460800-baud line for every command and reply of the update (10 bits a byte)."""
    frames = [(5, 11), (11, 6)]  # query + device info, start + status (serial frames: data + 4)
    off = 0
    while off < size:
        n = min(CHUNK, size - off)
        frames.append((4 + 4 + n, 8))
        off += n
    frames.append((9, 6))  # done + status
    return sum(a + b for a, b in frames) * 10 / BAUD


async def module_update(z, client, slave, path):
    done = asyncio.get_running_loop().create_future()
    loop = asyncio.get_running_loop()

    def on_state(s, state):
        if state in (4, 5) and not done.done():
            loop.call_soon_threadsafe(lambda: done.done() or done.set_result(state))

    t0 = time.perf_counter()
    await client.start_dfu(slave, path, 0, on_state, lambda s, p: None)
    state = await asyncio.wait_for(done, 600)
    took = time.perf_counter() - t0
    assert state == 4, state
    return took


def plain_serial_client(pty, slave, image):
    """The same frames over the same pseudo-terminal from a plain Python loop, each reply read in
    full before the next command: what the line and the simulator allow a client that does no
    more than that."""
    import select
    import struct
    import tty
    from sim.sim_bootloader import cmd_frame, crc32_words
    from sim.sim_hand import crc16

    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)

    def read(n):
        got = b""
        while len(got) < n:
            select.select([fd], [], [], 5.0)
            got += os.read(fd, 4096)
        return got

    def exchange(payload, reply_len):
        os.write(fd, cmd_frame(slave, payload))
        return read(reply_len + 4)

    size = len(image)
    try:
        t0 = time.perf_counter()
        w = bytes([slave, 6, 0x03, 0x84, 0, 1])
        c = crc16(w)
        os.write(fd, w + bytes([c & 0xFF, c >> 8]))
        read(8)
        exchange(b"\xF0", 7)
        exchange(b"\xF1" + size.to_bytes(3, "big") + (0x5AA55A).to_bytes(3, "big"), 2)
        off = 0
        while off < size:
            r = exchange(b"\xF2" + off.to_bytes(3, "big") + image[off:off + CHUNK], 4)
            off = int.from_bytes(r[4:7], "big")
        r = exchange(b"\xF3" + struct.pack(">I", crc32_words(image)), 2)
        took = time.perf_counter() - t0
        assert r[4] == 0, r
        return took
    finally:
        os.close(fd)


def serial_rounds(z, path, size, rounds):
    tool = Path(__file__).resolve().parent / "tools" / "line_timed_bootloader.py"
    proc = subprocess.Popen([sys.executable, str(tool), str(BAUD)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    pty = proc.stdout.readline().strip()
    realtime = proc.stdout.readline().strip() == "realtime=yes"
    floor = wire_floor(size)
    image = Path(path).read_bytes()
    (bare_tool,) = benchlib.build("wv_bare_dfu_client")
    times, plain, bare = [], [], []
    try:
        async def one():
            c = await z.modbus_open(pty, z.Baudrate.Baud115200)
            return await module_update(z, c, 1, path)

        def bare_client():
            out = subprocess.run([str(bare_tool), pty, path, "1", str(BAUD)], capture_output=True, text=True,
                                 check=True).stdout
            return float(dict(kv.split("=") for kv in out.split())["seconds"])

        sides = [(times, lambda: asyncio.run(one())), (plain, lambda: plain_serial_client(pty, 1, image)),
                 (bare, bare_client)]
        for r in range(rounds):
            # The order of the sides turns from round to round, so none always follows the same one.
            for results, run in sides[r % 3:] + sides[:r % 3]:
                results.append(run())
                time.sleep(0.2)
    finally:
        proc.stdin.close()
        proc.wait(5)
    return times, plain, bare, floor, realtime


def plain_loop(hand, slave, image):
    """The same frames through the same callables, each reply awaited, in a plain Python loop."""
    import struct
    from sim.sim_bootloader import crc32_words

    def exchange(data):
        hand.transmit(slave, (slave << 16) | 0x100 | len(data), list(data) + [0] * 0)
        while True:
            can_id, reply = hand.receive(slave)
            if can_id:
                return bytes(reply)

    size = len(image)
    t0 = time.perf_counter()
    w = bytes([slave, 6, 0x03, 0x84, 0, 1])
    exchange(w + b"\0\0")  # the register write (its CRC is not checked by the simulator)
    exchange(b"\xF0")
    exchange(b"\xF1" + size.to_bytes(3, "big") + (0x5AA55A).to_bytes(3, "big"))
    off = 0
    while off < size:
        r = exchange(b"\xF2" + off.to_bytes(3, "big") + image[off:off + CHUNK])
        off = int.from_bytes(r[1:4], "big")
    r = exchange(b"\xF3" + struct.pack(">I", crc32_words(image)))
    assert r[1] == 0
    return time.perf_counter() - t0


def canfd_rounds(wv, z, path, image, rounds):
    hand = CanFdBootloader()
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(hand.receive)
    mod, loop = [], []

    async def one():
        c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
        return await module_update(z, c, 1, path)

    for _ in range(rounds):
        mod.append(asyncio.run(one()))
        assert hand.boot.crc_ok
        hand.boot.commands.clear()
        loop.append(plain_loop(hand, 1, image))
        assert hand.boot.crc_ok
        hand.boot.commands.clear()
    return mod, loop


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--skip-serial", action="store_true")
    args = ap.parse_args()
    image = pattern(args.size, 3)
    path = os.path.join(tempfile.mkdtemp(), "fw.bin")
    Path(path).write_bytes(image)
    print(benchlib.load())

    # Each road needs its own configuration, so each runs in its own interpreter.
    if "--road" not in sys.argv:
        for road in ([] if args.skip_serial else ["serial"]) + ["canfd"]:
            subprocess.run([sys.executable, __file__, "--road", road, str(args.rounds), str(args.size), path],
                           check=True)
        print(benchlib.load())
        return


def road_main(road, rounds, size, path):
    import wv_zelto_sdk as wv

    z = wv.zelto
    image = Path(path).read_bytes()
    print(benchlib.describe_module())
    if road == "serial":
        z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.Modbus)
        times, plain, bare, floor, realtime = serial_rounds(z, path, size, rounds)
        med, text = benchlib.spread(times, 3)
        pmed, ptext = benchlib.spread(plain, 3)
        bmed, btext = benchlib.spread(bare, 3)
        print(f"(a) serial update of {size} bytes at {BAUD} baud, wire floor {floor:.2f} s; the bootloader's "
              f"real-time scheduling: {'yes' if realtime else 'NO'}:")
        print(f"    module {text} s, ratio to the floor {med / floor:.3f} (target <= 1.10)")
        print(f"    bare C client {btext} s, ratio {bmed / floor:.3f}; module / bare C {med / bmed:.3f}")
        print(f"    plain Python client {ptext} s, ratio {pmed / floor:.3f}")
    else:
        z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
        mod, loop = canfd_rounds(wv, z, path, image, rounds)
        m, mt = benchlib.spread(mod, 3)
        lp, lt = benchlib.spread(loop, 3)
        print(f"(b) CAN FD update of {size} bytes: module {mt} s, plain Python loop {lt} s, ratio {m / lp:.3f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--road":
        road_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        main()
