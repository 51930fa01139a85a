"""Argument matching and every conversion kind of the binding layer, on a test-only module."""
import pytest

from conftest import import_probe


@pytest.fixture(scope="module")
def probe():
    return import_probe("wv_binding_probe")


class Idx:
    def __index__(self):
        return 7


class Seq:  # a sequence without a usable length
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i < 3:
            return i
        raise IndexError


CONV = "argument 'value': '{}' object cannot be converted to '{}'"
RANGE = "out of range integral type conversion attempted"

CASES = [
    # kind, value, expected result or (exception, message or None)
    ("u8", 255, 255), ("u8", True, 1), ("u8", Idx(), 7),
    ("u8", 256, (OverflowError, RANGE)), ("u8", -1, (OverflowError, RANGE)),
    ("u8", 2**70, (OverflowError, None)),
    ("u8", "1", (TypeError, "argument 'value': 'str' object cannot be interpreted as an integer")),
    ("u8", 1.5, (TypeError, "argument 'value': 'float' object cannot be interpreted as an integer")),
    ("i16", -32768, -32768), ("i16", 32768, (OverflowError, RANGE)),
    ("u16", 65535, 65535), ("u16", 65536, (OverflowError, RANGE)),
    ("u32", 2**32 - 1, 2**32 - 1), ("u32", 2**32, (OverflowError, RANGE)),
    ("u64", 2**64 - 1, 2**64 - 1), ("u64", -1, (OverflowError, None)), ("u64", 2**64, (OverflowError, None)),
    ("boolean", True, True), ("boolean", False, False),
    ("boolean", 1, (TypeError, CONV.format("int", "PyBool"))),
    ("text", "héllo", "héllo"), ("text", b"x", (TypeError, CONV.format("bytes", "PyString"))),
    ("text", "\ud800", (UnicodeEncodeError, None)),
    ("list_u16", [1, 2], [1, 2]), ("list_u16", (3,), [3]), ("list_u16", [], []), ("list_u16", Seq(), [0, 1, 2]),
    ("list_u16", "12", (TypeError, "argument 'value': Can't extract `str` to `Vec`")),
    ("list_u16", 5, (TypeError, CONV.format("int", "Sequence"))),
    ("list_u16", [1, 65536], (OverflowError, RANGE)),
    ("list_u16", [1, "x"], (TypeError, "argument 'value': 'str' object cannot be interpreted as an integer")),
    ("list_i16", [-1, 32767], [-1, 32767]), ("list_i16", [-32769], (OverflowError, RANGE)),
    ("list_list_u16", [[1], (2, 3)], [[1], [2, 3]]),
    ("list_list_u16", ["ab"], (TypeError, "argument 'value': Can't extract `str` to `Vec`")),
    ("list_list_u16", [1], (TypeError, CONV.format("int", "Sequence"))),
]


@pytest.mark.parametrize("kind, value, expected", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_conversion_kinds(probe, kind, value, expected):
    fn = getattr(probe, kind)
    if isinstance(expected, tuple) and isinstance(expected[0], type) and issubclass(expected[0], BaseException):
        exc, text = expected
        with pytest.raises(exc) as info:
            fn(value)
        if text is not None:
            assert str(info.value) == text
        if exc is not TypeError:
            assert "argument 'value'" not in str(info.value)
    else:
        assert fn(value) == expected
        assert fn(value=value) == expected


NAME = "Probe.three_required()"


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((), {}, f"{NAME} missing 3 required positional arguments: 'a', 'b', and 'c'"),
        ((1,), {}, f"{NAME} missing 2 required positional arguments: 'b' and 'c'"),
        ((1, 2), {}, f"{NAME} missing 1 required positional argument: 'c'"),
        ((1, 2, 3, 4, 5), {}, f"{NAME} takes from 3 to 4 positional arguments but 5 were given"),
        ((1, 2, 3), {"e": 1}, f"{NAME} got an unexpected keyword argument 'e'"),
        ((1, 2, 3), {"a": 1}, f"{NAME} got multiple values for argument 'a'"),
    ],
)
def test_argument_matching(probe, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        probe.three_required(*args, **kwargs)
    assert str(info.value) == text


def test_exact_count_wording(probe):
    with pytest.raises(TypeError, match=r"^u8\(\) takes 1 positional arguments but 2 were given$"):
        probe.u8(1, 2)
    probe.three_required(1, 2, c=3, d=4)
