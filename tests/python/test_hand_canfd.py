"""The CAN FD link through the application's transmit/receive callables (each case runs in its
own process: the link is chosen by init_config, once per process)."""
import pytest

wv = pytest.importorskip("wv_zelto_sdk")
from isolated import hand_canfd  # noqa: E402

def test_identity_queries_over_canfd(run_isolated):
    run_isolated(hand_canfd.identity_queries_over_canfd)


def test_worked_frame_and_crc_order(run_isolated):
    run_isolated(hand_canfd.worked_frame_and_crc_order)


def test_link_error_texts(run_isolated):
    run_isolated(hand_canfd.link_error_texts)


def test_serial_client_cannot_serve_the_canfd_link(run_isolated):
    run_isolated(hand_canfd.serial_client_cannot_serve_the_canfd_link)


def test_links_opened_before_init_config_follow_it(run_isolated):
    run_isolated(hand_canfd.links_opened_before_init_config_follow_it)


def test_setters_and_canfd_message_class():
    for name in ("set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback", "set_imp_data_callback",
                 "set_canfd_tx_callback", "set_canfd_rx_callback", "set_touch_sensor_callback"):
        setter = getattr(wv, name)
        assert setter.__text_signature__ == "(func)"
        assert setter(object()) is None
        assert setter(func=None) is None
        with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'func'"):
            setter()
    with pytest.raises(TypeError, match="^No constructor defined for PyCanFdMessage$"):
        wv.PyCanFdMessage()
    assert wv.PyCanFdMessage.__doc__ is None
    assert "PyCanFdMessage" in wv.__all__ and "available_usb_ports" in wv.__all__


def test_replacing_a_callback_drops_the_previous_one():
    import sys

    class F:
        def __call__(self, *a):
            return None

    f, g = F(), F()
    base = sys.getrefcount(f)
    wv.set_imu_data_callback(f)
    wv.set_imu_data_callback(f)
    assert sys.getrefcount(f) == base + 1
    wv.set_imu_data_callback(g)
    assert sys.getrefcount(f) == base
