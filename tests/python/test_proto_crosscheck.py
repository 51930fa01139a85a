"""Cross-check of the C++ protobuf engine against the Python protobuf package.

Messages built with the package (from test-only descriptors) are encoded there and decoded by the
engine through the test tool wv_proto_tool: the engine's JSON must equal the package's
MessageToJson, and the engine's re-encoding must parse back there to the same message, byte for
byte equal to the package's own encoding."""

import json
import math
import os
import struct
import subprocess
from pathlib import Path

import pytest

pytest.importorskip("google.protobuf")
from google.protobuf import descriptor as _d  # noqa: E402
from google.protobuf.json_format import MessageToJson  # noqa: E402
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from proto_schemas import qab, zelto  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("WV_PROTO_TOOL", ROOT / "build" / "cpp-san" / "wv_proto_tool"))

pytestmark = pytest.mark.skipif(
    not TOOL.exists(),
    reason=f"protobuf test tool not built at {TOOL} (build the C++ tests, or set WV_PROTO_TOOL)",
)

KIT_SAMPLE = [
    "SensorApp", "AppSensor", "AppDongle", "DongleApp", "AppToControlBox", "ControlBoxToApp",
    "ImuConfResp", "AccConfResp", "FlexConfResp", "MagCalibration", "OtaConfig", "PpgData",
]


def run_tool(lines):
    """One tool run for a batch of request lines; one answer line per request."""
    proc = subprocess.run([str(TOOL)], input="\n".join(lines) + "\n", capture_output=True, text=True, encoding="utf-8", timeout=120)
    assert proc.returncode == 0, proc.stderr
    answers = proc.stdout.split("\n")[:-1]  # not splitlines(): texts may hold U+0085 or U+2028
    assert len(answers) == len(lines)
    return answers


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


finite_f32 = st.floats(width=32, allow_nan=False, allow_infinity=False).filter(lambda x: not (x == 0 and math.copysign(1, x) < 0))


def scalar(field, valid_enums):
    t = field.type
    if t == _d.FieldDescriptor.TYPE_INT32:
        return st.integers(-(2**31), 2**31 - 1)
    if t == _d.FieldDescriptor.TYPE_UINT32:
        return st.integers(0, 2**32 - 1)
    if t == _d.FieldDescriptor.TYPE_UINT64:
        return st.integers(0, 2**64 - 1)
    if t == _d.FieldDescriptor.TYPE_BOOL:
        return st.booleans()
    if t == _d.FieldDescriptor.TYPE_FLOAT:
        return finite_f32
    if t == _d.FieldDescriptor.TYPE_STRING:
        return st.text(max_size=12)
    if t == _d.FieldDescriptor.TYPE_BYTES:
        return st.binary(max_size=12)
    if t == _d.FieldDescriptor.TYPE_ENUM:
        names = [v.number for v in field.enum_type.values]
        if valid_enums:
            return st.sampled_from(names)
        return st.one_of(st.sampled_from(names), st.integers(-(2**31), 2**31 - 1))
    raise AssertionError(f"unexpected field type {t}")


@st.composite
def messages(draw, cls, valid_enums=True, depth=0):
    m = cls()
    for field in cls.DESCRIPTOR.fields:
        if not draw(st.booleans()):
            continue
        repeated = field.label == _d.FieldDescriptor.LABEL_REPEATED
        if field.type == _d.FieldDescriptor.TYPE_MESSAGE:
            if depth >= 4:
                continue
            sub = field.message_type._concrete_class
            if repeated:
                for item in draw(st.lists(messages(sub, valid_enums, depth + 1), max_size=3)):
                    getattr(m, field.name).add().CopyFrom(item)
            else:
                getattr(m, field.name).CopyFrom(draw(messages(sub, valid_enums, depth + 1)))
                getattr(m, field.name).SetInParent()
        elif repeated:
            getattr(m, field.name).extend(draw(st.lists(scalar(field, valid_enums), max_size=4)))
        else:
            setattr(m, field.name, draw(scalar(field, valid_enums)))
    return m


HAND_SAMPLE = ["UAppToMtr", "UMtrToApp", "UMainToMtr", "UMtrToMain", "MtrOtaResp", "HandInfoResp",
               "UAppToMainStd", "UMainToAppStd", "EmgData", "TrainingParamStd", "VibrationDebugReq"]

# (tool name, class) of the sampled messages of both sets.
SAMPLE = [(name, qab.CLASSES[name]) for name in KIT_SAMPLE] + [
    (f"zelto.{name}", zelto.CLASSES[name]) for name in HAND_SAMPLE]


@st.composite
def kit_batch(draw, valid_enums):
    return [(name, cls, draw(messages(cls, valid_enums))) for name, cls in SAMPLE]


def normalise(obj):
    """Floats compared as single-precision values (both sides print shortest digits)."""
    if isinstance(obj, dict):
        return {k: normalise(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [normalise(v) for v in obj]
    if isinstance(obj, float) or isinstance(obj, int) and not isinstance(obj, bool):
        return f32(obj) if isinstance(obj, float) else obj
    return obj


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(kit_batch(valid_enums=True))
def test_python_encoded_kit_messages_decode_to_the_same_json(batch):
    lines = [f"json {name} {m.SerializeToString().hex()}" for name, _, m in batch]
    for (name, _, m), answer in zip(batch, run_tool(lines)):
        assert answer.startswith("OK "), (name, answer)
        ours = json.loads(answer[3:])
        theirs = json.loads(MessageToJson(m, indent=None))
        assert normalise(ours) == normalise(theirs), name


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(kit_batch(valid_enums=False))
def test_engine_encoding_parses_back_in_python(batch):
    lines = [f"reencode {name} {m.SerializeToString().hex()}" for name, _, m in batch]
    for (name, cls, m), answer in zip(batch, run_tool(lines)):
        assert answer.startswith("OK "), (name, answer)
        ours = bytes.fromhex(answer[3:])
        back = cls.FromString(ours)
        assert back == m, name
        assert ours == m.SerializeToString(deterministic=True), name


def test_out_of_range_enum_survives_and_fails_json():
    m = qab.CLASSES["SensorApp"](msg_id=7, device_event=99)
    m.device_info.sensor_type = -5
    hexed = m.SerializeToString().hex()
    json_answer, debug_answer, re_answer = run_tool(
        [f"json SensorApp {hexed}", f"debug SensorApp {hexed}", f"reencode SensorApp {hexed}"])
    assert json_answer == "JSON_ERR Invalid variant -5"  # device_info comes first
    assert "device_event: 99" in debug_answer and "sensor_type: -5" in debug_answer
    assert qab.CLASSES["SensorApp"].FromString(bytes.fromhex(re_answer[3:])) == m


def test_request_examples_parse_in_python():
    # Requests as the engine writes them, parsed by the package.
    cases = [
        ("AppSensor", "08051001", {"msg_id": 5, "msg_cmd": 1}),
        ("AppSensor", "0807ca01020804", {"msg_id": 7}),
        ("AppSensor", "10ffffffffffffffffff01", {"msg_cmd": -1}),
    ]
    for name, hexed, fields in cases:
        (answer,) = run_tool([f"reencode {name} {hexed}"])
        assert answer == f"OK {hexed}"
        parsed = qab.CLASSES[name].FromString(bytes.fromhex(hexed))
        for k, v in fields.items():
            assert getattr(parsed, k) == v
    parsed = qab.CLASSES["AppSensor"].FromString(bytes.fromhex("0807ca01020804"))
    assert parsed.HasField("flex_config") and parsed.flex_config.sample_rate == 4


def test_firmware_update_requests_parse_in_python():
    # The worked firmware-update steps as the engine writes them.
    cls = zelto.CLASSES["UAppToMtr"]
    for hexed, code in [("0a020801", 1), ("0a0c08021a08080110ac02188202", 2), ("0a0c0803120808f3031203aabbcc", 3)]:
        (answer,) = run_tool([f"reencode zelto.UAppToMtr {hexed}"])
        assert answer == f"OK {hexed}"
        assert cls.FromString(bytes.fromhex(hexed)).ota_operation_request.cmd_code == code
    info = cls.FromString(bytes.fromhex("0a0c08021a08080110ac02188202")).ota_operation_request.firmware_info
    assert (info.ota_version, info.image_size, info.crc32) == (1, 300, 258)


def test_decode_errors_where_python_also_refuses():
    # Bytes that both codecs refuse; the engine names the failure and its field path.
    cases = [
        ("SensorApp", "fa01031a01ff", 'DECODE_ERR DecodeError { description: "invalid string value: data is not UTF-8 encoded", '
                                      'stack: [("PpgInfo", "version"), ("SensorApp", "ppg_info")] }'),
        ("SensorApp", "120508", 'DECODE_ERR DecodeError { description: "buffer underflow", stack: [("SensorApp", "device_info")] }'),
    ]
    for name, hexed, want in cases:
        (answer,) = run_tool([f"json {name} {hexed}"])
        assert answer == want
        with pytest.raises(Exception):
            qab.CLASSES[name].FromString(bytes.fromhex(hexed))


def test_main_board_examples_both_directions():
    to_app = zelto.CLASSES["UMainToAppStd"]
    m = to_app(message_id=5)
    m.hand_config.gesture_to_locked = -1
    for data in (b"\x01", b"", b"\x02\x03"):
        m.emg_data.channel_data.add(data=data)
    m.mainboard_info.device_name = "h\u00e9"
    m.mainboard_info.platform = 3
    hexed = m.SerializeToString().hex()
    (answer,) = run_tool([f"json zelto.UMainToAppStd {hexed}"])
    # The engine keeps the declared order: hand_config before message_id.
    assert answer == ('OK {"emgData":{"channelData":[{"data":"AQ=="},{},{"data":"AgM="}]},'
                      '"mainboardInfo":{"deviceName":"h\u00e9","platform":"MAIN_PLATFORM_STM32F405_F"},'
                      '"handConfig":{"gestureToLocked":-1},"messageId":5}')
    # On the wire, as in the package, fields go in ascending number: message_id (7) first.
    (answer,) = run_tool([f"reencode zelto.UMainToAppStd {hexed}"])
    assert answer == f"OK {hexed}"

    to_main = zelto.CLASSES["UAppToMainStd"]
    req = to_main(message_id=42)
    req.vibration_debug_req.ctrl = 1
    req.vibration_debug_req.motor_cfg0.add(pwm_period_usec=1000)
    req.vibration_debug_req.motor_cfg1.add()
    req.training_param_write.lr_param.class_4_coef_ch2 = -0.5
    hexed = req.SerializeToString().hex()
    (answer,) = run_tool([f"reencode zelto.UAppToMainStd {hexed}"])
    assert answer == f"OK {hexed}"
    (answer,) = run_tool([f"json zelto.UAppToMainStd {hexed}"])
    assert answer == ('OK {"trainingParamWrite":{"lrParam":{"class4CoefCh2":-0.5}},"messageId":42,'
                      '"vibrationDebugReq":{"ctrl":"ENABLE","motorCfg0":[{"pwmPeriodUsec":1000}],"motorCfg1":[{}]}}')


def test_unknown_hand_enum_values_survive_and_fail_json():
    m = zelto.CLASSES["UMainToAppStd"]()
    m.emg_data.sample_rate = 7
    m.vibration_config.ctrl = -3
    hexed = m.SerializeToString().hex()
    json_answer, debug_answer, re_answer = run_tool(
        [f"json zelto.UMainToAppStd {hexed}", f"debug zelto.UMainToAppStd {hexed}", f"reencode zelto.UMainToAppStd {hexed}"])
    assert json_answer == "JSON_ERR Invalid variant 7"  # emg_data comes first
    assert "sample_rate: 7," in debug_answer and "ctrl: -3," in debug_answer
    assert zelto.CLASSES["UMainToAppStd"].FromString(bytes.fromhex(re_answer[3:])) == m
