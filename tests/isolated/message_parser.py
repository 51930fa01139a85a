"""Bodies for test_message_parser.py."""
import time

from isolated.common import Records, fork_children
from sim.sim_kit import kit_frame, msg_id_payload


def empty_data_logs_only_its_error_line():
    records = Records()
    import wv_zelto_sdk as wv

    replies = []
    wv.set_msg_resp_callback(lambda device_id, text: replies.append((device_id, text)))
    p = wv.MessageParser("port", wv.MsgType.Qab)
    records.clear()
    assert p.receive_data("port", b"") is None
    assert records.items == [("wv_zelto_sdk.proto.msg_parser", 40, "Data should not be empty")], records.items
    assert replies == []

    # Junk, a frame no decoder accepts (module 1 to module 1), then a good frame: the good one
    # comes out; the others are dropped, each with its line.
    records.clear()
    p.receive_data("port", b"0123456789" + kit_frame(1, 1, b"") + kit_frame(2, 1, msg_id_payload(4)))
    assert replies == [("port", '{"Dongle2App":{"msgId":4}}')], replies
    parser_lines = [(lv, m) for n, lv, m in records.items if n == "wv_zelto_sdk.proto.msg_parser"]
    assert parser_lines == [
        (30, "Found header at index: 10, unexpected_data: [48, 49, 50, 51, 52, 53, 54, 55, 56, 57]"),
        (40, "Failed to parse message, error: InvalidDestinationModule(Qab, 1)"),
    ], parser_lines


def _mag(seq):
    from sim.protobuf import f_bytes, f_msg, f_varint

    return kit_frame(3, 1, f_msg(12, f_varint(1, seq) + f_bytes(4, bytes(range(18)))))


def _stream(size, reply_every):
    """Up to `size` bytes of whole magnetometer frames with a reply every `reply_every` frames."""
    unit = b"".join(_mag(i) for i in range(1, reply_every)) + kit_frame(2, 1, msg_id_payload(7))
    return unit * max(1, size // len(unit))


def dispatch_log_lines_come_in_frame_order():
    """The kit dispatch's Debug lines of a reply come before the lines of the frames after it."""
    records = Records()
    import wv_zelto_sdk as wv

    wv.set_msg_resp_callback(lambda *a: None)
    p = wv.MessageParser("port", wv.MsgType.Qab)
    records.clear()
    p.receive_data("port", kit_frame(2, 1, msg_id_payload(1)) + b"junk" + kit_frame(2, 1, msg_id_payload(2)))
    lines = [(lv, m.split(", message:")[0] if m.startswith("Received message, ") else m[:22])
             for n, lv, m in records.items]
    assert lines == [
        (10, "Received message, device_id: port"),
        (10, "Received message: Dong"),
        (30, "Found header at index:"),
        (10, "Received message, device_id: port"),
        (10, "Received message: Dong"),
    ], records.items


def _peak_rss_reset():
    """Resets this process's peak resident memory; False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _peak_rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def feeds_during_a_large_delivery_stay_bounded(bound, margin, chunks):
    """Two threads feed up to `chunks` 64 KB chunks each once one call delivers 16 MB (they start
    from its first reply; the replies among the frames let them run): the parser's queue stays
    within `bound` bytes, so the process's peak memory grows by less than bound + margin, and
    every feed returns."""
    import threading

    import wv_zelto_sdk as wv

    data = _stream(16 << 20, 200)
    chunk = _stream(64 << 10, 200)
    p = wv.MessageParser("kit", wv.MsgType.Qab)
    wv.set_msg_resp_callback(lambda *a: None)
    p.receive_data("kit", data)  # once, so that what a delivery keeps is there before measuring
    delivering = threading.Event()
    wv.set_msg_resp_callback(lambda *a: delivering.set())
    assert _peak_rss_reset(), "cannot reset the peak resident memory here"
    before = _peak_rss()
    done = threading.Event()
    fed, results, errors = [0, 0], [], []

    def feed(k):
        try:
            delivering.wait(30)
            while not done.is_set() and fed[k] < chunks:
                results.append(p.receive_data(f"t{k}", chunk))
                fed[k] += 1
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    feeders = [threading.Thread(target=feed, args=(k,)) for k in range(2)]
    for t in feeders:
        t.start()
    p.receive_data("main", data)
    done.set()
    for t in feeders:
        t.join(timeout=60)
    grown = _peak_rss() - before
    assert not errors, errors
    assert not any(t.is_alive() for t in feeders), "a feed did not return"
    assert all(n > 0 for n in fed) and set(results) == {None}, fed
    assert grown < bound + margin, f"peak grew by {grown / 2**20:.1f} MiB; feeds {fed}"
    print(f"grown {grown / 2**20:.2f} MiB, feeds {fed}")


def children_forked_during_deliveries_work(children, within):
    """A thread feeds a parser over and over and the module's serial reader decodes a kit's stream
    (without the interpreter lock) while the main thread forks `children` times: each child uses
    the buffers, the callable setter, a new parser and receive_data, and ends within `within` s."""
    import asyncio
    import signal
    import threading

    import wv_zelto_sdk as wv
    from sim.sim_kit_device import SimKit

    kit = SimKit(answer=False).start()
    threading.Thread(target=kit.stream, args=(0.0,), daemon=True).start()
    wv.set_msg_resp_callback(lambda *a: None)

    async def start():
        dev = wv.qab.PyQabDevice(kit.path, 115200)
        await dev.start_data_stream(wv.MessageParser(kit.path, wv.MsgType.Qab))
        return dev

    dev = asyncio.run(start())
    data = _stream(1 << 20, 50)
    stop = threading.Event()
    inside = threading.Event()

    def feed():
        p = wv.MessageParser("feeder", wv.MsgType.Qab)
        while not stop.is_set():
            inside.set()
            p.receive_data("feeder", data)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    inside.wait(10)
    time.sleep(0.05)

    def child():
        signal.alarm(within + 5)
        got = []
        wv.qab.get_mag_buffer(10, True)
        wv.qab.qab_set_mag_buffer_cfg(1000)
        wv.set_msg_resp_callback(lambda d, t: got.append(d))
        p = wv.MessageParser("child", wv.MsgType.Qab)
        p.receive_data("child", _mag(1) + kit_frame(2, 1, msg_id_payload(3)))
        assert got == ["child"], got
        assert [r[0] for r in wv.qab.get_mag_buffer(1, False)] == [1]

    hung, failed = fork_children(child, children, within)
    stop.set()
    feeder.join(10)
    del dev
    assert (hung, failed) == (0, 0), f"{hung} children hung, {failed} failed, of {children}"


def exit_while_a_daemon_thread_feeds_a_parser(kind, status):
    """A daemon thread is inside receive_data (no callable, a quick one, or one computing longer
    than the exit gate waits) when the main thread exits with `status`."""
    import random
    import sys
    import threading

    import wv_zelto_sdk as wv

    def slow(*a):
        end = time.monotonic() + 5
        while time.monotonic() < end:
            pass

    wv.set_msg_resp_callback({"none": None, "quick": lambda *a: None, "slow": slow}[kind])
    data = _stream(4 << 20, 2000)
    p = wv.MessageParser("kit", wv.MsgType.Qab)
    inside = threading.Event()

    def feed():
        while True:
            inside.set()
            p.receive_data("kit", data)

    threading.Thread(target=feed, daemon=True).start()
    inside.wait(10)
    time.sleep(random.uniform(0.0, 0.15))
    print("main done", flush=True)
    sys.exit(status)
