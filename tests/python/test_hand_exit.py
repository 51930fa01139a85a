"""Interpreter exit with operations in flight: no crash, no hang."""
import pytest

pytest.importorskip("wv_zelto_sdk")


def test_exit_with_serial_operations_in_flight(run_isolated):
    r = run_isolated(
        """
        import asyncio
        from sim.sim_hand import Fault, SimHand
        import wv_zelto_sdk as wv
        z = wv.zelto
        hand = SimHand("V1Touch").start()
        hand.faults.rule(lambda r: True, Fault("late", delay=0.03))

        async def main():
            c = await z.modbus_open(hand.path, z.Baudrate.Baud115200)
            for _ in range(20):
                c.get_device_info(1)  # never awaited
            await asyncio.sleep(0.05)

        asyncio.run(main())  # the loop closes with results still to come
        print("main done", flush=True)
        """,
        timeout=60,
    )
    assert "main done" in r.stdout
    assert "Fatal Python error" not in r.stderr


def test_exit_while_canfd_callables_run(run_isolated):
    r = run_isolated(
        """
        import asyncio, time
        from sim.sim_hand import CanFdHand
        import wv_zelto_sdk as wv
        z = wv.zelto
        z.init_config(z.ZeltoFirmwareType.V2Basic, z.ZeltoProtocolType.CanFd)
        hand = CanFdHand("V2Basic")
        def slow_tx(*a):
            time.sleep(0.05)
            hand.transmit(*a)
        wv.set_canfd_tx_callback(slow_tx)
        wv.set_canfd_rx_callback(hand.receive)

        async def main():
            clients = [await z.canfd_open(z.BaudrateCAN.Baud1Mbps, 1) for _ in range(4)]
            for c in clients:
                for _ in range(5):
                    c.get_device_sn(1)
            await asyncio.sleep(0.06)

        asyncio.run(main())
        print("main done", flush=True)
        """,
        timeout=60,
    )
    assert "main done" in r.stdout
    assert "Fatal Python error" not in r.stderr
