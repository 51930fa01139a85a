#pragma once
// The coroutine methods of PyModbusClient, made from the operation table (zelto/api/ops.hpp):
// one method per row, in the table's order, with the row's name, parameters and docstring.
//
// A method converts its arguments in order with the conversion kind of each C++ parameter type,
// runs the row's own argument test, and hands the operation to the coroutine bridge on the
// worker of the client's port.
#include <span>

#include "python/py/python.hpp"

namespace wv::python {

inline constexpr const char* kClientTarget = "wv_zelto_sdk::python::zelto::modbus_client";

// Every method of PyModbusClient, ending with the sentinel row; kept for the process's life.
std::span<PyMethodDef> client_methods();

// The update's method (methods_dfu.cpp): its callables are bound to the call's slave id.
PyObject* start_dfu_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw);

}  // namespace wv::python
