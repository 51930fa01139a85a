#pragma once
// The register maps' Python classes: no constructor and no `int_value`; equality with ints
// covers 0..65535 through the table's 16-bit width.
#include "python/py/enum_class.hpp"
#include "zelto/register_maps.hpp"

template <>
inline constexpr bool wv::py::py_enum_has_constructor<wv::zelto::RegisterAddressV1> = false;
template <>
inline constexpr bool wv::py::py_enum_has_constructor<wv::zelto::RegisterAddressV2> = false;
template <>
inline constexpr bool wv::py::py_enum_has_int_value<wv::zelto::RegisterAddressV1> = false;
template <>
inline constexpr bool wv::py::py_enum_has_int_value<wv::zelto::RegisterAddressV2> = false;
