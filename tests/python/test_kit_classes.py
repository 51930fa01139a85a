"""The kit's enumeration classes, the data-handling classes and the qab buffer functions' surface."""
import pytest

import wv_zelto_sdk as wv
from wv_zelto_sdk import qab

KIT_ENUMS = {
    qab.SamplingRate: ["SAMPLING_RATE_NONE", "SAMPLING_RATE_OFF", "SAMPLING_RATE_25", "SAMPLING_RATE_50",
                       "SAMPLING_RATE_100", "SAMPLING_RATE_200"],
    qab.AfeSampleRate: ["AFE_SR_INVALID", "AFE_SR_OFF", "AFE_SR_125", "AFE_SR_250", "AFE_SR_500", "AFE_SR_1000",
                        "AFE_SR_2000"],
    qab.QabImuSampleRate: ["IMU_SR_UNUSED", "IMU_SR_OFF", "IMU_SR_25", "IMU_SR_50", "IMU_SR_100", "IMU_SR_400"],
    qab.MagSampleRate: ["MAG_SR_UNUSED", "MAG_SR_OFF", "MAG_SR_10", "MAG_SR_20", "MAG_SR_50", "MAG_SR_100"],
    qab.CtrlBoxPort: ["PORT_NONE", "PORT_A", "PORT_B", "PORT_C", "PORT_D", "PORT_E", "PORT_F"],
    wv.NoiseTypes: ["FIFTY", "SIXTY", "FIFTY_AND_SIXTY"],
    wv.DownsamplingOperations: ["Mean", "Median", "Max", "Min", "Sum", "First", "Last", "Extremes"],
}


@pytest.mark.parametrize("cls", list(KIT_ENUMS), ids=lambda c: c.__name__)
def test_enum_members_values_and_texts(cls):
    names = KIT_ENUMS[cls]
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert int(member) == value and member.int_value == value
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert cls(value) == member and cls(value=value + 256) == member
        assert member == value and not (member != value)
    with pytest.raises(wv.FatalError, match=f"^Invalid value for enum {cls.__name__}$"):
        cls(len(names))
    with pytest.raises(wv.FatalError, match=f"^Invalid value for enum {cls.__name__}$"):
        cls(-1)  # low byte 255
    assert cls.__text_signature__ == "(value)"
    with pytest.raises(AttributeError):
        getattr(cls, names[0]).int_value = 3


def test_enum_comparisons_and_hashing():
    port_c = qab.CtrlBoxPort.PORT_C
    assert port_c == 3 and not (port_c != 3)
    assert not (port_c == 259) and port_c != 259
    assert port_c != qab.CtrlBoxPort.PORT_D and port_c == qab.CtrlBoxPort(3)
    assert not (port_c == 3.0) and not (port_c == "PORT_C")
    assert wv.DownsamplingOperations.Sum == 4 and wv.DownsamplingOperations(7) == wv.DownsamplingOperations.Extremes
    with pytest.raises(TypeError):
        qab.SamplingRate.SAMPLING_RATE_50 < qab.SamplingRate.SAMPLING_RATE_100
    with pytest.raises(TypeError):
        {qab.QabImuSampleRate.IMU_SR_400: 1}
    with pytest.raises(TypeError):
        qab.SamplingRate("2")
    with pytest.raises((TypeError, OverflowError)):
        qab.SamplingRate(2**31)


FILTERS = {
    wv.LowPassFilter: ["a", "d1", "d2", "w0", "w1", "w2"],
    wv.HighPassFilter: ["a", "d1", "d2", "w0", "w1", "w2"],
    wv.BandPassFilter: ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4"],
    wv.BandStopFilter: ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4", "r", "s"],
}


@pytest.mark.parametrize("cls", list(FILTERS), ids=lambda c: c.__name__)
def test_filter_state_classes(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()
    for name in FILTERS[cls]:
        attr = cls.__dict__[name]
        assert attr.__set__ is not None  # a data descriptor: read-only getter
    assert [n for n in cls.__dict__ if n in FILTERS[cls]] == FILTERS[cls]
    assert cls.__doc__ is None
    assert cls.__module__ == "wv_zelto_sdk"


def test_registration_order():
    kit_classes = ["SamplingRate", "AfeSampleRate", "QabImuSampleRate", "MagSampleRate", "CtrlBoxPort", "PyQabDevice"]
    functions = ["qab_set_flex_buffer_cfg", "qab_set_afe_buffer_cfg", "qab_set_imu_buffer_cfg",
                 "qab_set_mag_buffer_cfg", "qab_clear_flex_buffer", "qab_clear_afe_buffer", "qab_clear_imu_buffer",
                 "qab_clear_mag_buffer", "get_flex_buffer", "get_afe_buffer", "get_imu_buffer", "get_mag_buffer"]
    assert qab.__all__ == kit_classes + functions
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__all__"}
    assert set(vars(qab)) - standard == set(kit_classes + functions)
    for name in dir(qab.PyQabDevice):
        if not name.startswith("_"):
            method = getattr(qab.PyQabDevice, name)
            assert method.__doc__ is None and method.__text_signature__.startswith("($self"), name
    root = [n for n in wv.__all__ if n in ("NoiseTypes", "DownsamplingOperations", "LowPassFilter", "HighPassFilter",
                                           "BandPassFilter", "BandStopFilter")]
    assert root == ["NoiseTypes", "DownsamplingOperations", "LowPassFilter", "HighPassFilter", "BandPassFilter",
                    "BandStopFilter"]
    assert wv.__all__.index("DownsamplingOperations") < wv.__all__.index("PyCanFdMessage") < wv.__all__.index(
        "LowPassFilter")


SIGNATURES = {
    "get_mag_buffer": "(take, clean)", "get_imu_buffer": "(take, clean)", "get_afe_buffer": "(take, clean)",
    "get_flex_buffer": "(take, clean)", "qab_clear_mag_buffer": "()", "qab_clear_flex_buffer": "()",
    "qab_set_mag_buffer_cfg": "(mag_buffer_len)", "qab_set_imu_buffer_cfg": "(imu_buffer_len)",
    "qab_set_afe_buffer_cfg": "(buff_len)", "qab_set_flex_buffer_cfg": "(buff_len)",
}


def test_function_signatures_and_argument_errors():
    for name, sig in SIGNATURES.items():
        fn = getattr(qab, name)
        assert fn.__text_signature__ == sig, name
        assert fn.__doc__ is None
    with pytest.raises(TypeError):
        qab.qab_clear_mag_buffer(1)
    with pytest.raises(OverflowError):
        qab.get_imu_buffer(-1, False)
    with pytest.raises(TypeError, match="argument 'clean'"):
        qab.get_imu_buffer(1, 1)
    with pytest.raises(TypeError, match="argument 'take'"):
        qab.get_imu_buffer("1", True)
    with pytest.raises(OverflowError):
        qab.qab_set_flex_buffer_cfg(2**64)
    with pytest.raises(TypeError, match="argument 'mag_buffer_len'"):
        qab.qab_set_mag_buffer_cfg(1.5)
    assert qab.get_afe_buffer(take=2**64 - 1, clean=True) == []
    assert qab.qab_set_imu_buffer_cfg(imu_buffer_len=1000) is None
    assert qab.qab_clear_afe_buffer() is None


@pytest.mark.skipif(not hasattr(wv, "MessageParser"), reason="message parser not built")
def test_clean_accepts_a_numpy_bool():
    np = pytest.importorskip("numpy")
    from sim.sim_kit import kit_frame
    from sim.sim_kit_device import mag_data, sensor_app
    qab.qab_clear_mag_buffer()
    parser = wv.MessageParser("np", wv.MsgType.Qab)
    for seq in (1, 2, 3):
        parser.receive_data("np", kit_frame(3, 1, sensor_app(mag=mag_data(seq))))
    assert qab.get_mag_buffer(1, np.bool_(False)) == [[3]]
    assert qab.get_mag_buffer(1, np.bool_(True)) == [[2]], "numpy False kept the older records"
    assert qab.get_mag_buffer(10, True) == [], "numpy True dropped the older records"
