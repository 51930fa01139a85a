import pytest

from isolated import init_config
from wv_zelto_sdk import zelto

FN = "init_config()"


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((), {}, TypeError, f"{FN} missing 1 required positional argument: 'fw_type'"),
        ((zelto.ZeltoFirmwareType.V1Basic, None, None, None, 5), {}, TypeError,
         f"{FN} takes from 1 to 4 positional arguments but 5 were given"),
        ((zelto.ZeltoFirmwareType.V1Basic,), {"speed": 1}, TypeError,
         f"{FN} got an unexpected keyword argument 'speed'"),
        ((zelto.ZeltoFirmwareType.V1Basic,), {"fw_type": zelto.ZeltoFirmwareType.V1Basic}, TypeError,
         f"{FN} got multiple values for argument 'fw_type'"),
        ((1,), {}, TypeError, "argument 'fw_type': 'int' object cannot be converted to 'ZeltoFirmwareType'"),
        ((zelto.ZeltoFirmwareType.V1Basic, zelto.ZeltoFirmwareType.V1Basic), {}, TypeError,
         "argument 'protocol_type': 'ZeltoFirmwareType' object cannot be converted to 'ZeltoProtocolType'"),
        ((zelto.ZeltoFirmwareType.V1Basic,), {"level": 2}, TypeError,
         "argument 'level': 'int' object cannot be converted to 'LogLevel'"),
        ((zelto.ZeltoFirmwareType.V1Basic,), {"max_bytes": "1"}, TypeError,
         "argument 'max_bytes': 'str' object cannot be interpreted as an integer"),
        ((zelto.ZeltoFirmwareType.V1Basic,), {"max_bytes": -1}, OverflowError, None),
        ((zelto.ZeltoFirmwareType.V1Basic,), {"max_bytes": 2**64}, OverflowError, None),
    ],
)
def test_argument_failures_store_nothing(args, kwargs, exc, text):
    # Runs in this process: none of these calls may store a configuration.
    with pytest.raises(exc) as info:
        zelto.init_config(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    if exc is OverflowError:
        assert "argument" not in str(info.value)


def test_first_call_logs_and_second_call_fails_with_rejected_triple(run_isolated):
    run_isolated(init_config.first_call_logs_and_second_call_fails)


def test_bad_call_then_good_call_succeeds(run_isolated):
    run_isolated(init_config.bad_call_then_good_call)


def test_call_after_an_operation_fixed_the_configuration_fails(run_isolated):
    # An operation before init_config fixes the defaults (V1Touch, Modbus). A later call with other
    # values would change nothing, so it fails naming the values in force and stores nothing.
    r = run_isolated(init_config.call_after_an_operation_fixed_the_configuration, env={"NO_COLOR": "1"})
    assert "TRACE" not in r.stdout, r.stdout
