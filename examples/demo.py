"""Demo: import the module, configure it and show a few of the hand's enumerations."""
import logging

import wv_zelto_sdk
from wv_zelto_sdk import zelto

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")


def main():
    zelto.init_config(zelto.ZeltoFirmwareType.V2Basic, zelto.ZeltoProtocolType.Modbus, wv_zelto_sdk.LogLevel.Info)
    print("module:", wv_zelto_sdk.__name__, "registered:", ", ".join(wv_zelto_sdk.__all__))
    print("baud rates:", [str(zelto.Baudrate(v)) for v in range(4)])
    print("fingers:", [str(zelto.FingerId(v)) for v in range(1, 7)])


if __name__ == "__main__":
    main()
