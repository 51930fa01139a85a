#pragma once
// The only way our code includes Python.h: always on the limited API of 3.10.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
