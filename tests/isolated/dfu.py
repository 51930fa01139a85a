"""What the firmware-update bodies share: firmware files in a temporary folder, and the state and
progress reports of the updates."""
import asyncio
import os
import tempfile
import threading
import time

import wv_zelto_sdk as wv
from isolated.common import Records, wait_for
from sim.sim_bootloader import SimBootloader, ota_image_file, pattern

OTA = "wv_zelto_sdk.zelto.device_ota"
CLIENT = "wv_zelto_sdk.python.zelto.modbus_client"

_folder = None


def folder():
    """One temporary folder for the process's firmware files."""
    global _folder
    if _folder is None:
        _folder = tempfile.mkdtemp()
    return _folder


def firmware(size, seed=1, ota=False, version=0x0102):
    """A firmware file of a `size`-byte image: the image alone (command protocol), or with the
    message protocol's trailer (`ota`). Returns (path, image)."""
    image = pattern(size, seed)
    path = os.path.join(folder(), f"{'ota' if ota else 'fw'}_{size}_{seed}.bin")
    with open(path, "wb") as f:
        f.write(ota_image_file(image, version) if ota else image)
    return path, image


class Reports:
    """The reports of the updates: (slave, state) and (slave, progress) in arrival order, and the
    threads the state callable ran on. Pass `on_state` and `on_progress` to start_dfu."""

    def __init__(self):
        self.states, self.progress, self.threads = [], [], set()

    def on_state(self, slave, state):
        self.threads.add(threading.get_ident())
        self.states.append((slave, state))

    def on_progress(self, slave, value):
        self.progress.append((slave, value))

    async def wait_for(self, predicate, limit=15.0):
        await wait_for(predicate, limit, detail=lambda: f"states={self.states}")

    async def ended(self, slave, limit=15.0):
        """The states of `slave` once its update has ended (Completed or Aborted)."""
        await self.wait_for(lambda: (slave, 4) in self.states or (slave, 5) in self.states, limit)
        return [s for i, s in self.states if i == slave]


def on_bootloader(protocol, size, seed=1, **boot):
    """The log records, the reports, a simulated hand on a pseudo-terminal whose bootloader speaks
    `protocol` ("ota": a V1 hand, "cmd": a V2 one; `boot`: its other arguments), and a firmware file
    of a `size`-byte image for it: (records, reports, hand, path, image)."""
    records = Records()
    z = wv.zelto
    if protocol == "ota":
        z.init_config(z.ZeltoFirmwareType.V1Touch)
    else:
        z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.Modbus)
    hand = SimBootloader(protocol, **boot).start()
    return (records, Reports(), hand, *firmware(size, seed, ota=protocol == "ota"))


async def open_client(boot):
    return await wv.zelto.modbus_open(boot.path, wv.zelto.Baudrate.Baud115200)


def with_client(boot, body):
    """Runs `body(client)` in an event loop, the client opened on `boot`'s port; then stops `boot`."""
    async def main():
        await body(await open_client(boot))

    asyncio.run(main())
    boot.stop()


def interpreter_exit_during_an_update(protocol):
    """The interpreter exits while an update on the serial port still runs: its task waits on a
    hand that stopped answering, and its report consumer is in slow callables. `protocol`: "cmd"
    (a V2 hand) or "ota" (a V1 hand)."""
    Records()  # records still reach Python's logging as the interpreter exits
    z = wv.zelto
    firmware_type, stall_after, size, linger = {"cmd": ("V2Basic", 6, 2000, 0.1),
                                                "ota": ("V1Touch", 4, 5000, 0.3)}[protocol]
    z.init_config(getattr(z.ZeltoFirmwareType, firmware_type))
    boot = SimBootloader(protocol).start()
    boot.stall_after = stall_after
    path, _ = firmware(size, ota=protocol == "ota")

    async def main():
        c = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
        await c.start_dfu(1, path, 0, lambda s, v: time.sleep(0.05), lambda s, p: time.sleep(0.05))
        await asyncio.sleep(linger)

    asyncio.run(main())
    print("exiting")
