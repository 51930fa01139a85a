"""PyQabDevice against the simulated kit on a pseudo-terminal: request frames and their ids,
replies through the response callback, samples through the qab buffer functions."""
import asyncio
import json
import struct

import pytest

import wv_zelto_sdk as wv
from isolated import kit_device
from isolated.common import wait_for
from wv_zelto_sdk import qab
from sim.sim_kit_device import (SimKit, afe_data, dongle_app, flex_data, imu_data, mag_data, sensor_app)

needs_parser = pytest.mark.skipif(not hasattr(wv, "MessageParser"), reason="message parser not built")


def clear_buffers():
    for kind in ("mag", "imu", "afe", "flex"):
        getattr(qab, f"qab_clear_{kind}_buffer")()
    qab.qab_set_mag_buffer_cfg(1000)
    qab.qab_set_imu_buffer_cfg(1000)
    qab.qab_set_afe_buffer_cfg(1000)
    qab.qab_set_flex_buffer_cfg(1000)


@pytest.fixture
def kit():
    clear_buffers()
    with SimKit() as k:
        yield k
    clear_buffers()


async def started(path):
    dev = qab.PyQabDevice(path, 115200)
    parser = wv.MessageParser(path, wv.MsgType.Qab)
    assert await dev.start_data_stream(parser) is None
    return dev, parser


def test_constructor_arguments():
    qab.PyQabDevice("/dev/does-not-exist", 115200)
    qab.PyQabDevice(port_name="x", baudrate=2**32 - 1)
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            qab.PyQabDevice("x", bad)
    with pytest.raises(TypeError, match="argument 'port_name'"):
        qab.PyQabDevice(b"x", 1)
    with pytest.raises(TypeError, match="argument 'baudrate'"):
        qab.PyQabDevice("x", "115200")
    with pytest.raises(TypeError):
        qab.PyQabDevice("x")
    assert qab.PyQabDevice.__text_signature__ == "(port_name, baudrate)"
    assert qab.PyQabDevice.set_afe_config.__text_signature__ == "($self, afe_sr, channel_bits)"
    assert qab.PyQabDevice.get_device_info.__text_signature__ == "($self)"


def test_requests_before_the_port_is_open_write_nothing(kit):
    async def body():
        dev = qab.PyQabDevice(kit.path, 115200)
        assert await dev.get_device_info() is None
        assert await dev.set_afe_config(qab.AfeSampleRate.AFE_SR_500, 255) is None
        with pytest.raises(TypeError, match="argument 'imu_sr'"):
            dev.set_imu_config(2)
        with pytest.raises(TypeError, match="argument 'fs'"):
            dev.set_flex_config(qab.AfeSampleRate.AFE_SR_OFF)
        with pytest.raises(TypeError, match="argument 'channel_bits'"):
            dev.set_afe_config(qab.AfeSampleRate.AFE_SR_OFF, "1")
        with pytest.raises(TypeError, match="^argument 'afe_sr': 'int' object cannot be converted to 'AfeSampleRate'$"):
            dev.set_afe_config(2, "1")  # both wrong: the first is named
        with pytest.raises(OverflowError):
            dev.set_afe_config(qab.AfeSampleRate.AFE_SR_OFF, 2**32)
        with pytest.raises(TypeError):
            dev.get_device_info(1)
        await asyncio.sleep(0.2)

    asyncio.run(body())
    assert kit.requests == []
    with pytest.raises(RuntimeError):  # no running event loop
        qab.PyQabDevice(kit.path, 115200).get_device_info()


@needs_parser
def test_request_frames_and_shared_ids(kit, replies):
    async def body():
        dev, _ = await started(kit.path)
        other = qab.PyQabDevice(kit.path, 115200)  # shares the id sequence, never opened
        await other.get_device_info()  # takes an id, writes nothing
        calls = [
            (dev.get_dongle_info(), 2, {2: [2]}),
            (dev.get_dongle_pair_stat(), 2, {2: [5]}),
            (dev.get_dongle_pair_cfg(), 2, {2: [4]}),
            (dev.get_device_info(), 3, {2: [1]}),
            (dev.get_port_stat(), 3, {2: [3]}),
            (dev.get_sensor_cfg(), 3, {2: [4]}),
            (dev.start_sensor_data_stream(), 3, {2: [6]}),
            (dev.stop_sensor_data_stream(), 3, {2: [7]}),
            (dev.set_flex_config(qab.SamplingRate.SAMPLING_RATE_50), 3, {25: [bytes.fromhex("0803")]}),
            (dev.set_flex_config(fs=qab.SamplingRate.SAMPLING_RATE_NONE), 3, {25: [b""]}),
            (dev.set_afe_config(qab.AfeSampleRate.AFE_SR_500, 255), 3, {20: [bytes.fromhex("080410ff01")]}),
            (dev.set_afe_config(qab.AfeSampleRate.AFE_SR_OFF, 0), 3, {20: [bytes.fromhex("0801")]}),
            (dev.set_imu_config(imu_sr=qab.QabImuSampleRate.IMU_SR_100), 3, {10: [bytes.fromhex("08031004")]}),
        ]
        for awaitable, _, _ in calls:
            assert await awaitable is None
        reqs = kit.wait_requests(len(calls))
        ids = [r.msg_id for r in reqs]
        assert ids == list(range(ids[0], ids[0] + len(calls)))
        for r, (_, dst, expected) in zip(reqs, calls):
            assert r.source == 1 and r.destination == dst
            assert {k: v for k, v in r.fields.items() if k != 1} == expected
        # a refused argument takes no id; `other` takes one and writes nothing
        with pytest.raises(TypeError, match="argument 'imu_sr'"):
            dev.set_imu_config(2)
        await other.get_device_info()
        await dev.get_device_info()
        assert kit.wait_requests(len(calls) + 1)[-1].msg_id == ids[-1] + 2
        dev.stop_sensor_data_stream()  # never awaited: written all the same
        last = kit.wait_requests(len(calls) + 2)[-1]
        assert (last.msg_id, last.command) == (ids[-1] + 3, 7)

    asyncio.run(body())
    assert kit.bad_frames == 0


@needs_parser
def test_replies_reach_the_response_callback(kit, replies):
    async def body():
        dev, _ = await started(kit.path)
        await dev.get_device_info()
        await dev.get_dongle_info()
        await wait_for(lambda: len(replies) >= 2)
        kit.send_sensor(sensor_app(9, device_event=2))
        kit.send_sensor(sensor_app(10, imu2=imu_data(1)))
        await wait_for(lambda: len(replies) >= 4)
        await asyncio.sleep(0.2)

    asyncio.run(body())
    assert [d for d, _ in replies] == [kit.path] * 4
    texts = [json.loads(t) for _, t in replies]
    info = texts[0]["Sensor2App"]["deviceInfo"]
    assert info["model"] == SimKit.MODEL and info["fwVersion"] == SimKit.FW
    assert "deviceInfo" in texts[1]["Dongle2App"]
    assert texts[2] == {"Sensor2App": {"msgId": 9, "deviceEvent": "LEAD_OFF"}}
    assert "imuData2" in texts[3]["Sensor2App"]
    assert len(replies) == 4, "each reply reaches the callback once"


async def barrier(kit, replies):
    """Frames are parsed in order: once this event reached the callback, every frame sent
    before it has been dispatched."""
    n = len(replies)
    kit.send_sensor(sensor_app(77, device_event=1))
    await wait_for(lambda: len(replies) > n)
    assert json.loads(replies.pop()[1]) == {"Sensor2App": {"msgId": 77, "deviceEvent": "LEAD_ON"}}


@needs_parser
def test_samples_fill_the_buffers_once_each(kit, replies):
    async def body():
        await started(kit.path)
        for seq in range(1, 6):
            kit.send_sensor(sensor_app(mag=mag_data(seq, struct.pack("<3h", 1, -1, 16))))
        kit.send_sensor(sensor_app(mag=mag_data(40000)))
        kit.send_sensor(sensor_app(imu=imu_data(2, acc=b"\x01\x02\x03", gyro=struct.pack("<3h", -2, 0, 3))))
        kit.send_sensor(sensor_app(afe=afe_data(7, 3, (b"\x00\x00\x01", b"\x7f\xff\xff")),
                                   flex=flex_data(11, (bytes.fromhex("010002000300040005000600"),
                                                       bytes.fromhex("ffff14001e00280032003c00")))))
        await barrier(kit, replies)
        await asyncio.sleep(0.1)

    asyncio.run(body())
    assert qab.get_flex_buffer(10, False) == [[11.0, 1.0, -1.0, 2.0, 20.0, 3.0, 30.0, 4.0, 40.0, 5.0, 50.0, 6.0, 60.0]]
    assert qab.get_afe_buffer(10, False) == [[7.0, 3.0, 0.048081085850527186, 403333.3333333333]]
    assert qab.get_imu_buffer(10, True) == [[2, -2, 0, 3]]
    assert qab.get_mag_buffer(2, False) == [[5, 1, -1, 16], [-25536]]
    assert qab.get_mag_buffer(10, True) == [[s, 1, -1, 16] for s in range(1, 5)]
    assert qab.get_mag_buffer(10, True) == []
    assert qab.get_flex_buffer(10, True) == [] and qab.get_afe_buffer(10, True) == []
    assert replies == [], "sample messages do not reach the callback"


@needs_parser
def test_buffer_limits_apply_at_the_next_append(kit, replies):
    async def body():
        await started(kit.path)
        qab.qab_set_mag_buffer_cfg(mag_buffer_len=5)
        for seq in range(1, 9):
            kit.send_sensor(sensor_app(mag=mag_data(seq)))
        await barrier(kit, replies)
        assert [r[0] for r in qab.get_mag_buffer(100, True)] == [4, 5, 6, 7, 8]

        qab.qab_set_mag_buffer_cfg(1000)
        for seq in range(1, 21):
            kit.send_sensor(sensor_app(mag=mag_data(seq)))
        await barrier(kit, replies)
        qab.qab_set_mag_buffer_cfg(3)
        assert qab.get_mag_buffer(0, False) == []
        kit.send_sensor(sensor_app(mag=mag_data(21)))
        await barrier(kit, replies)
        assert [r[0] for r in qab.get_mag_buffer(100, True)] == [19, 20, 21]

        qab.qab_set_flex_buffer_cfg(0)
        kit.send_sensor(sensor_app(5, flex=flex_data(1), device_event=2))
        await barrier(kit, replies)
        assert qab.get_flex_buffer(100, True) == []
        assert replies == [], "a message with samples never reaches the callback"

    asyncio.run(body())


@needs_parser
def test_second_start_while_the_reader_runs_is_refused_and_loses_nothing(kit, replies):
    async def body():
        dev, parser = await started(kit.path)
        with pytest.raises(RuntimeError, match=f"^a data stream is already running on {kit.path}$"):
            await dev.start_data_stream(parser)
        with pytest.raises(RuntimeError, match="^a data stream is already running on "):
            await dev.start_data_stream(wv.MessageParser(kit.path, wv.MsgType.Qab))
        for seq in range(1, 201):
            kit.send_sensor(sensor_app(mag=mag_data(seq)))
        await barrier(kit, replies)
        await dev.get_device_info()  # the first reader's writer is untouched
        kit.wait_requests(1)

    asyncio.run(body())
    assert [r[0] for r in qab.get_mag_buffer(1000, True)] == list(range(1, 201))


@needs_parser
def test_start_on_a_missing_port_fails():
    async def body():
        dev = qab.PyQabDevice("/dev/wv-no-such-port", 115200)
        with pytest.raises(RuntimeError, match="^Failed to open serial port: "):
            await dev.start_data_stream(wv.MessageParser("x", wv.MsgType.Qab))
        with pytest.raises(TypeError, match="argument 'py_parser'"):
            dev.start_data_stream("parser")

    asyncio.run(body())


@needs_parser
def test_first_id_and_log_lines_in_a_fresh_process(run_isolated):
    run_isolated(kit_device.first_id_and_log_lines)


@needs_parser
def test_callback_failures_and_replacement(kit):
    got = []

    def failing(device_id, text):
        got.append(text)
        raise ValueError("boom")

    async def body():
        dev, _ = await started(kit.path)
        wv.set_msg_resp_callback(failing)
        kit.send_sensor(sensor_app(1, device_event=1))
        kit.send_sensor(sensor_app(2, device_event=2))
        await wait_for(lambda: len(got) == 2)
        second = []
        wv.set_msg_resp_callback(lambda d, t: second.append(t))
        kit.send_dongle(dongle_app(3, pairing_status=4))
        await wait_for(lambda: len(second) == 1)
        assert json.loads(second[0]) == {"Dongle2App": {"msgId": 3, "pairingStatus": "PAIRED"}}
        wv.set_msg_resp_callback(None)  # calls None: a TypeError, dropped
        kit.send_sensor(sensor_app(4, device_event=1))
        await asyncio.sleep(0.2)

    try:
        asyncio.run(body())
    finally:
        wv.set_msg_resp_callback(lambda *a: None)
    assert [json.loads(t)["Sensor2App"]["msgId"] for t in got] == [1, 2]


@needs_parser
def test_frames_of_concurrent_requests_never_interleave(kit):
    async def body():
        dev, _ = await started(kit.path)
        waits = []
        for _ in range(50):
            waits += [dev.get_device_info(), dev.set_afe_config(qab.AfeSampleRate.AFE_SR_2000, 0xFFFFFFFF)]
        await asyncio.gather(*waits)
        return kit.wait_requests(100)

    kit.answer = False
    reqs = asyncio.run(body())
    assert kit.bad_frames == 0
    ids = sorted(r.msg_id for r in reqs)
    assert ids == list(range(ids[0], ids[0] + 100))


@needs_parser
def test_receive_data_dispatches_before_it_returns(replies):
    clear_buffers()
    from sim.sim_kit import kit_frame
    parser = wv.MessageParser("feed", wv.MsgType.Qab)
    parser.receive_data("feed", kit_frame(3, 1, sensor_app(4, device_event=7)))
    assert [(d, json.loads(t)) for d, t in replies] == [
        ("feed", {"Sensor2App": {"msgId": 4, "deviceEvent": "PORT_CONNECTED"}})]
    both = kit_frame(3, 1, sensor_app(mag=mag_data(1, b"\x02\x00\x03\x00\x04\x00")))
    parser.receive_data("feed", both[:5])
    assert qab.get_mag_buffer(1, False) == []
    parser.receive_data("feed", both[5:])
    assert qab.get_mag_buffer(1, True) == [[1, 2, 3, 4]]
    assert len(replies) == 1


@needs_parser
def test_exit_while_the_kit_streams(run_isolated):
    """The interpreter exits while samples and replies still arrive on a runtime thread."""
    r = run_isolated(kit_device.exit_while_the_kit_streams)
    assert "exiting" in r.stdout


@needs_parser
def test_two_devices_share_the_buffers(replies):
    clear_buffers()

    async def body():
        with SimKit() as a, SimKit() as b:
            await started(a.path)
            await started(b.path)
            for i in range(10):
                a.send_sensor(sensor_app(mag=mag_data(100 + i)))
                b.send_sensor(sensor_app(mag=mag_data(200 + i)))
            await barrier(a, replies)
            await barrier(b, replies)
            rows = qab.get_mag_buffer(100, True)
        return [r[0] for r in rows]

    seqs = asyncio.run(body())
    assert sorted(seqs) == list(range(100, 110)) + list(range(200, 210))
    assert [s for s in seqs if s < 200] == list(range(100, 110)), "each device's records keep their order"
    assert [s for s in seqs if s >= 200] == list(range(200, 210))
