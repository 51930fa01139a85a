#pragma once
// PyCanFdMessage: read-only attributes, no constructor, empty docstring.
#include "modbus/canfd_link.hpp"
#include "python/py/record_class.hpp"

template <>
struct wv::py::RecordTraits<wv::modbus::CanFdMessage> {
    static const RecordSpec<wv::modbus::CanFdMessage>& spec();
};

namespace wv::python {
PyTypeObject* canfd_message_type();
}
