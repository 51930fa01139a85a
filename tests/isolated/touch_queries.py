"""Bodies for test_touch_queries.py: touch-sensor queries and set-up with their register traffic."""
import asyncio
import logging

import wv_zelto_sdk
from sim.banked_hand import api_lines, open_client, start, traffic
from sim.sim_hand import Fault, text_registers



def status_raw_and_versions():
    hand, bank = start("V1Touch")
    block = list(range(1, 69))
    block[4065 - 4000], block[4066 - 4000] = 1, 2
    bank.set_input(1, 4000, block)
    raw = [0] * 94
    raw[0], raw[1] = 300, 513
    raw[92], raw[93] = 0xFFFF, 0xABCD
    bank.set_input(1, 4300, raw)
    bank.set_input(1, 4200, text_registers("T-1.0") + text_registers("I-1.1") + text_registers("M-1.2")
                   + text_registers("R-1.3") + text_registers("P-1.4"))
    async def main():
        c = await open_client()
        items = await c.get_touch_sensor_status(1)
        assert traffic() == [(4, 4000, 68)]
        assert len(items) == 5
        thumb, index, middle, ring, pinky = items
        assert thumb.normal_force1() == 1 and thumb.tangential_force1() == 2
        assert thumb.self_proximity1() == (7 << 16) | 8 and thumb.status() == 9
        assert thumb.normal_force3() == 0 and thumb.mutual_proximity() == 0
        assert index.normal_force3() == 4015 - 4000 + 1
        assert index.mutual_proximity() == ((4022 - 4000 + 1) << 16) | (4023 - 4000 + 1)
        assert index.status() == 4024 - 4000 + 1
        assert pinky.mutual_proximity() == 65538 and pinky.self_proximity2() == 0
        hand.clear_requests()
        for i, first, count in [(0, 4000, 9), (1, 4009, 16), (2, 4025, 16), (3, 4041, 16), (4, 4057, 11)]:
            one = await c.get_single_touch_sensor_status(1, i)
            assert one.description() == items[i].description(), i
            assert traffic()[-1] == (4, first, count)
        hand.clear_requests()
        try:
            await c.get_single_touch_sensor_status(1, 5)
            raise AssertionError("no error")
        except RuntimeError as e:
            assert str(e) == ("Error getting single touch sensor status: "
                              "get_single_touch_sensor_status: invalid index"), str(e)
        assert hand.recorded() == []
        r = await c.get_touch_sensor_raw_data(1)
        assert traffic() == [(4, 4300, 94)]
        assert [len(x) for x in (r.thumb, r.index, r.middle, r.ring, r.pinky)] == [7, 11, 11, 11, 7]
        assert r.thumb[0] == 65836 and r.pinky[6] == 0xCDFFFF
        versions = await c.get_touch_sensor_fw_versions(1)
        assert versions == ["T-1.0", "I-1.1", "M-1.2", "R-1.3", "P-1.4"]
        assert traffic()[-1] == (4, 4200, 50)
    asyncio.run(main())
    assert ('get_touch_sensor_fw_versions: ["T-1.0", "I-1.1", "M-1.2", "R-1.3", "P-1.4"]'
            in api_lines(logging.DEBUG)), api_lines(logging.DEBUG)
    hand.stop()


def enable_mask_setup_reset_calibrate():
    hand, bank = start("V1Touch")
    async def main():
        c = await open_client()
        for regs, mask in [([1, 0, 0, 0, 1], 17), ([1, 1, 0, 0, 0], 24), ([1] * 5, 31),
                           ([2, 0, 0, 0, 0], 16), ([0, 0, 7, 0, 0], 4)]:
            bank.set_holding(1, 4110, regs)
            assert await c.get_touch_sensor_enabled(1) == mask, (regs, mask)
        assert traffic()[-1] == (3, 4110, 5)
        hand.clear_requests()
        assert await c.touch_sensor_setup(1, 5) == ()
        assert await c.touch_sensor_setup(1, 224) == ()
        assert await c.touch_sensor_setup(1, 1) == ()
        assert traffic() == [(16, 4110, [1, 0, 1, 0, 0]), (16, 4110, [0] * 5), (16, 4110, [1, 0, 0, 0, 0])]
        assert await c.get_touch_sensor_enabled(1) == 16  # thumb is bit 4 on the way back
        for first, call in ((4100, c.touch_sensor_reset), (4105, c.touch_sensor_calibrate)):
            for bits, want in [
                (31, [(16, first, [1] * 5)]),
                (63, [(6, first + i, 1) for i in range(5)]),
                (18, [(6, first + 1, 1), (6, first + 4, 1)]),
                (0, []),
                (224, []),
            ]:
                hand.clear_requests()
                assert await call(1, bits) == ()
                assert traffic() == want, (first, bits, traffic())
        # A failing write stops the call; the later bit is not written.
        hand.clear_requests()
        hand.faults.rule(lambda r: r.address == 4101, Fault("exception", code=4))
        try:
            await c.touch_sensor_reset(1, 18)
            raise AssertionError("no error")
        except RuntimeError as e:
            assert str(e).startswith("Error resetting touch sensor: "), str(e)
        assert {a for f, a, v in traffic()} == {4101}
    asyncio.run(main())
    assert "touch_sensor_setup values: [1, 0, 1, 0, 0]" in api_lines(logging.INFO)
    dbg = api_lines(logging.DEBUG)
    assert "send touch_sensor_setup command, bits: 5" in dbg
    assert "send touch sensor reset command, bits: 31" in dbg
    assert "send touch sensor calibrate command, bits: 18" in dbg
    assert "get_touch_sensor_enabled: [2, 0, 0, 0, 0]" in dbg
    hand.stop()


def soft_gates_on_v2():
    hand, bank = start("V2Basic")
    async def main():
        c = await open_client()
        assert await c.get_touch_sensor_status(1) == []
        z = await c.get_single_touch_sensor_status(1, 9)
        assert z.normal_force1() == 0 and z.mutual_proximity() == 0 and z.status() == 0
        r = await c.get_touch_sensor_raw_data(1)
        assert (r.thumb, r.index, r.middle, r.ring, r.pinky) == ([], [], [], [], [])
        assert await c.get_touch_sensor_fw_versions(1) == []
        assert await c.get_touch_sensor_enabled(1) == 0
        assert await c.touch_sensor_setup(1, 31) == ()
        assert await c.touch_sensor_reset(1, 31) == ()
        assert await c.touch_sensor_calibrate(1, 31) == ()
        assert hand.recorded() == []
    asyncio.run(main())
    assert api_lines(logging.WARNING) == [
        "get_touch_sensor_status: deprecated for current firmware, return empty",
        "get_single_touch_sensor_status: deprecated for current firmware, return empty",
        "zelto_get_touch_sensor_raw_data: deprecated for current firmware, return empty",
        "get_touch_sensor_fw_versions: deprecated for current firmware, return empty",
        "get_touch_sensor_enabled: deprecated for current firmware, return 0",
        "touch_sensor_setup: deprecated for current firmware",
        "touch_sensor_reset: deprecated for current firmware",
        "touch_sensor_calibrate: deprecated for current firmware",
    ], api_lines(logging.WARNING)
    hand.stop()


def enabled_hard_gate_on_rs485_protobuf():
    hand, bank = start("V1Touch", config="RS485Protobuf")
    async def main():
        c = await open_client()
        try:
            await c.get_touch_sensor_enabled(1)
            raise AssertionError("no error")
        except wv_zelto_sdk.TaskFailedError as e:
            assert "assertion failed: Self::is_modbus()" in str(e)
        assert await c.get_touch_sensor_fw_versions(1) == []
        assert hand.recorded() == []
    asyncio.run(main())
    hand.stop()


def argument_errors():
    hand, bank = start("V1Touch")
    async def main():
        c = await open_client()
        for call, args, exc, text in [
            (c.touch_sensor_setup, (1,), TypeError,
             "PyModbusClient.touch_sensor_setup() missing 1 required positional argument: 'bits'"),
            (c.touch_sensor_reset, (1, 256), OverflowError, "out of range integral type conversion attempted"),
            (c.get_single_touch_sensor_status, (1, "0"), TypeError, None),
            (c.get_touch_sensor_status, (1, 2), TypeError,
             "PyModbusClient.get_touch_sensor_status() takes 1 positional arguments but 2 were given"),
        ]:
            try:
                call(*args)
                raise AssertionError(call)
            except exc as e:
                assert text is None or str(e) == text, str(e)
                if exc is TypeError and text is None:
                    assert str(e).startswith("argument 'index': "), str(e)
        assert await c.touch_sensor_calibrate(slave_id=1, bits=0) == ()
        assert hand.recorded() == []
    asyncio.run(main())
    hand.stop()
