/*
 * Returns the Python enum classes for both register address maps, each placed in module
 * wv_zelto_sdk.zelto.
 */
#include "python/zelto/register_maps.hpp"

#include "python/registry.hpp"

namespace wv::python {

PyTypeObject* register_address_v1_type() { return py::enum_type<zelto::RegisterAddressV1>("wv_zelto_sdk.zelto"); }
PyTypeObject* register_address_v2_type() { return py::enum_type<zelto::RegisterAddressV2>("wv_zelto_sdk.zelto"); }

}  // namespace wv::python
