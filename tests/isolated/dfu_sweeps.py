"""Operations the sweeps of test_dfu_sweeps.py fail in turn (see isolated/alloc_seam.py): one
firmware update of each protocol against the simulated bootloader, from the start to its last
report: the command protocol of V2 hands on the serial port and through the CAN FD callables, and
the message protocol of V1 hands on the serial port. The message protocol has no CAN FD road (a
CAN FD client refuses it after Starting, before anything is sent: test_dfu_v1_canfd.py), so it
has no CAN FD target.

A step's value is its reports and whether the hand holds the image: the right answer is every
state from Starting to Completed with the image byte for byte. An update whose awaited start has
already resolved can end only through its reports: when it ends Aborted with an error line that
names the failed allocation, the step counts as having ended in MemoryError. Any other ending
(another error, Aborted for another reason, reports that never end) is a finding."""
import asyncio
import logging

import wv_zelto_sdk as wv
from isolated.dfu import firmware
from sim.sim_bootloader import DEFAULT_GUARD, CanFdBootloader, SimBootloader

z = wv.zelto
COMPLETED, ABORTED = 4, 5
# What an update that ran out of memory says when it ends Aborted.
OUT_OF_MEMORY = ("std::bad_alloc", "out of memory", "MemoryError")


class Errors(logging.Handler):
    """The module's error lines (only those: the default level's work is what is swept)."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.lines = []
        logging.getLogger("wv_zelto_sdk").addHandler(self)

    def emit(self, record):
        self.lines.append(record.getMessage())


class Step:
    """One update of slave 1 with a small image; `reports` records the states and progress."""

    slave = 1
    # Seconds the update's last report may take once the start has resolved (a lost command
    # costs a reply wait of up to 5 s before the update gives up).
    end_wait = 20.0

    def __init__(self):
        self.errors = Errors()

    async def _ended(self, states):
        loop = asyncio.get_running_loop()
        until = loop.time() + self.end_wait
        while not (COMPLETED in states or ABORTED in states):
            if loop.time() > until:
                raise TimeoutError(f"the update's reports did not end: {states}")
            await asyncio.sleep(0.002)
        # A report after the end would be a fault too: give it a moment to show.
        await asyncio.sleep(0.01)

    async def _update(self, client, hand_image):
        states, progress = [], []
        seen = len(self.errors.lines)
        result = await client.start_dfu(self.slave, self.path, 0, lambda s, v: states.append(v),
                                        lambda s, p: progress.append(p))
        await self._ended(states)
        if states and states[-1] == ABORTED:
            said = " | ".join(self.errors.lines[seen:])
            if any(m in said for m in OUT_OF_MEMORY):
                raise MemoryError(f"the update ended Aborted: {said}")
            raise RuntimeError(f"the update ended Aborted: {said}")
        return result, tuple(states), bytes(hand_image()) == self.image

    @staticmethod
    def right(value):
        result, states, image_ok = value
        return result == () and states == (1, 2, 3, COMPLETED) and image_ok


class Serial(Step):
    """A hand on a pseudo-terminal whose bootloader speaks `protocol`: "cmd" (a V2 hand, the
    command protocol at 460800 baud) or "ota" (a V1 hand, OTA requests in hand frames). The client
    is opened for the step: the update takes its port over and closes it at the end."""

    def __init__(self, protocol):
        super().__init__()
        self.protocol = protocol
        if protocol == "cmd":
            z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.Modbus)
        else:
            z.init_config(z.ZeltoFirmwareType.V1Touch)
        self.path, self.image = firmware(130 if protocol == "cmd" else 600, seed=7, ota=protocol == "ota")

    async def open(self):
        return SimBootloader(self.protocol).start()

    async def call(self, boot):
        boot.leave_update_mode()  # a hand left in update mode by a failed step is power-cycled
        boot.cmd.script, boot.cmd.guard = None, DEFAULT_GUARD
        boot.ota.script, boot.ota.image_crc_wrong = None, False
        client = await z.modbus_open(boot.path, z.Baudrate.Baud115200)
        try:
            return await self._update(client, lambda: getattr(boot, self.protocol).image)
        finally:
            await _close(client)

    async def close(self, boot):
        boot.stop()


class CanFdCmd(Step):
    """A V2 hand behind the CAN FD callables, updated over the command protocol on the same
    client: the start resolves when the update has ended."""

    def __init__(self):
        super().__init__()
        z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
        self.hand = CanFdBootloader()
        wv.set_canfd_tx_callback(self.hand.transmit)
        wv.set_canfd_rx_callback(self.hand.receive)
        self.path, self.image = firmware(130, seed=7)

    async def open(self):
        return await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)

    async def call(self, client):
        self.hand.boot.script, self.hand.boot.guard = None, DEFAULT_GUARD
        return await self._update(client, lambda: self.hand.boot.image)

    async def close(self, client):
        await _close(client)


async def _close(client):
    try:
        await z.modbus_close(client)
    except Exception:  # noqa: BLE001 - a client whose port the update took is closed already
        pass


def serial_cmd():
    return Serial("cmd")


def serial_ota():
    return Serial("ota")


def canfd_cmd():
    return CanFdCmd()
