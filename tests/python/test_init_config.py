import pytest

import wv_zelto_sdk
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
    run_isolated(
        """
        import logging
        msgs = []
        class H(logging.Handler):
            def emit(self, rec): msgs.append((rec.name, rec.levelno, rec.getMessage()))
        lg = logging.getLogger("wv_zelto_sdk"); lg.setLevel(logging.DEBUG); lg.addHandler(H())
        import wv_zelto_sdk
        from wv_zelto_sdk import zelto
        assert zelto.init_config(zelto.ZeltoFirmwareType.V2Basic) is None
        assert ("wv_zelto_sdk.zelto.config", 20,
                "ZeltoSDK initialized, fw_type: V2Basic, protocol_type: Modbus") in msgs, msgs
        assert ("wv_zelto_sdk.utils.logging_desktop", 20, "wv_zelto_sdk version: 0.5.0") in msgs, msgs
        msgs.clear()
        try:
            zelto.init_config(zelto.ZeltoFirmwareType.V1Basic, zelto.ZeltoProtocolType.CanFd,
                              wv_zelto_sdk.LogLevel.Debug, 2048)
        except wv_zelto_sdk.FatalError as e:
            assert str(e) == ("ZeltoConfig::init must be called before accessing GLOBAL_CONFIG: "
                              "(V1Basic, CanFd, 2048)"), str(e)
        else:
            raise AssertionError("second init_config succeeded")
        assert ("wv_zelto_sdk.zelto.config", 20,
                "ZeltoSDK initialized, fw_type: V1Basic, protocol_type: CanFd") in msgs, msgs
        """
    )


def test_bad_call_then_good_call_succeeds(run_isolated):
    run_isolated(
        """
        from wv_zelto_sdk import zelto
        for bad in (lambda: zelto.init_config(1), lambda: zelto.init_config(zelto.ZeltoFirmwareType.V1Basic, max_bytes=-1)):
            try: bad()
            except (TypeError, OverflowError): pass
        zelto.init_config(zelto.ZeltoFirmwareType.V1Basic, zelto.ZeltoProtocolType.CanFd, None, 4096)
        """
    )


def test_call_after_an_operation_fixed_the_configuration_fails(run_isolated):
    # An operation before init_config fixes the defaults (V1Touch, Modbus). A later call with other
    # values would change nothing, so it fails naming the values in force and stores nothing.
    r = run_isolated(
        """
        import asyncio, logging
        msgs = []
        class H(logging.Handler):
            def emit(self, rec): msgs.append(rec.getMessage())
        lg = logging.getLogger("wv_zelto_sdk"); lg.setLevel(logging.DEBUG); lg.addHandler(H())
        import wv_zelto_sdk
        z = wv_zelto_sdk.zelto
        async def main():
            c = await z.canfd_open(z.BaudrateCAN.Baud5Mbps, 1)
            try:
                await c.get_device_info(1)  # reads the configuration, then fails: no link
            except RuntimeError:
                pass
        asyncio.run(main())
        msgs.clear()
        try:
            z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd, wv_zelto_sdk.LogLevel.Trace)
        except wv_zelto_sdk.FatalError as e:
            text = str(e)
        else:
            raise AssertionError("late init_config succeeded")
        assert "V1Touch" in text and "Modbus" in text and "(V2Basic, CanFd, 1024)" in text, text
        assert "ZeltoSDK initialized, fw_type: V2Basic, protocol_type: CanFd" in msgs, msgs
        # nothing was stored: the values in force are still accepted once
        assert z.init_config(z.ZeltoFirmwareType.V1Touch, level=wv_zelto_sdk.LogLevel.Error) is None
        # ... and the late call installed no console writer: the writer is the accepted call's.
        from sim.sim_hand import SimHand
        hand = SimHand("V1Touch").start()
        async def exchange():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            await c.get_sku_type(1)
        asyncio.run(exchange())
        """,
        env={"NO_COLOR": "1"},
    )
    assert "TRACE" not in r.stdout, r.stdout
