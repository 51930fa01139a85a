"""Bodies for test_memory_errors.py: allocations that fail under the module's calls."""
import resource
import sys
import time

from sim.sim_hand import SimHand
from sim.sim_kit import SimFrameDevice


class ClaimsALength:
    """A sequence of three items whose length says more than any memory holds."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        if i < 3:
            return i
        raise IndexError


async def huge_arguments_raise_memory_error_and_the_process_goes_on(big):
    """Under an address-space limit that leaves room for half of `big`, each call given a
    `big`-sized argument that the module copies (or one that claims a length no memory holds)
    raises MemoryError, or RuntimeError with the C++ text when the length is beyond what a
    container can hold at all (where that limit lies is the C++ library's: libstdc++ refuses such
    a length, libc++ tries to allocate it); the process goes on and the same entry point, given a small
    argument, then works."""
    import wv_zelto_sdk as wv

    z, qab = wv.zelto, wv.qab
    dev, hand = SimFrameDevice(), SimHand("V2Basic").start()
    try:
        stream = wv.PySerialStream(dev.path, 115200)
        assert await stream.start_data_stream(wv.MessageParser(dev.path, wv.MsgType.Qab)) is None
        client = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
        data, text = bytes(big), "x" * big  # made before the limit, so that only their copies can fail

        async def wrote(b):
            assert await stream.write_data(b) is None
            return True

        async def opened(port):
            return isinstance(await z.modbus_open(port, z.Baudrate.Baud115200), z.PyModbusClient)

        async def sn_set(sn):
            assert await client.factory_set_device_sn(1, sn) == ()
            return True

        async def positions_set(positions):
            assert await client.set_finger_positions(1, positions) == ()
            return True

        async def returned(make):
            return make() is not None

        cases = [  # (entry point, call, (argument it cannot hold, small argument), exception)
            ("PySerialStream.write_data", wrote, (data, b"\x01\x02"), MemoryError),
            ("PySerialStream.write_data", wrote, (ClaimsALength(), b"\x03"), MemoryError),
            ("PySerialStream()", lambda s: returned(lambda: wv.PySerialStream(s, 115200)), (text, "p"), MemoryError),
            ("PyQabDevice()", lambda s: returned(lambda: qab.PyQabDevice(s, 115200)), (text, "p"), MemoryError),
            ("MessageParser()", lambda s: returned(lambda: wv.MessageParser(s, wv.MsgType.Qab)), (text, "p"),
             MemoryError),
            ("PyModbusClient()", lambda s: returned(lambda: z.PyModbusClient(s, 5000, 1, True)), (text, "p"),
             MemoryError),
            ("zelto.modbus_open", opened, (text, hand.path), MemoryError),
            ("PyModbusClient.factory_set_device_sn", sn_set, (text, "SN1"), MemoryError),
            ("PyModbusClient.set_finger_positions", positions_set, (ClaimsALength(), [1, 2, 3, 4, 5, 6]),
             (RuntimeError, MemoryError)),
        ]
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + big // 2, resource.RLIM_INFINITY))
        failed = []
        for name, call, (huge, small), exc in cases:
            try:
                await call(huge)
                failed.append(f"{name}: no {exc}")
            except exc as e:
                if isinstance(e, RuntimeError) and not str(e):
                    failed.append(f"{name}: RuntimeError without a text")
            if not await call(small):
                failed.append(f"{name}: the next call failed")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert not failed, failed
        for _ in range(500):  # the device's thread reads what was written
            if len(dev.received()) >= 3:
                break
            time.sleep(0.01)
        assert dev.received() == b"\x01\x02\x03", dev.received()
        print("MemoryError from every call, and the process goes on")
    finally:
        hand.stop()
        dev.close()


async def awaited_call_whose_reply_cannot_be_copied_ends_with_memory_error(big):
    """A hand call over CAN FD whose read callable returns a `big`-byte reply, which cannot be
    copied under the limit: the awaited call ends with MemoryError, and the next call works."""
    import wv_zelto_sdk as wv

    from sim.sim_hand import CanFdHand

    z = wv.zelto
    hand = CanFdHand("V2Basic")
    huge = [False]
    reply = (0, bytes(big))  # made before the limit, so that only its copy can fail

    def receive(slave_id):
        return reply if huge[0] else hand.receive(slave_id)

    z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
    wv.set_canfd_tx_callback(hand.transmit)
    wv.set_canfd_rx_callback(receive)
    client = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
    sku = await client.get_sku_type(1)
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + big // 2, resource.RLIM_INFINITY))
    huge[0] = True
    try:
        await client.get_sku_type(1)
        raise AssertionError("no MemoryError")
    except MemoryError:
        pass
    huge[0] = False
    assert await client.get_sku_type(1) == sku
    print("MemoryError from the awaited call, and the next call works")
