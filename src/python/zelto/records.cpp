// The hand records' Python classes: one table of fields and one of methods per record.
#include "python/zelto/records.hpp"

#include "python/py/errors.hpp"
#include "python/registry.hpp"

namespace wv::py {
namespace {

using namespace wv::zelto;
// Passed as the module of every RecordSpec in this file, so all record classes share one module
// name.
constexpr const char* kModule = "wv_zelto_sdk.zelto";

// `states` of MotorStatusData: integers converted as bytes, then as motor states (0..3).
struct MotorStatesConv {
    // The reported Python type is that of the plain motor-state list converter, while arguments
    // are advertised as Sequence[int] because from() accepts integers.
    static std::string py_type() { return Conv<std::vector<MotorState>>::py_type(); }
    static std::string py_arg_type() { return "Sequence[int]"; }
    static PyObject* to(const std::vector<MotorState>& v) { return Conv<std::vector<MotorState>>::to(v); }
    // Two steps. The object is first read as a byte vector, and that step's failure returns
    // nullopt at once without raising anything here. The bytes are then checked as motor states,
    // and a failure there raises the returned error before returning nullopt.
    static std::optional<std::vector<MotorState>> from(PyObject* o) {
        auto bytes = Conv<std::vector<uint8_t>>::from(o);
        if (!bytes) return std::nullopt;
        auto states = motor_states_from_bytes(*bytes);
        if (!states) {
            raise(states.error());
            return std::nullopt;
        }
        // The checked states are moved out of the result rather than copied.
        return std::move(*states);
    }
};

}  // namespace

// Each spec is built once, on the first call, from function-local statics; later calls return the
// same reference, and the static arrays stay alive for as long as the spec points at them.
const RecordSpec<SerialPortCfg>& RecordTraits<SerialPortCfg>::spec() {
    using R = SerialPortCfg;
    // The slave_id doc text gives separate ranges and broadcast addresses for the Protobuf and
    // Modbus protocols, so one field documents both.
    static const FieldDef<R> fields[] = {
        field<&R::slave_id>("slave_id",
                            "Slave ID for the protocol\n"
                            "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
                            "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address "
                            "(broadcast is only for control commands)"),
        field<&R::baudrate>("baudrate", "Baud rate for the serial communication"),
    };
    static const MethodDef methods[] = {method<&R::description>("description")};
    // The first part holds the class name, a parenthesized list of the field names in declaration
    // order, and a third text left empty here.
    static const RecordSpec<R> s{{"SerialPortCfg", "(slave_id, baudrate)", ""}, kModule, fields, methods};
    return s;
}

const RecordSpec<DeviceInfo>& RecordTraits<DeviceInfo>::spec() {
    using R = DeviceInfo;
    static const FieldDef<R> fields[] = {
        field<&R::sku_type>("sku_type", "Hand SKU"),
        field<&R::serial_number>("serial_number", "Serial number"),
        field<&R::firmware_version>("firmware_version", "Firmware version"),
    };
    // desc and description are two Python names bound to the same C++ member, so both calls return
    // the same text.
    static const MethodDef methods[] = {method<&R::description>("desc"), method<&R::description>("description")};
    static const RecordSpec<R> s{
        {"DeviceInfo", "(sku_type, serial_number, firmware_version)", ""}, kModule, fields, methods};
    return s;
}

const RecordSpec<MotorStatusData>& RecordTraits<MotorStatusData>::spec() {
    using R = MotorStatusData;
    // positions goes through BytesConv instead of the default converter, matching its 6 unsigned
    // 8-bit values; states goes through MotorStatesConv, so an assigned sequence is checked byte
    // by byte as motor states.
    static const FieldDef<R> fields[] = {
        field<&R::positions, BytesConv>("positions", "Motor positions, 6 unsigned 8-bit values (0~255)"),
        field<&R::speeds>("speeds", "Motor speed"),
        field<&R::currents>("currents", "Motor current"),
        field<&R::states, MotorStatesConv>("states", "Motor state"),
    };
    // Besides the two description aliases, the class exposes three state predicates as methods.
    static const MethodDef methods[] = {
        method<&R::is_idle>("is_idle"), method<&R::is_opened>("is_opened"), method<&R::is_closed>("is_closed"),
        method<&R::description>("desc"), method<&R::description>("description"),
    };
    static const RecordSpec<R> s{
        {"MotorStatusData", "(positions, speeds, currents, states)", ""}, kModule, fields, methods};
    return s;
}

const RecordSpec<LedInfo>& RecordTraits<LedInfo>::spec() {
    using R = LedInfo;
    // LedInfo's two fields carry no doc text, unlike the first three records.
    static const FieldDef<R> fields[] = {field<&R::color>("color"), field<&R::mode>("mode")};
    static const MethodDef methods[] = {method<&R::description>("description")};
    static const RecordSpec<R> s{{"LedInfo", "(color, mode)", ""}, kModule, fields, methods};
    return s;
}

const RecordSpec<ButtonPressEvent>& RecordTraits<ButtonPressEvent>::spec() {
    using R = ButtonPressEvent;
    static const FieldDef<R> fields[] = {
        field<&R::timestamp>("timestamp"),
        field<&R::button_id>("button_id"),
        field<&R::press_state>("press_state"),
    };
    static const MethodDef methods[] = {method<&R::description>("description")};
    static const RecordSpec<R> s{{"ButtonPressEvent", "(timestamp, button_id, press_state)", ""}, kModule, fields,
                                 methods};
    return s;
}

const RecordSpec<TurboConfig>& RecordTraits<TurboConfig>::spec() {
    using R = TurboConfig;
    static const FieldDef<R> fields[] = {field<&R::interval>("interval"), field<&R::duration>("duration")};
    static const MethodDef methods[] = {method<&R::description>("description")};
    static const RecordSpec<R> s{{"TurboConfig", "(interval, duration)", ""}, kModule, fields, methods};
    return s;
}

// Every field of a touch finger is also a method of the same name; the method wins on lookup.
#define WV_TOUCH_FINGER_FIELDS_(X)                                                                        \
    X(normal_force1) X(normal_force2) X(normal_force3) X(tangential_force1) X(tangential_force2)          \
    X(tangential_force3) X(tangential_direction1) X(tangential_direction2) X(tangential_direction3)       \
    X(self_proximity1) X(self_proximity2) X(mutual_proximity) X(status)
// X-macro helpers. WV_FIELD_ turns a member name into a field entry and WV_METHOD_ into a method
// entry, each named by the stringized member and ending in a comma, so that a macro expansion
// forms an array initializer.
#define WV_FIELD_(n) field<&R::n>(#n),
#define WV_METHOD_(n) method<&R::n>(#n),

const RecordSpec<TouchFingerItem>& RecordTraits<TouchFingerItem>::spec() {
    using R = TouchFingerItem;
    // Expands to 13 field entries, one per name in WV_TOUCH_FINGER_FIELDS_, in that order.
    static const FieldDef<R> fields[] = {WV_TOUCH_FINGER_FIELDS_(WV_FIELD_)};
    // The same 13 names again as methods, then the two predicates and the two description aliases.
    static const MethodDef methods[] = {
        WV_TOUCH_FINGER_FIELDS_(WV_METHOD_)        //
        method<&R::is_normal>("is_normal"),        //
        method<&R::is_abnormal>("is_abnormal"),    //
        method<&R::description>("desc"),           //
        method<&R::description>("description"),
    };
    // The signature text must list the same 13 names in the order the macro gives them, because it
    // is written out by hand rather than generated.
    static const RecordSpec<R> s{
        {"TouchFingerItem",
         "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, tangential_force3, "
         "tangential_direction1, tangential_direction2, tangential_direction3, self_proximity1, self_proximity2, "
         "mutual_proximity, status)",
         ""},
        kModule,
        fields,
        methods};
    return s;
}
#undef WV_FIELD_
#undef WV_METHOD_
#undef WV_TOUCH_FINGER_FIELDS_

const RecordSpec<TouchSensorItem>& RecordTraits<TouchSensorItem>::spec() {
    using R = TouchSensorItem;
    static const FieldDef<R> fields[] = {
        field<&R::state>("state"), field<&R::force>("force"), field<&R::sliding_mag>("sliding_mag"),
    };
    // TouchSensorItem is the only record here with no signature text (nullptr), an empty method
    // table ({}), and a non-empty third text.
    static const RecordSpec<R> s{{"TouchSensorItem", nullptr, "ALGO OUTPUT"}, kModule, fields, {}};
    return s;
}

const RecordSpec<TouchRawData>& RecordTraits<TouchRawData>::spec() {
    using R = TouchRawData;
    // One field per finger, thumb to pinky.
    static const FieldDef<R> fields[] = {
        field<&R::thumb>("thumb"), field<&R::index>("index"), field<&R::middle>("middle"),
        field<&R::ring>("ring"),   field<&R::pinky>("pinky"),
    };
    static const MethodDef methods[] = {method<&R::description>("desc"), method<&R::description>("description")};
    static const RecordSpec<R> s{{"TouchRawData", "(thumb, index, middle, ring, pinky)", ""}, kModule, fields,
                                 methods};
    return s;
}

const RecordSpec<ActionSequenceItem>& RecordTraits<ActionSequenceItem>::spec() {
    using R = ActionSequenceItem;
    // Seven fields; the signature text below lists them in this same order.
    static const FieldDef<R> fields[] = {
        field<&R::index>("index"),         field<&R::duration>("duration"),   field<&R::mode>("mode"),
        field<&R::positions>("positions"), field<&R::durations>("durations"), field<&R::speeds>("speeds"),
        field<&R::currents>("currents"),
    };
    static const MethodDef methods[] = {method<&R::description>("desc"), method<&R::description>("description")};
    static const RecordSpec<R> s{
        {"ActionSequenceItem", "(index, duration, mode, positions, durations, speeds, currents)", ""}, kModule,
        fields, methods};
    return s;
}

const RecordSpec<ActionSequence>& RecordTraits<ActionSequence>::spec() {
    using R = ActionSequence;
    static const FieldDef<R> fields[] = {field<&R::action_id>("action_id"), field<&R::data>("data")};
    static const MethodDef methods[] = {method<&R::description>("description")};
    static const RecordSpec<R> s{{"ActionSequence", "(action_id, data)", ""}, kModule, fields, methods};
    return s;
}

}  // namespace wv::py

namespace wv::python {

// One accessor per exposed record, each returning the Python type that py::record_type builds from
// that record's spec.
PyTypeObject* serial_port_cfg_type() { return py::record_type<zelto::SerialPortCfg>(); }
PyTypeObject* device_info_type() { return py::record_type<zelto::DeviceInfo>(); }
PyTypeObject* motor_status_data_type() { return py::record_type<zelto::MotorStatusData>(); }
PyTypeObject* touch_raw_data_type() { return py::record_type<zelto::TouchRawData>(); }
PyTypeObject* touch_finger_item_type() { return py::record_type<zelto::TouchFingerItem>(); }
PyTypeObject* touch_sensor_item_type() { return py::record_type<zelto::TouchSensorItem>(); }
PyTypeObject* led_info_type() { return py::record_type<zelto::LedInfo>(); }
PyTypeObject* button_press_event_type() { return py::record_type<zelto::ButtonPressEvent>(); }
PyTypeObject* action_sequence_type() { return py::record_type<zelto::ActionSequence>(); }
PyTypeObject* turbo_config_type() { return py::record_type<zelto::TurboConfig>(); }

}  // namespace wv::python
