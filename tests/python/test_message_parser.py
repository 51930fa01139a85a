"""MsgType, MessageParser and MessageStream: the Python face of the frame parser."""
import asyncio
import json

import pytest
from hypothesis import given, settings, strategies as st

import wv_zelto_sdk as wv
from isolated import message_parser
from sim.sim_kit import hand_frame, kit_frame, msg_id_payload

MSG_TYPES = [("Vantrel", 0), ("Kumrat", 1), ("Draxel", 3), ("DraxelV1_5", 4), ("Fenrow", 5), ("FenrowV2", 6),
             ("Quintaro", 2), ("Vesk", 7), ("KOV", 8), ("Glomer", 9), ("Zelto", 10), ("Hornix", 11), ("Qab", 12),
             ("Brint", 13), ("Wirlen", 15), ("Nufo", 16)]


# ---- MsgType -------------------------------------------------------------------------------

def test_msg_type_members_in_declared_order():
    members = [(n, int(v)) for n, v in vars(wv.MsgType).items() if isinstance(v, wv.MsgType)]
    assert members == MSG_TYPES
    for name, value in MSG_TYPES:
        m = getattr(wv.MsgType, name)
        assert repr(m) == str(m) == f"MsgType.{name}"
        assert int(m) == m.int_value == value


@pytest.mark.parametrize("value,name", [(12, "Qab"), (268, "Qab"), (-244, "Qab"), (4, "DraxelV1_5"), (0, "Vantrel")])
def test_msg_type_constructor_takes_the_low_byte(value, name):
    assert wv.MsgType(value) == getattr(wv.MsgType, name)
    assert repr(wv.MsgType(value=value)) == f"MsgType.{name}"


@pytest.mark.parametrize("value", [14, 17, 255])
def test_msg_type_constructor_refuses_bytes_without_a_member(value):
    with pytest.raises(BaseException, match="Invalid value for enum MsgType"):
        wv.MsgType(value)


@pytest.mark.parametrize("value", [2**31, "12", 12.0])
def test_msg_type_constructor_refuses_non_integers(value):
    with pytest.raises((TypeError, OverflowError)):
        wv.MsgType(value)


def test_msg_type_equality_ordering_hashing():
    q = wv.MsgType.Qab
    assert q == 12 and q == wv.MsgType(12) and not (q != 12)
    assert q != 268 and q != 12.0 and q != "Qab" and q != wv.MsgType.Zelto
    with pytest.raises(TypeError):
        q < wv.MsgType.Zelto
    with pytest.raises(TypeError):
        {q: 1}
    with pytest.raises(AttributeError):
        q.int_value = 3


# ---- MessageParser -------------------------------------------------------------------------

def test_parser_constructor_arguments():
    wv.MessageParser("port", wv.MsgType.Qab)
    wv.MessageParser(device_id="port", msg_type=wv.MsgType.Zelto)
    with pytest.raises(TypeError, match="msg_type"):
        wv.MessageParser("port", 12)
    with pytest.raises(TypeError, match="device_id"):
        wv.MessageParser(3, wv.MsgType.Qab)
    with pytest.raises(TypeError):
        wv.MessageParser("port")


def test_receive_data_takes_bytes_only():
    p = wv.MessageParser("port", wv.MsgType.Qab)
    assert p.receive_data("port", b"") is None
    assert p.receive_data("port", b"HQ") is None
    for bad in (bytearray(b"HQ"), [1, 2], "HQ", memoryview(b"HQ")):
        with pytest.raises(TypeError, match="data"):
            p.receive_data("port", bad)
    with pytest.raises(TypeError, match="device_id"):
        p.receive_data(None, b"x")


def test_kit_frame_is_dispatched_before_receive_data_returns(replies):
    p = wv.MessageParser("port", wv.MsgType.Qab)
    frame = kit_frame(2, 1, msg_id_payload(5))  # dongle to application
    p.receive_data("first", frame[:7])
    assert replies == []
    p.receive_data("second", frame[7:])
    assert replies == [("second", '{"Dongle2App":{"msgId":5}}')]


def test_frames_in_one_call_in_order_and_bad_ones_dropped(replies):
    p = wv.MessageParser("port", wv.MsgType.Qab)
    bad = bytearray(kit_frame(2, 1, msg_id_payload(2)))
    bad[-1] ^= 0xFF
    data = b"junk" + kit_frame(2, 1, msg_id_payload(1)) + bytes(bad) + kit_frame(1, 1, b"") + \
        kit_frame(2, 1, msg_id_payload(3))
    p.receive_data("port", data)
    assert [json.loads(t)["Dongle2App"]["msgId"] for _, t in replies] == [1, 3]


def test_callback_may_feed_the_same_parser_from_inside(replies):
    p = wv.MessageParser("port", wv.MsgType.Qab)
    inner = kit_frame(2, 1, msg_id_payload(9))

    def cb(device_id, text):
        replies.append((device_id, text))
        if len(replies) == 1:
            p.receive_data("inner", inner)

    wv.set_msg_resp_callback(cb)
    p.receive_data("outer", kit_frame(2, 1, msg_id_payload(8)))
    assert replies == [("outer", '{"Dongle2App":{"msgId":8}}'), ("inner", '{"Dongle2App":{"msgId":9}}')]


def test_hand_parser_accepts_hand_frames_without_calling_the_kit_callback(replies):
    p = wv.MessageParser("hand", wv.MsgType.Zelto)
    p.receive_data("hand", hand_frame(1, 3, b"\x38\x05") + hand_frame(3, 3, b""))
    assert replies == []


def test_start_message_stream_needs_a_running_loop():
    p = wv.MessageParser("port", wv.MsgType.Qab)
    with pytest.raises(RuntimeError):
        p.start_message_stream()
    with pytest.raises(TypeError):
        p.start_message_stream(1)


def test_message_stream_tasks_do_not_dispatch_a_second_time(replies):
    async def body():
        p = wv.MessageParser("port", wv.MsgType.Qab)
        assert await p.start_message_stream() == ()
        assert await p.start_message_stream() == ()
        for i in range(1, 4):
            p.receive_data("port", kit_frame(2, 1, msg_id_payload(i)))
        await asyncio.sleep(0.2)
        return p

    asyncio.run(body())
    assert [json.loads(t)["Dongle2App"]["msgId"] for _, t in replies] == [1, 2, 3]


def test_message_stream_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for MessageStream"):
        wv.MessageStream()
    assert wv.MessageStream.__doc__ in ("", None)
    assert hasattr(wv.MessageStream, "__anext__") and hasattr(wv.MessageStream, "__aiter__")


def test_method_text_signatures():
    assert wv.MessageParser.receive_data.__doc__ in ("", None)
    assert wv.MessageParser.receive_data.__text_signature__ == "($self, device_id, data)"
    assert wv.MessageParser.start_message_stream.__text_signature__ == "($self)"


def test_empty_data_logs_only_its_error_line(run_isolated):
    r = run_isolated(message_parser.empty_data_logs_only_its_error_line)
    out = r.stdout
    assert "Found header at index: 10, unexpected_data: [48, 49, 50, 51, 52, 53, 54, 55, 56, 57]" in out


# ---- property: whatever arrives, nothing raises ---------------------------------------------

@settings(max_examples=150, deadline=None)
@given(st.sampled_from([t for _, t in MSG_TYPES]),
       st.lists(st.one_of(st.binary(min_size=1, max_size=64),
                          st.sampled_from([b"HQVT", b"HQVT\x02\x0c", b"MxDk", b"HQVT\x01\x01\x05\x00",
                                           b"HQVT\x02\x0c\xff\xff"])), max_size=30))
def test_arbitrary_chunks_never_raise(type_value, chunks):
    wv.set_msg_resp_callback(lambda *a: None)
    p = wv.MessageParser("fuzz", wv.MsgType(type_value))
    for c in chunks:
        assert p.receive_data("fuzz", c) is None


@settings(max_examples=60, deadline=None)
@given(st.binary(max_size=200), st.integers(min_value=1, max_value=40))
def test_resynchronises_after_garbage(garbage, step):
    got = []
    wv.set_msg_resp_callback(lambda d, t: got.append(json.loads(t)["Dongle2App"]["msgId"]))
    try:
        p = wv.MessageParser("fuzz", wv.MsgType.Qab)
        # Garbage, then frames; trailing frames outlast any length a false header announced.
        data = garbage + b"".join(kit_frame(2, 1, msg_id_payload(i)) for i in range(1, 11))
        data += b"".join(kit_frame(2, 1, msg_id_payload(1000)) for _ in range(5000))
        for i in range(0, len(data), step * 97):
            p.receive_data("fuzz", data[i:i + step * 97])
        firsts = [i for i in got if i != 1000]
        assert firsts[-10:] == list(range(1, 11))
    finally:
        wv.set_msg_resp_callback(lambda *a: None)
