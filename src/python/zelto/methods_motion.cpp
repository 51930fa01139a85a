// PyModbusClient methods of the motion commands and motor status.
#include "python/zelto/methods_ops.hpp"
#include "zelto/api/motion.hpp"

namespace wv::python {
namespace {
namespace api = wv::zelto::api;
using Lists = std::tuple<std::vector<uint16_t>, std::vector<uint16_t>>;

// Single-finger commands take a finger_id first. The plural forms take one list argument in its
// place, and the getters have no parameters of their own.
WV_OP_METHOD(set_finger_position, "finger_id", "position")
WV_OP_METHOD(set_finger_position_with_millis, "finger_id", "position", "milliseconds")
WV_OP_METHOD(set_finger_position_with_speed, "finger_id", "position", "speed")
WV_OP_METHOD(set_finger_positions, "positions")
WV_OP_METHOD(set_finger_speed, "finger_id", "speed")
WV_OP_METHOD(set_finger_speeds, "speeds")
WV_OP_METHOD(set_finger_current, "finger_id", "current")
WV_OP_METHOD(set_finger_currents, "currents")
WV_OP_METHOD(set_finger_pwm, "finger_id", "pwm")
WV_OP_METHOD(set_finger_pwms, "pwms")
WV_OP_METHOD(get_finger_positions)
WV_OP_METHOD(get_finger_speeds)
WV_OP_METHOD(get_finger_currents)
WV_OP_METHOD(get_motor_state)
WV_OP_METHOD(get_motor_status)

// The two pair commands refuse lists of unequal length at the call itself.
const char* same_length_durations(const Lists& l) {
    // A non-null return is the refusal text. For example, positions [100, 200] with durations
    // [500] have sizes 2 and 1, so the message is returned; equal sizes return nullptr and the
    // call goes on.
    return std::get<0>(l).size() == std::get<1>(l).size() ? nullptr
                                                           : "Positions and durations must have the same length";
}
const char* same_length_speeds(const Lists& l) {
    return std::get<0>(l).size() == std::get<1>(l).size() ? nullptr : "Positions and speeds must have the same length";
}

// Unlike the macro lines, these two methods pass a length check to ops::run. slave_id heads the
// names, and the 3 given to the Signature is the number of names.
constexpr const char* set_finger_positions_and_durations_params[] = {"slave_id", "positions", "durations"};
PyObject* set_finger_positions_and_durations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // Static, so the signature is built on the first call only and shared by every later call.
    static const py::Signature sig{"PyModbusClient", "set_finger_positions_and_durations",
                                   set_finger_positions_and_durations_params, 3};
    // The api function is passed as a template argument. same_length_durations receives the
    // positions and durations after they are converted to uint16_t vectors.
    return ops::run<&api::set_finger_positions_and_durations>(self, sig, args, nargs, kw, &same_length_durations);
}

constexpr const char* set_finger_positions_and_speeds_params[] = {"slave_id", "positions", "speeds"};
PyObject* set_finger_positions_and_speeds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const py::Signature sig{"PyModbusClient", "set_finger_positions_and_speeds",
                                   set_finger_positions_and_speeds_params, 3};
    // Follows the same path as the durations method, with the speeds check instead.
    return ops::run<&api::set_finger_positions_and_speeds>(self, sig, args, nargs, kw, &same_length_speeds);
}
}  // namespace

std::span<const PyMethodDef> motion_methods() {
    // Built once and kept for the process's life. The hand-written pair commands sit among the
    // macro rows in this order.
    static const std::vector<PyMethodDef> rows{
        WV_OP_ROW(set_finger_speed),
        WV_OP_ROW(set_finger_current),
        WV_OP_ROW(set_finger_pwm),
        WV_OP_ROW(set_finger_speeds),
        WV_OP_ROW(set_finger_currents),
        WV_OP_ROW(set_finger_pwms),
        WV_OP_ROW(set_finger_position),
        WV_OP_ROW(set_finger_position_with_millis),
        WV_OP_ROW(set_finger_position_with_speed),
        WV_OP_ROW(set_finger_positions),
        WV_OP_ROW(set_finger_positions_and_durations),
        WV_OP_ROW(set_finger_positions_and_speeds),
        WV_OP_ROW(get_motor_state),
        WV_OP_ROW(get_finger_positions),
        WV_OP_ROW(get_finger_speeds),
        WV_OP_ROW(get_finger_currents),
        WV_OP_ROW(get_motor_status),
    };
    return rows;
}

}  // namespace wv::python
