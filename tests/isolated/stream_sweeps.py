"""Operations the sweeps of test_stream_sweeps.py fail in turn (see isolated/alloc_seam.py): a
serial stream's session (its port opened, requests written, replies read by the module's reader)
and the kit's serial relay (a kit's frames read from its port and fed to a parser whose message
stream runs, replies to the kit-message callable and samples to the kit's buffers). Then the same
two streams running through a memory outage, and what every stream's outage test shares.

Each call opens a device of its own and ends by closing the device's end, which ends the module's
reader. A failure inside the running reader costs at most the chunk it held: the call asks again,
and right is the stream answering again afterwards."""
import asyncio
import json
import logging
import re
import time

import wv_zelto_sdk as wv
from isolated import alloc_seam
from isolated.common import Records, wait_for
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


def _note_device_info_replies(into):
    """Sets the kit-message callable to note in `into` the msgId of each device-information reply."""

    def cb(device_id, text):
        msg = json.loads(text).get("Sensor2App", {})
        if "deviceInfo" in msg:
            into.append(msg.get("msgId", 0))

    wv.set_msg_resp_callback(cb)


def _mag_sample(seq):
    return sensor_app(mag=mag_data(seq, b"\x01\x00\x02\x00\x03\x00"))


async def _kit_relay_on(qab, kit):
    """A PyQabDevice relaying `kit` into a parser whose message stream runs, the magnetometer buffer
    emptied first."""
    qab.qab_clear_mag_buffer()
    dev = qab.PyQabDevice(kit.path, 115200)
    parser = wv.MessageParser(kit.path, wv.MsgType.Qab)
    await parser.start_message_stream()
    await dev.start_data_stream(parser)
    return dev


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
        _note_device_info_replies(self.got)

    async def open(self):
        return None

    async def call(self, _):
        qab = self.qab
        kit = SimKit().start()
        try:
            dev = await _kit_relay_on(qab, kit)
            del self.got[:]
            asked, samples = [], []
            for _ in range(ASKS):
                for _ in range(3):
                    self.seq += 1
                    samples.append(self.seq)
                    kit.send_sensor(_mag_sample(self.seq))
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


# ---- streams through a memory outage

AFTER = 50  # items the device sends once memory is back


async def through_an_outage(seconds, send):
    """Every allocation of the module fails, from the first on, for `seconds` while the loop turns
    and the device goes on sending (`send(k)` every 20 ms, k = 0, 1, ...); then memory is back.
    Returns how many items were sent meanwhile."""
    k = 0
    with alloc_seam.failing(1, every_later=True):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            send(k)
            k += 1
            await asyncio.sleep(0.02)
    return k


def outage_warnings(records, logger, unit):
    """The stream's two Warn records of an outage, checked: the first says it drops, the second
    that it delivers again, with how many `unit` it dropped. Returns that count."""
    lines = [m for n, lv, m in records if n == logger and lv == logging.WARNING and "memory" in m]
    assert len(lines) == 2, lines
    assert "out of memory, dropping" in lines[0], lines
    back = re.search(r"memory returned, delivering again \((\d+) " + unit + r" dropped\)", lines[1])
    assert back, lines
    return int(back.group(1))


def delivered_after(got, during, after, answer):
    """`got` ends with every item sent after the outage, in order, then the answer to the request
    made last; before them, items sent during the outage, each at most once, in order."""
    assert got[-len(after) - 1:] == after + [answer], got
    meanwhile = got[:-len(after) - 1]
    assert meanwhile == sorted(set(meanwhile)) and set(meanwhile) <= set(during), (meanwhile, during)


SERIAL_TARGET = "wv_zelto_sdk.serial.serialport"


def serial_stream_through_an_outage(seconds):
    """A PySerialStream whose device sends a reply frame every 20 ms while memory is out: the 50
    frames sent after it are delivered in order, a request written then is answered, and the
    reader said twice at Warn that it dropped and delivers again."""
    records = Records()
    got = []
    wv.set_msg_resp_callback(lambda device_id, text: got.append(json.loads(text)["Dongle2App"]["msgId"]))
    reply = lambda k: kit_frame(2, 1, msg_id_payload(k))  # noqa: E731
    after = list(range(1000, 1000 + AFTER))

    async def body():
        with SimFrameDevice() as dev:
            s = wv.PySerialStream(dev.path, 115200)
            await s.start_data_stream(wv.MessageParser(dev.path, wv.MsgType.Qab))
            dev.write(reply(1))
            await wait_for(lambda: got == [1], detail=lambda: got)
            sent = await through_an_outage(seconds, lambda k: dev.write(reply(100 + k)))
            for k in after:
                dev.write(reply(k))
            await wait_for(lambda: got[-1:] == [after[-1]], detail=lambda: (got, records.items[-5:]))
            request = kit_frame(1, 2, msg_id_payload(2000))
            await s.write_data(request)
            await wait_for(lambda: dev.received().endswith(request))
            dev.write(reply(2000))
            await wait_for(lambda: got[-1:] == [2000], detail=lambda: got)
            return range(100, 100 + sent)

    during = asyncio.run(body())
    delivered_after(got[1:], during, after, 2000)
    outage_warnings(records, SERIAL_TARGET, "bytes")
    print(f"{len(got) - 2 - AFTER} of {len(during)} frames sent during the outage delivered")


def kit_relay_through_an_outage(seconds):
    """A PyQabDevice relaying a kit that sends a magnetometer sample every 20 ms while memory is
    out, its parser's message stream started: the 50 samples sent after it are stored in order, a
    device-information request made then is answered, and the reader said twice at Warn that it
    dropped and delivers again."""
    from wv_zelto_sdk import qab

    records = Records()
    replies = []
    _note_device_info_replies(replies)
    sample = _mag_sample
    stored = []
    after = list(range(1000, 1000 + AFTER))

    def take():
        stored.extend(row[0] for row in qab.get_mag_buffer(1000, True))
        return stored

    async def body():
        kit = SimKit().start()
        try:
            dev = await _kit_relay_on(qab, kit)
            kit.send_sensor(sample(1))
            await wait_for(lambda: take() == [1], detail=lambda: stored)
            sent = await through_an_outage(seconds, lambda k: kit.send_sensor(sample(100 + k)))
            for seq in after:
                kit.send_sensor(sample(seq))
            await wait_for(lambda: take()[-1:] == [after[-1]], detail=lambda: (stored, records.items[-5:]))
            before = len(kit.requests)
            await dev.get_device_info()
            await wait_for(lambda: len(kit.requests) > before)
            asked = kit.requests[-1].msg_id
            await wait_for(lambda: replies == [asked], detail=lambda: replies)
            return range(100, 100 + sent)
        finally:
            kit.stop()

    during = asyncio.run(body())
    # The reply is no sample: the samples end with the 50 sent after the outage.
    delivered_after(stored[1:] + [None], during, after, None)
    outage_warnings(records, SERIAL_TARGET, "bytes")
    print(f"{len(stored) - 1 - AFTER} of {len(during)} samples sent during the outage stored")
