"""Touch-sensor queries and set-up against the simulated hand, with their register traffic. Each
firmware configuration runs in its own interpreter (init_config is once per process)."""
from isolated import touch_queries


def test_status_raw_and_versions(run_isolated):
    run_isolated(touch_queries.status_raw_and_versions)


def test_enable_mask_setup_reset_calibrate(run_isolated):
    run_isolated(touch_queries.enable_mask_setup_reset_calibrate)


def test_soft_gates_on_v2(run_isolated):
    run_isolated(touch_queries.soft_gates_on_v2)


def test_enabled_hard_gate_on_rs485_protobuf(run_isolated):
    run_isolated(touch_queries.enabled_hard_gate_on_rs485_protobuf)


def test_argument_errors(run_isolated):
    run_isolated(touch_queries.argument_errors)


def test_method_signatures():
    from wv_zelto_sdk import zelto

    want = {
        "touch_sensor_setup": "($self, slave_id, bits)",
        "touch_sensor_reset": "($self, slave_id, bits)",
        "touch_sensor_calibrate": "($self, slave_id, bits)",
        "get_touch_sensor_raw_data": "($self, slave_id)",
        "start_touch_sensor_stream": "($self, slave_id, interval_read, interval_cb)",
        "stop_touch_sensor_stream": "($self, slave_id)",
        "get_single_touch_sensor_status": "($self, slave_id, index)",
        "get_touch_sensor_status": "($self, slave_id)",
        "get_touch_sensor_enabled": "($self, slave_id)",
        "get_touch_sensor_fw_versions": "($self, slave_id)",
        "get_action_sequence": "($self, slave_id, action_id)",
        "run_action_sequence": "($self, slave_id, action_id)",
        "transfer_action_sequence": "($self, slave_id, action_id, sequences)",
    }
    for name, sig in want.items():
        m = getattr(zelto.PyModbusClient, name)
        assert m.__text_signature__ == sig, name
        assert m.__doc__ is None, name
