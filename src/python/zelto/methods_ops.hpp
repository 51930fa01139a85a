#pragma once
// The coroutine methods of PyModbusClient, made from the operation table (zelto/api/ops.hpp):
// one method per row, in the table's order, with the row's name, parameters and docstring.
//
// A method converts its arguments in order with the conversion kind of each C++ parameter type,
// runs the row's own argument test, and hands the operation to the coroutine bridge on the
// worker of the client's port.
#include <span>

#include "python/py/python.hpp"
#include "zelto/device_ota.hpp"

namespace wv::python {

inline constexpr const char* kClientTarget = "wv_zelto_sdk::python::zelto::modbus_client";

// Every method of PyModbusClient, ending with the sentinel row; kept for the process's life.
std::span<PyMethodDef> client_methods();

// The update's reports to its two Python callables (methods_dfu.cpp): each report calls the
// callable with the call's slave id and the value. With the interpreter lock held.
wv::zelto::device_ota::DfuStateFn dfu_state_callback(PyObject* callable, uint8_t slave_id);
wv::zelto::device_ota::DfuProgressFn dfu_progress_callback(PyObject* callable, uint8_t slave_id);

}  // namespace wv::python
