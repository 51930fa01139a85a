#pragma once
#include "python/py/enum_class.hpp"
#include "utils/enum_table.hpp"

#define WV_ENUM_NS_ wv::python
namespace wv::python {
#define WV_LOG_LEVEL(X) X(Error, 0) X(Warn, 1) X(Info, 2) X(Debug, 3) X(Trace, 4)
WV_DEFINE_ENUM(LogLevel, uint8_t, WV_LOG_LEVEL)
}  // namespace wv::python
#undef WV_ENUM_NS_

// LogLevel has no constructor and, unlike the hand enumerations, no `int_value`.
template <>
inline constexpr bool wv::py::py_enum_has_constructor<wv::python::LogLevel> = false;
template <>
inline constexpr bool wv::py::py_enum_has_int_value<wv::python::LogLevel> = false;
