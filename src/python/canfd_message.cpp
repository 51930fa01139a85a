/*
 * Describes CanFdMessage to the generic record machinery: a table that maps each member to an
 * attribute name, with data converted through BytesConv. canfd_message_type returns the Python
 * type built from this description.
 */
#include "python/canfd_message.hpp"

namespace wv::py {

const RecordSpec<wv::modbus::CanFdMessage>& RecordTraits<wv::modbus::CanFdMessage>::spec() {
    using R = wv::modbus::CanFdMessage;
    static const FieldDef<R> fields[] = {
        field<&R::can_id>("can_id"),
        field<&R::timestamp>("timestamp"),
        field<&R::is_remote_frame>("is_remote_frame"),
        field<&R::is_error_frame>("is_error_frame"),
        field<&R::channel>("channel"),
        field<&R::length>("length"),
        field<&R::data, BytesConv>("data"),
        field<&R::is_tx>("is_tx"),
        field<&R::bitrate_switch>("bitrate_switch"),
        field<&R::error_state_indicator>("error_state_indicator"),
    };
    // Type named PyCanFdMessage in module wv_zelto_sdk, with an empty docstring; built once, on
    // the first call.
    static const RecordSpec<R> s{{"PyCanFdMessage", nullptr, ""}, "wv_zelto_sdk", fields, {}};
    return s;
}

}  // namespace wv::py

namespace wv::python {
PyTypeObject* canfd_message_type() { return wv::py::record_type<wv::modbus::CanFdMessage>(); }
}  // namespace wv::python
