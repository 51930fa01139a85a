#pragma once
// Registration into a module: every name is appended to the module's __all__ before the
// attribute is set, so __all__ lists registrations in order.
#include "python/py/python.hpp"

namespace wv::py {
bool add_object(PyObject* module, const char* name, PyObject* obj);  // obj borrowed
bool add_class(PyObject* module, PyTypeObject* type);                 // registered under its __name__
bool add_function(PyObject* module, PyMethodDef* def);                // def must be static
// Sets an attribute without listing it in __all__.
bool add_hidden(PyObject* module, const char* name, PyObject* obj);
}  // namespace wv::py
