"""Bodies for test_message_parser.py."""
from isolated.common import Records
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
