#pragma once
// Argument matching for functions, methods and constructors, with the system's exact error texts.
// A callable declares a Signature; parse_* fills one borrowed slot per parameter (nullptr = absent).
#include <initializer_list>
#include <span>
#include <string>

#include "python/py/python.hpp"

namespace wv::py {

struct Signature {
    const char* cls;   // class name for methods and constructors, nullptr for module functions
    const char* name;  // function or method name
    std::span<const char* const> params;
    size_t required;   // the first `required` parameters must be given

    // "PyModbusClient.get_device_info()" or "init_config()"
    std::string full_name() const;
};

// METH_FASTCALL | METH_KEYWORDS calling convention.
bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);
// tp_new / tp_init calling convention (tuple and optional dict).
bool parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace wv::py
