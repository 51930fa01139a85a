"""Bodies for test_memory_errors.py: allocations that fail under the module's calls."""
import resource

from sim.sim_hand import SimHand
from sim.sim_kit import SimFrameDevice


async def huge_arguments_raise_memory_error_and_the_process_goes_on(big):
    """Under an address-space limit that leaves room for half of `big`, each call given a
    `big`-sized argument that the module copies raises MemoryError; the process goes on and the
    same entry point, given a small argument, then works."""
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

        async def returned(make):
            return make() is not None

        cases = [  # (entry point, call with an argument of `big` bytes, same call with a small one)
            ("PySerialStream.write_data", lambda b: wrote(b), (data, b"\x01\x02")),
            ("PySerialStream()", lambda s: returned(lambda: wv.PySerialStream(s, 115200)), (text, "p")),
            ("PyQabDevice()", lambda s: returned(lambda: qab.PyQabDevice(s, 115200)), (text, "p")),
            ("MessageParser()", lambda s: returned(lambda: wv.MessageParser(s, wv.MsgType.Qab)), (text, "p")),
            ("PyModbusClient()", lambda s: returned(lambda: z.PyModbusClient(s, 5000, 1, True)), (text, "p")),
            ("zelto.modbus_open", opened, (text, hand.path)),
            ("PyModbusClient.factory_set_device_sn", sn_set, (text, "SN1")),
        ]
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + big // 2, resource.RLIM_INFINITY))
        failed = []
        for name, call, (huge, small) in cases:
            try:
                await call(huge)
                failed.append(f"{name}: no MemoryError")
            except MemoryError:
                pass
            if not await call(small):
                failed.append(f"{name}: the next call failed")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert not failed, failed
        assert dev.received().count(b"\x01\x02") == 1, dev.received()
        print("MemoryError from every call, and the process goes on")
    finally:
        hand.stop()
        dev.close()
