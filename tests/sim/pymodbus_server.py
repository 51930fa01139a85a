"""The independent Modbus peer of test_rtu_interop.py: pymodbus's RTU serial server with a small
register bank for slave 7, on the given port. Prints "ready" before it opens the port."""
import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext
from pymodbus.framer import FramerType
from pymodbus.server import StartAsyncSerialServer

try:
    from pymodbus.datastore import ModbusSlaveContext as DeviceContext
except ImportError:
    from pymodbus.datastore import ModbusDeviceContext as DeviceContext


def context():
    # Address 0 of a block is register 1 in pymodbus's sequential block; start the block at 0.
    hr = ModbusSequentialDataBlock(0, [0] * 2000)
    ir = ModbusSequentialDataBlock(0, [0] * 4000)
    for i, v in enumerate([0x5A48, 0x2D31, 0x3233]):
        ir.setValues(3010 + 1 + i, [v])
    hr.setValues(901 + 1, [3])
    store = DeviceContext(hr=hr, ir=ir)
    try:
        return ModbusServerContext(slaves={7: store}, single=False)
    except TypeError:
        return ModbusServerContext(devices={7: store}, single=False)


async def serve(port):
    ctx = context()
    print("ready", flush=True)
    await StartAsyncSerialServer(context=ctx, framer=FramerType.RTU, port=port, baudrate=115200)


if __name__ == "__main__":
    asyncio.run(serve(sys.argv[1]))
