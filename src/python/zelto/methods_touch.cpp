// PyModbusClient methods of the touch sensors: queries, set-up, reset, calibration and the
// touch-sensor stream.
#include "python/zelto/methods_ops.hpp"
#include "zelto/api/touch.hpp"
#include "zelto/api/touch_stream.hpp"

namespace wv::python {
namespace {
namespace api = wv::zelto::api;

// setup, reset and calibrate each take one bits value, and the single-status query takes an index;
// the other queries take nothing further.
WV_OP_METHOD(touch_sensor_setup, "bits")
WV_OP_METHOD(touch_sensor_reset, "bits")
WV_OP_METHOD(touch_sensor_calibrate, "bits")
WV_OP_METHOD(get_touch_sensor_raw_data)
WV_OP_METHOD(get_single_touch_sensor_status, "index")
WV_OP_METHOD(get_touch_sensor_status)
WV_OP_METHOD(get_touch_sensor_enabled)
WV_OP_METHOD(get_touch_sensor_fw_versions)

// The stream evaluates every interval_cb-th poll: 0 is refused before the awaitable exists.
const char* check_interval_cb(const std::tuple<uint64_t, uint32_t>& args) {
    // interval_cb is the second converted value. For example, interval_read 10 with interval_cb 0
    // returns api::kZeroIntervalCb, while interval_cb 1 returns nullptr and lets the start go on.
    return std::get<1>(args) == 0 ? api::kZeroIntervalCb : nullptr;
}

constexpr const char* start_touch_sensor_stream_params[] = {"slave_id", "interval_read", "interval_cb"};
PyObject* start_touch_sensor_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // std::size counts all three names, slave_id included.
    static const py::Signature sig{"PyModbusClient", "start_touch_sensor_stream", start_touch_sensor_stream_params,
                                   std::size(start_touch_sensor_stream_params)};
    // The check receives interval_read and interval_cb already converted to uint64_t and uint32_t,
    // the types of the tuple it is declared with.
    return ops::run<&api::start_touch_sensor_stream>(self, sig, args, nargs, kw, &check_interval_cb);
}

// Names the client's stream by its bus context; no handle is cloned.
constexpr const char* stop_touch_sensor_stream_params[] = {"slave_id"};
// Written out by hand: only slave_id is parsed, and no argument conversion or check runs.
PyObject* stop_touch_sensor_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const py::Signature sig{"PyModbusClient", "stop_touch_sensor_stream", stop_touch_sensor_stream_params, 1};
    PyObject* a[1];
    if (!py::parse_fastcall(sig, args, nargs, kw, a)) return nullptr;
    auto slave = py::extract_int<uint8_t>(a[0]);
    // An empty result means slave_id could not be taken as a uint8_t. The raised error is then
    // prefixed with the parameter name, and nullptr reports the failure to Python.
    if (!slave) {
        py::prefix_argument_error("slave_id");
        return nullptr;
    }
    auto op = api::stop_touch_sensor_stream(api::stream_bus(client_ctx(self)), *slave);
    // call_unit gets no executor, matching how methods_ops.cpp starts StreamBus operations off the
    // port worker.
    return bridge::call_unit(std::move(op));
}

}  // namespace

std::span<const PyMethodDef> touch_methods() {
    // Ten rows: the eight macro methods plus the start and stop stream methods, kept for the
    // process's life in this order.
    static const std::vector<PyMethodDef> rows{
        WV_OP_ROW(touch_sensor_setup),
        WV_OP_ROW(touch_sensor_reset),
        WV_OP_ROW(touch_sensor_calibrate),
        WV_OP_ROW(get_touch_sensor_raw_data),
        WV_OP_ROW(start_touch_sensor_stream),
        WV_OP_ROW(stop_touch_sensor_stream),
        WV_OP_ROW(get_single_touch_sensor_status),
        WV_OP_ROW(get_touch_sensor_status),
        WV_OP_ROW(get_touch_sensor_enabled),
        WV_OP_ROW(get_touch_sensor_fw_versions),
    };
    return rows;
}

}  // namespace wv::python
