"""Bodies for test_kit_device.py that need a process of their own."""
import asyncio
import threading

import wv_zelto_sdk as wv
from isolated.common import Records
from sim.sim_kit_device import SimKit
from wv_zelto_sdk import qab


def first_id_and_log_lines():
    records = Records()

    def lines(name):
        return [(level, message) for n, level, message in records if n == name]

    async def main():
        with SimKit(answer=False) as kit:
            dev = qab.PyQabDevice(kit.path, 115200)
            await dev.start_data_stream(wv.MessageParser(kit.path, wv.MsgType.Qab))
            await dev.get_port_stat()
            await dev.get_dongle_info()
            reqs = kit.wait_requests(2)
        assert [r.msg_id for r in reqs] == [1, 2]
        frame = ", ".join(str(b) for b in reqs[0].raw)
        assert lines("wv_zelto_sdk.python.qab.py_mod_qab") == [(20, "get_port_stat"), (20, f"get_port_stat: [{frame}]")]
        assert lines("wv_zelto_sdk.proto.qab.msg_builder.qab_msg_builder") == [
            (20, 'encode_app_to_sensor, {"msgId":1,"msgCmd":"GET_PORT_STAT"}'),
            (20, 'encode_app_to_dongle, msg: {"msgId":2,"msgType":"CONFIG_GET"}'),
        ]

    asyncio.run(main())


def exit_while_the_kit_streams():
    """The interpreter exits while samples and replies still arrive on a runtime thread."""
    kit = SimKit().start()
    seen = []
    wv.set_msg_resp_callback(lambda d, t: seen.append(t))

    async def main():
        dev = qab.PyQabDevice(kit.path, 115200)
        await dev.start_data_stream(wv.MessageParser(kit.path, wv.MsgType.Qab))
        threading.Thread(target=kit.stream, daemon=True).start()
        while len(seen) < 50:
            await asyncio.sleep(0.01)
        dev.get_device_info()  # left in flight
        assert qab.get_mag_buffer(10, False)

    asyncio.run(main())
    print("exiting", flush=True)
