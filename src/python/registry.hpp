#pragma once
// What each file of the Python face contributes to the modules. The registration order lives in
// py_mod.cpp; a new class or function is one declaration here and one entry there.
#include "python/py/python.hpp"

namespace wv::python {

// Root classes.
PyTypeObject* log_level_type();
// Framed message protocol (python/py_msg_parser.cpp, python/py_serial.cpp).
PyTypeObject* msg_type_type();
PyTypeObject* message_parser_type();
PyTypeObject* message_stream_type();
PyTypeObject* py_serial_stream_type();

// Child module zelto: its enumeration classes are built from their tables in py_mod.cpp, the two
// register maps in python/zelto/register_maps.cpp.
PyTypeObject* register_address_v1_type();
PyTypeObject* register_address_v2_type();
// Record classes (python/zelto/records.cpp); ActionSequenceItem is built on first use, unregistered.
PyTypeObject* serial_port_cfg_type();
PyTypeObject* device_info_type();
PyTypeObject* motor_status_data_type();
PyTypeObject* touch_raw_data_type();
PyTypeObject* touch_finger_item_type();
PyTypeObject* touch_sensor_item_type();
PyTypeObject* led_info_type();
PyTypeObject* button_press_event_type();
PyTypeObject* action_sequence_type();
PyTypeObject* turbo_config_type();

// Functions of the child module zelto.
extern PyMethodDef init_config_def;

// Hand client and bus transport (python/zelto/modbus_client.cpp, python/callback.cpp,
// python/canfd_message.cpp).
PyTypeObject* py_modbus_client_type();
PyTypeObject* canfd_message_type();
extern PyMethodDef canfd_open_def;
extern PyMethodDef modbus_open_def;
extern PyMethodDef modbus_close_def;
extern PyMethodDef list_available_ports_def;
extern PyMethodDef available_usb_ports_def;
extern PyMethodDef set_msg_resp_callback_def;
extern PyMethodDef set_eeg_data_callback_def;
extern PyMethodDef set_imu_data_callback_def;
extern PyMethodDef set_imp_data_callback_def;
extern PyMethodDef set_canfd_tx_callback_def;
extern PyMethodDef set_canfd_rx_callback_def;
extern PyMethodDef set_touch_sensor_callback_def;

// Sensor kit (python/qab/): the data-handling root classes and the child module qab.
PyTypeObject* noise_types_type();
PyTypeObject* downsampling_operations_type();
PyTypeObject* low_pass_filter_type();
PyTypeObject* high_pass_filter_type();
PyTypeObject* band_pass_filter_type();
PyTypeObject* band_stop_filter_type();
PyTypeObject* qab_device_type();
bool register_qab_module(PyObject* m);

}  // namespace wv::python
