"""A few calls to the simulated hand from the module of the aarch64 wheel, on an arm64 Python.

    python3.11 scripts/arm64_smoke.py PORT

PORT is the pseudo-terminal of tests/sim/sim_hand.py --firmware V2Basic, running on the other
side. Checks each answer against the simulated hand's own tables and exits non-zero on the first
that differs. Run by scripts/arm64_smoke.sh under qemu-aarch64-static.
"""
import asyncio
import ctypes
import os
import platform
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import wv_zelto_sdk as wv  # noqa: E402
from sim.sim_hand import FIRMWARE_DEFAULTS  # noqa: E402

z = wv.zelto


def expect(what, got, want):
    if got != want:
        raise SystemExit(f"{what}: got {got!r}, expected {want!r}")
    print(f"{what}: {got!r}")


# The kernel's (here qemu's) AT_HWCAP bits of an arm64 processor, in bit order.
HWCAPS = ("fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm jscvt fcma lrcpc "
          "dcpop sha3 sm3 sm4 asimddp sha512 sve asimdfhm dit uscat ilrcpc flagm ssbs sb paca pacg").split()


def processor_features():
    getauxval = ctypes.CDLL(None).getauxval
    getauxval.restype = ctypes.c_ulong
    bits = getauxval(16)  # AT_HWCAP
    return [name for i, name in enumerate(HWCAPS) if bits >> i & 1]


async def talk(port):
    hand = FIRMWARE_DEFAULTS["V2Basic"]
    client = await z.modbus_open(port, z.Baudrate.Baud115200)
    info = await client.get_device_info(1)
    expect("device info", (info.sku_type, info.serial_number, info.firmware_version),
           (z.SkuType(hand.sku), hand.serial_number, hand.firmware_version))
    cfg = await client.get_serialport_cfg(1)
    expect("serial port", (cfg.slave_id, cfg.baudrate), (1, z.Baudrate.Baud115200))
    for enabled in (True, False):
        await client.set_buzzer_enabled(1, enabled)
        expect("buzzer after a write", await client.get_buzzer_enabled(1), enabled)
    for finger, current in ((z.FingerId.Thumb, 500), (z.FingerId.Pinky, 1200)):
        await client.set_finger_protect_current(1, finger, current)
        expect(f"{finger} protect current after a write", await client.get_finger_protect_current(1, finger), current)
    # Errors cross the native code as they should: an argument error at the call, a bus error
    # in the awaited result.
    try:
        client.get_device_info(256)
    except OverflowError as e:
        expect("argument error", str(e), "out of range integral type conversion attempted")
    else:
        raise SystemExit("get_device_info(256) raised nothing")
    try:
        await client.set_finger_speeds(1, [1, 2, 3, 4, 5, 6, 7])
    except Exception as e:  # its type is part of what is checked
        expect("refused write", f"{type(e).__name__}: {e}", "TaskFailedError: task failed: invalid speeds length")
    else:
        raise SystemExit("a write of 7 speeds was accepted")
    expect("close", await z.modbus_close(client), ())


def main():
    expect("processor", platform.machine(), "aarch64")
    features = processor_features()
    print(f"processor model: {os.environ.get('QEMU_CPU', 'qemu default')}, features: {' '.join(features)}")
    if os.environ.get("QEMU_CPU") == "cortex-a53":
        # The ARMv8.0 core has no ARMv8.1 atomics: their absence shows the model is in force.
        expect("ARMv8.1 atomics on an ARMv8.0 core", "atomics" in features, False)
    print("module:", wv.__file__)
    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.Modbus)
    asyncio.run(talk(sys.argv[1]))
    print("aarch64 smoke: every answer as expected")


if __name__ == "__main__":
    main()
