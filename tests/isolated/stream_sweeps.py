"""Operations the sweeps of test_stream_sweeps.py fail in turn (see isolated/alloc_seam.py): a
serial stream's session (its port opened, requests written, replies read by the module's reader)
and the kit's serial relay (a kit's frames read from its port and fed to a parser whose message
stream runs, replies to the kit-message callable and samples to the kit's buffers).

Each call opens a device of its own and ends by closing the device's end, which ends the module's
reader. A failure inside the running reader costs at most the chunk it held: the call asks again,
and right is the stream answering again afterwards."""
import asyncio
import json
import time

import wv_zelto_sdk as wv
from sim.sim_kit import SimFrameDevice, kit_frame, msg_id_payload
from sim.sim_kit_device import SimKit, mag_data, sensor_app

ASKS = 10  # requests per call before a stream that never answers counts as gone quiet
ANSWER_WITHIN = 0.3  # s a reply may take to reach the callable before the call asks again


async def _until(cond, within):
    end = time.monotonic() + within
    while not cond():
        if time.monotonic() > end:
            return False
        await asyncio.sleep(0.005)
    return True


def _once_in_order(ids, asked):
    """Each id at most once, in the order asked, and only ids that were asked."""
    return len(set(ids)) == len(ids) and ids == sorted(ids) and set(ids) <= set(asked)


class SerialStream:
    """A PySerialStream on a simulated frame device: started; a request frame written and, once the
    device has it, answered by a reply frame; again until a reply reaches the kit-message callable.
    The value: whether the device received exactly what was written, the replies delivered and the
    ids asked.
    Right: the device received every request whole and in order, and the replies delivered were
    asked for, each once, in order, at least one."""

    def __init__(self):
        self.calls = 0
        self.got = []
        wv.set_msg_resp_callback(lambda device_id, text: self.got.append(json.loads(text)["Dongle2App"]["msgId"]))

    async def open(self):
        return None

    async def call(self, _):
        self.calls += 1
        base = self.calls * 100
        dev = SimFrameDevice()
        try:
            s = wv.PySerialStream(dev.path, 115200)
            await s.start_data_stream(wv.MessageParser(dev.path, wv.MsgType.Qab))
            del self.got[:]
            sent, asked = b"", []
            for k in range(base + 1, base + 1 + ASKS):
                request = kit_frame(1, 2, msg_id_payload(k))
                await s.write_data(request)
                sent += request
                asked.append(k)
                if not await _until(lambda: len(dev.received()) >= len(sent), 2.0):
                    break
                dev.write(kit_frame(2, 1, msg_id_payload(k)))
                if await _until(lambda: self.got, ANSWER_WITHIN):
                    break
            await asyncio.sleep(0.02)  # a late reply is counted, not left for the next call
            return dev.received() == sent, list(self.got), asked
        finally:
            dev.close()

    @staticmethod
    def right(value):
        whole, got, asked = value
        return whole and bool(got) and _once_in_order(got, asked)

    async def close(self, _):
        pass


def serial_stream():
    return SerialStream()


class KitRelay:
    """A PyQabDevice on a simulated kit, its parser's message stream started: three magnetometer
    samples sent, then the sensor's device information asked for, again until its reply reaches the
    kit-message callable. The value: the replies delivered, the ids asked, the samples sent and the
    samples the buffer holds. Right: at least one reply, those asked for, each once, in order; the
    samples stored each once, in order, none that was not sent."""

    def __init__(self):
        from wv_zelto_sdk import qab

        self.qab = qab
        self.got = []
        self.seq = 0

        def cb(device_id, text):
            msg = json.loads(text).get("Sensor2App", {})
            if "deviceInfo" in msg:
                self.got.append(msg.get("msgId", 0))

        wv.set_msg_resp_callback(cb)

    async def open(self):
        return None

    async def call(self, _):
        qab = self.qab
        kit = SimKit().start()
        try:
            qab.qab_clear_mag_buffer()
            dev = qab.PyQabDevice(kit.path, 115200)
            parser = wv.MessageParser(kit.path, wv.MsgType.Qab)
            await parser.start_message_stream()
            await dev.start_data_stream(parser)
            del self.got[:]
            asked, samples = [], []
            for _ in range(ASKS):
                for _ in range(3):
                    self.seq += 1
                    samples.append(self.seq)
                    kit.send_sensor(sensor_app(mag=mag_data(self.seq, b"\x01\x00\x02\x00\x03\x00")))
                before = len(kit.requests)
                await dev.get_device_info()
                if not await _until(lambda: len(kit.requests) > before, 2.0):
                    break
                asked.append(kit.requests[-1].msg_id)
                if await _until(lambda: self.got, ANSWER_WITHIN):
                    break
            await asyncio.sleep(0.02)
            stored = [row[0] for row in qab.get_mag_buffer(1000, True)]
            return list(self.got), asked, samples, stored
        finally:
            kit.stop()

    @staticmethod
    def right(value):
        got, asked, samples, stored = value
        return bool(got) and _once_in_order(got, asked) and _once_in_order(stored, samples)

    async def close(self, _):
        pass


def kit_relay():
    return KitRelay()
