// PyModbusClient methods of the link settings, finger limits and resets.
#include "python/zelto/methods_ops.hpp"
#include "zelto/api/link.hpp"

namespace wv::python {
namespace {
namespace api = wv::zelto::api;

// Each line declares one method from an api operation name and its Python parameter names, in call
// order. A line with no names has no further parameters.
WV_OP_METHOD(reboot)
WV_OP_METHOD(set_serialport_baudrate, "baudrate")
WV_OP_METHOD(set_slave_id, "new_id")
WV_OP_METHOD(set_finger_unit_mode, "mode")
WV_OP_METHOD(get_finger_unit_mode)
WV_OP_METHOD(set_thumb_aux_lock_current, "lock_current")
WV_OP_METHOD(get_thumb_aux_lock_current)
WV_OP_METHOD(set_finger_protect_current, "finger_id", "current")
WV_OP_METHOD(get_finger_protect_current, "finger_id")
WV_OP_METHOD(get_finger_min_position, "finger_id")
WV_OP_METHOD(get_finger_max_position, "finger_id")
WV_OP_METHOD(get_finger_max_current, "finger_id")
WV_OP_METHOD(get_finger_max_speed, "finger_id")
WV_OP_METHOD(set_finger_min_position, "finger_id", "position")
WV_OP_METHOD(set_finger_max_position, "finger_id", "position")
WV_OP_METHOD(set_finger_max_current, "finger_id", "current")
WV_OP_METHOD(set_finger_max_speed, "finger_id", "speed")
WV_OP_METHOD(reset_default_gesture)
WV_OP_METHOD(reset_default_settings)
}  // namespace

std::span<const PyMethodDef> link_methods() {
    // Static and built on the first call, so the span returned below points at rows that last for
    // the whole process. Rows keep this order in the table, which is not the declaration order
    // above; each declared method appears exactly once.
    static const std::vector<PyMethodDef> rows{
        WV_OP_ROW(reset_default_gesture),
        WV_OP_ROW(reset_default_settings),
        WV_OP_ROW(get_finger_unit_mode),
        WV_OP_ROW(set_thumb_aux_lock_current),
        WV_OP_ROW(get_thumb_aux_lock_current),
        WV_OP_ROW(set_finger_protect_current),
        WV_OP_ROW(get_finger_protect_current),
        WV_OP_ROW(get_finger_min_position),
        WV_OP_ROW(get_finger_max_position),
        WV_OP_ROW(get_finger_max_current),
        WV_OP_ROW(get_finger_max_speed),
        WV_OP_ROW(set_finger_min_position),
        WV_OP_ROW(set_finger_max_position),
        WV_OP_ROW(set_finger_max_current),
        WV_OP_ROW(set_finger_max_speed),
        WV_OP_ROW(reboot),
        WV_OP_ROW(set_serialport_baudrate),
        WV_OP_ROW(set_slave_id),
        WV_OP_ROW(set_finger_unit_mode),
    };
    // The span covers exactly the nineteen listed rows, in the order above.
    return rows;
}

}  // namespace wv::python
