"""Bodies for test_message_parser.py."""
from isolated.common import Records


def empty_data_logs_only_its_error_line():
    records = Records()
    import wv_zelto_sdk as wv

    p = wv.MessageParser("port", wv.MsgType.Qab)
    records.clear()
    assert p.receive_data("port", b"") is None
    assert records.items == [("wv_zelto_sdk.proto.msg_parser", 40, "Data should not be empty")], records.items
    p.receive_data("port", b"0123456789" + b"HQVT\x02\x0c\x00\x00\x01\x01\x00\x8a\x1f")
    print(records.items)
