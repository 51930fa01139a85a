// PyQabDevice: the kit over one serial port. Requests are fire-and-forget: each takes the next
// process-wide id, is framed and written on the runtime; replies come back only through the
// parser fed by start_data_stream and the kit dispatch.
#include "proto/enums.hpp"
#include "proto/qab/enums.hpp"
#include "proto/qab/msg_builder.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/enum_class.hpp"
#include "python/py/typed_args.hpp"
#include "python/py/types.hpp"
#include "python/py_serial.hpp"
#include "python/registry.hpp"
#include "utils/log.hpp"

namespace wv::python {
namespace {

namespace kit = wv::proto::qab;
using qab_proto::DongleMsgType;
using qab_proto::MsgCmd;
// Log target for this file's WV_INFO lines, as used by get_port_stat.
constexpr const char* kTarget = "wv_zelto_sdk::python::qab::py_mod_qab";
// Python class name used in every Signature and in the class doc, so argument errors from any
// method name PyQabDevice.
constexpr const char* kClass = "PyQabDevice";

PyObject* device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Construction goes through new_serial_object with this class's name, the same routine that
    // the Py_tp_dealloc slot's dealloc_serial_object pairs with.
    return new_serial_object(kClass, type, args, kwargs);
}

// ---- requests -------------------------------------------------------------------------------

// Starts the write of one frame on the device's own worker, so frames go out in call order,
// and returns its awaitable (resolves to None).
PyObject* send(PyObject* self, std::vector<uint8_t> frame) { return write_data(stream_of(self), std::move(frame)); }

// Not typed: there is no argument to convert.
bool no_args(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // A signature with zero parameters and a null output array: any positional or keyword argument
    // makes parse_fastcall fail, and the caller returns null.
    const py::Signature sig{kClass, name, {}, 0};
    return py::parse_fastcall(sig, args, nargs, kw, nullptr);
}

PyObject* dongle_request(PyObject* self, const char* name, DongleMsgType type, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kw) {
    // The stream check comes before argument parsing, so a refused stream ends the call even when
    // the arguments are also wrong.
    if (refuse_inherited_stream(stream_of(self))) return nullptr;
    if (!no_args(name, args, nargs, kw)) return nullptr;
    // The message id is taken only after parsing succeeds, so a rejected call consumes no id from
    // the process-wide counter.
    return send(self, kit::dongle_request_frame(kit::next_msg_id(), type));
}

PyObject* sensor_command(PyObject* self, const char* name, MsgCmd cmd, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kw) {
    if (refuse_inherited_stream(stream_of(self))) return nullptr;
    if (!no_args(name, args, nargs, kw)) return nullptr;
    // Unlike dongle requests, the command is wrapped by command_request before
    // sensor_request_frame adds the id.
    return send(self, kit::sensor_request_frame(kit::next_msg_id(), kit::command_request(cmd)));
}

// The stringified NAME becomes the signature name, so the function name and the name in Python
// error messages cannot drift apart.
#define WV_DONGLE_REQ_(NAME, TYPE)                                                                 \
    PyObject* NAME(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {        \
        return dongle_request(self, #NAME, DongleMsgType::TYPE, args, nargs, kw);                  \
    }
// Each expansion defines a request function named for its Python method; for example,
// get_dongle_info sends a ConfigGet dongle request.
WV_DONGLE_REQ_(get_dongle_info, ConfigGet)
WV_DONGLE_REQ_(get_dongle_pair_stat, PairStat)
WV_DONGLE_REQ_(get_dongle_pair_cfg, PairGet)
#undef WV_DONGLE_REQ_

#define WV_SENSOR_CMD_(NAME, CMD)                                                                  \
    PyObject* NAME(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {        \
        return sensor_command(self, #NAME, MsgCmd::CMD, args, nargs, kw);                          \
    }
WV_SENSOR_CMD_(get_device_info, GetDeviceInfo)
WV_SENSOR_CMD_(get_sensor_cfg, GetSensorConfig)
WV_SENSOR_CMD_(start_sensor_data_stream, StartDataStream)
WV_SENSOR_CMD_(stop_sensor_data_stream, StopDataStream)
#undef WV_SENSOR_CMD_

PyObject* get_port_stat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (refuse_inherited_stream(stream_of(self))) return nullptr;
    if (!no_args("get_port_stat", args, nargs, kw)) return nullptr;
    WV_INFO(kTarget, "get_port_stat");
    // The frame is built into a local so the same bytes can be logged before ownership moves into
    // send.
    auto frame = kit::sensor_request_frame(kit::next_msg_id(), kit::command_request(MsgCmd::GetPortStat));
    WV_INFO(kTarget, "get_port_stat: {}", proto::bytes_dec(frame));
    return send(self, std::move(frame));
}

PyObject* set_flex_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (refuse_inherited_stream(stream_of(self))) return nullptr;
    // The parameter array and signature are static, built once per process; the count 1 must equal
    // the length of kParams.
    static constexpr const char* kParams[] = {"fs"};
    static const py::Signature sig{kClass, "set_flex_config", kParams, 1};
    // typed_args converts fs into a kit::SamplingRate; an empty result means conversion failed and
    // the call returns null.
    auto a = py::typed_args<kit::SamplingRate>(sig, args, nargs, kw);
    if (!a) return nullptr;
    return send(self, kit::sensor_request_frame(kit::next_msg_id(), kit::flex_config_request(std::get<0>(*a))));
}

PyObject* set_afe_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (refuse_inherited_stream(stream_of(self))) return nullptr;
    static constexpr const char* kParams[] = {"afe_sr", "channel_bits"};
    static const py::Signature sig{kClass, "set_afe_config", kParams, 2};
    auto a = py::typed_args<kit::AfeSampleRate, uint32_t>(sig, args, nargs, kw);
    if (!a) return nullptr;
    // Both converted values are unpacked from the tuple: afe_sr as AfeSampleRate, channel_bits as
    // uint32_t.
    const auto [sr, bits] = *a;
    return send(self, kit::sensor_request_frame(kit::next_msg_id(), kit::afe_config_request(sr, bits)));
}

PyObject* set_imu_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (refuse_inherited_stream(stream_of(self))) return nullptr;
    static constexpr const char* kParams[] = {"imu_sr"};
    static const py::Signature sig{kClass, "set_imu_config", kParams, 1};
    auto a = py::typed_args<kit::QabImuSampleRate>(sig, args, nargs, kw);
    if (!a) return nullptr;
    return send(self, kit::sensor_request_frame(kit::next_msg_id(), kit::imu_config_request(std::get<0>(*a))));
}

PyObject* device_start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (refuse_inherited_stream(stream_of(self))) return nullptr;
    static constexpr const char* kParams[] = {"py_parser"};
    // The signature name is the Python name; the C++ function carries a device_ prefix because the
    // stream-level start_data_stream called below already has the plain name.
    static const py::Signature sig{kClass, "start_data_stream", kParams, 1};
    // Not typed: the parser object is checked, and kept, by the stream.
    PyObject* a[1];
    // The single slot receives the raw py_parser argument with no conversion.
    if (!py::parse_fastcall(sig, args, nargs, kw, a)) return nullptr;
    return start_data_stream(stream_of(self), a[0]);
}

// The doc string takes the "name(sig)\n--\n\n" form that CPython reads as the method's text
// signature.
#define WV_METHOD_(NAME, SIG) \
    PyMethodDef { #NAME, py::as_cfunc<NAME>(), METH_FASTCALL | METH_KEYWORDS, #NAME SIG "\n--\n\n" }
// start_data_stream is written out by hand because its Python name differs from its C++ function;
// the zeroed row ends the table.
PyMethodDef kMethods[] = {
    PyMethodDef{"start_data_stream", py::as_cfunc<device_start_data_stream>(), METH_FASTCALL | METH_KEYWORDS,
                "start_data_stream($self, py_parser)\n--\n\n"},
    WV_METHOD_(get_dongle_info, "($self)"),
    WV_METHOD_(get_dongle_pair_stat, "($self)"),
    WV_METHOD_(get_dongle_pair_cfg, "($self)"),
    WV_METHOD_(get_device_info, "($self)"),
    WV_METHOD_(get_port_stat, "($self)"),
    WV_METHOD_(get_sensor_cfg, "($self)"),
    WV_METHOD_(start_sensor_data_stream, "($self)"),
    WV_METHOD_(stop_sensor_data_stream, "($self)"),
    WV_METHOD_(set_flex_config, "($self, fs)"),
    WV_METHOD_(set_afe_config, "($self, afe_sr, channel_bits)"),
    WV_METHOD_(set_imu_config, "($self, imu_sr)"),
    {nullptr, nullptr, 0, nullptr},
};
#undef WV_METHOD_

py::TypeSpec qab_device_spec() {
    // The instance size is that of SerialObject, matching what new_serial_object and
    // dealloc_serial_object work with; only Py_TPFLAGS_DEFAULT is set, so Python code cannot
    // subclass the type.
    return py::TypeSpec{
        py::ClassDoc{kClass, "(port_name, baudrate)", ""},
        "wv_zelto_sdk.qab",
        static_cast<int>(sizeof(SerialObject)),
        Py_TPFLAGS_DEFAULT,
        {
            {Py_tp_new, py::as_slot<device_new>()},
            {Py_tp_dealloc, py::as_slot<dealloc_serial_object>()},
            {Py_tp_methods, kMethods},
        },
    };
}
}  // namespace

// The one exported entry of this file, declared in registry.hpp; the type object comes from
// qab_device_spec through py::lazy_type.
PyTypeObject* qab_device_type() { return py::lazy_type<&qab_device_spec>(); }

}  // namespace wv::python
