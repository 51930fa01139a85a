#pragma once
// PyCanFdMessage: read-only attributes, no constructor, empty docstring.
#include "modbus/canfd_link.hpp"
#include "python/py/record_class.hpp"

WV_DECLARE_RECORD(wv::modbus::CanFdMessage)

namespace wv::python {
PyTypeObject* canfd_message_type();
}
