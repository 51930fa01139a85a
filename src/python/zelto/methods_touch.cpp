// PyModbusClient methods of the touch sensors: queries, set-up, reset, calibration and the
// touch-sensor stream.
#include <span>
#include <string>
#include <vector>

#include "python/bridge.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/errors.hpp"
#include "python/py/record_class.hpp"
#include "python/zelto/methods_ops.hpp"
#include "python/zelto/modbus_client.hpp"
#include "python/zelto/records.hpp"
#include "utils/log.hpp"
#include "zelto/api/touch.hpp"
#include "zelto/api/touch_stream.hpp"

namespace wv::python {
namespace {

using wv::modbus::SharedModbusCtx;
namespace api = wv::zelto::api;

constexpr const char* kClientTarget = "wv_zelto_sdk::python::zelto::modbus_client";

template <class T>
PyObject* to_py(const T& v) {
    return py::Conv<T>::to(v);
}

template <class T>
bool arg(PyObject* o, const char* name, T& out) {
    auto v = py::extract_int<T>(o);
    if (!v) {
        py::prefix_argument_error(name);
        return false;
    }
    out = *v;
    return true;
}

constexpr const char* kSlave[] = {"slave_id"};
constexpr const char* kSlaveBits[] = {"slave_id", "bits"};
constexpr const char* kSlaveIndex[] = {"slave_id", "index"};
constexpr const char* kStartParams[] = {"slave_id", "interval_read", "interval_cb"};

template <class T>
using SlaveQuery = asio::awaitable<wv::Result<T>> (*)(SharedModbusCtx, uint8_t);

template <class T, SlaveQuery<T> Op>
PyObject* query(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    const py::Signature sig{"PyModbusClient", name, kSlave, 1};
    PyObject* a[1];
    uint8_t slave = 0;
    if (!py::parse_fastcall(sig, args, nargs, kw, a) || !arg(a[0], "slave_id", slave)) return nullptr;
    auto op = Op(client_ctx(self), slave);
    return bridge::call<T>(std::move(op), &to_py<T>);
}

using BitsCommand = asio::awaitable<wv::Status> (*)(SharedModbusCtx, uint8_t, uint8_t);

template <BitsCommand Op>
PyObject* bits_command(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    const py::Signature sig{"PyModbusClient", name, kSlaveBits, 2};
    PyObject* a[2];
    uint8_t slave = 0, bits = 0;
    if (!py::parse_fastcall(sig, args, nargs, kw, a) || !arg(a[0], "slave_id", slave) || !arg(a[1], "bits", bits))
        return nullptr;
    auto op = Op(client_ctx(self), slave, bits);
    return bridge::call_unit(std::move(op));
}

#define WV_TOUCH_QUERY_(NAME, T)                                                             \
    PyObject* NAME(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {  \
        return query<T, &api::NAME>(#NAME, self, args, nargs, kw);                           \
    }
WV_TOUCH_QUERY_(get_touch_sensor_raw_data, wv::zelto::TouchRawData)
WV_TOUCH_QUERY_(get_touch_sensor_status, std::vector<wv::zelto::TouchFingerItem>)
WV_TOUCH_QUERY_(get_touch_sensor_enabled, uint16_t)
WV_TOUCH_QUERY_(get_touch_sensor_fw_versions, std::vector<std::string>)
#undef WV_TOUCH_QUERY_

#define WV_BITS_COMMAND_(NAME)                                                               \
    PyObject* NAME(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {  \
        return bits_command<&api::NAME>(#NAME, self, args, nargs, kw);                       \
    }
WV_BITS_COMMAND_(touch_sensor_setup)
WV_BITS_COMMAND_(touch_sensor_reset)
WV_BITS_COMMAND_(touch_sensor_calibrate)
#undef WV_BITS_COMMAND_

PyObject* get_single_touch_sensor_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const py::Signature sig{"PyModbusClient", "get_single_touch_sensor_status", kSlaveIndex, 2};
    PyObject* a[2];
    uint8_t slave = 0, index = 0;
    if (!py::parse_fastcall(sig, args, nargs, kw, a) || !arg(a[0], "slave_id", slave) || !arg(a[1], "index", index))
        return nullptr;
    auto op = api::get_single_touch_sensor_status(client_ctx(self), slave, index);
    return bridge::call<wv::zelto::TouchFingerItem>(std::move(op), &to_py<wv::zelto::TouchFingerItem>);
}

PyObject* start_touch_sensor_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const py::Signature sig{"PyModbusClient", "start_touch_sensor_stream", kStartParams, 3};
    PyObject* a[3];
    uint8_t slave = 0;
    uint64_t interval_read = 0;
    uint32_t interval_cb = 0;
    if (!py::parse_fastcall(sig, args, nargs, kw, a) || !arg(a[0], "slave_id", slave) ||
        !arg(a[1], "interval_read", interval_read) || !arg(a[2], "interval_cb", interval_cb))
        return nullptr;
    // The stream evaluates every interval_cb-th poll: 0 would never be a valid cadence.
    if (interval_cb == 0) {
        WV_ERROR(kClientTarget, "{}", api::kZeroIntervalCb);
        return py::raise_runtime_error(api::kZeroIntervalCb);
    }
    auto op = api::start_touch_sensor_stream(client_ctx(self), slave, interval_read, interval_cb);
    return bridge::call_unit(std::move(op));
}

PyObject* stop_touch_sensor_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static const py::Signature sig{"PyModbusClient", "stop_touch_sensor_stream", kSlave, 1};
    PyObject* a[1];
    uint8_t slave = 0;
    if (!py::parse_fastcall(sig, args, nargs, kw, a) || !arg(a[0], "slave_id", slave)) return nullptr;
    // Names the client's stream by its bus context; no handle is cloned.
    auto op = api::stop_touch_sensor_stream(api::stream_bus(client_ctx(self)), slave);
    return bridge::call_unit(std::move(op));
}

#define WV_DEF_(NAME, PARAMS) \
    PyMethodDef { #NAME, py::as_cfunc(NAME), METH_FASTCALL | METH_KEYWORDS, #NAME "($self, " PARAMS ")\n--\n\n" }

const PyMethodDef kTouchMethods[] = {
    WV_DEF_(touch_sensor_setup, "slave_id, bits"),
    WV_DEF_(touch_sensor_reset, "slave_id, bits"),
    WV_DEF_(touch_sensor_calibrate, "slave_id, bits"),
    WV_DEF_(get_touch_sensor_raw_data, "slave_id"),
    WV_DEF_(start_touch_sensor_stream, "slave_id, interval_read, interval_cb"),
    WV_DEF_(stop_touch_sensor_stream, "slave_id"),
    WV_DEF_(get_single_touch_sensor_status, "slave_id, index"),
    WV_DEF_(get_touch_sensor_status, "slave_id"),
    WV_DEF_(get_touch_sensor_enabled, "slave_id"),
    WV_DEF_(get_touch_sensor_fw_versions, "slave_id"),
};
#undef WV_DEF_

}  // namespace

std::span<const PyMethodDef> touch_methods() { return kTouchMethods; }

}  // namespace wv::python
