#pragma once
// PyModbusClient: one hand link (serial port or CAN FD), whose only field is a handle to the bus
// context, and the functions that open, close and list hand connections.
#include "modbus/modbus_ctx.hpp"
#include "python/py/python.hpp"

namespace wv::python {

PyTypeObject* py_modbus_client_type();
// The client's context handle (self must be a PyModbusClient or subclass instance).
const wv::modbus::SharedModbusCtx& client_ctx(PyObject* self);
// True, with RuntimeError set, when `self` (a PyModbusClient) came from the parent process
// through fork(): its link belongs to the parent.
bool refuse_inherited_client(PyObject* self);
// A new PyModbusClient holding `ctx`; nullptr with a Python error set.
PyObject* new_client(wv::modbus::SharedModbusCtx ctx);

extern PyMethodDef canfd_open_def;
extern PyMethodDef modbus_open_def;
extern PyMethodDef modbus_close_def;
extern PyMethodDef list_available_ports_def;
extern PyMethodDef available_usb_ports_def;

}  // namespace wv::python
