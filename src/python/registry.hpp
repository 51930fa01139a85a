#pragma once
// What each file of the Python face contributes to the modules. The registration order lives in
// py_mod.cpp; a new class or function is one declaration here and one entry there.
#include "python/py/python.hpp"

namespace wv::python {

// Root classes.
PyTypeObject* log_level_type();

// Child module zelto: the enumeration classes are built from their tables in py_mod.cpp.
PyTypeObject* register_address_v1_type();
PyTypeObject* register_address_v2_type();

// Functions of the child module zelto.
extern PyMethodDef init_config_def;

}  // namespace wv::python
