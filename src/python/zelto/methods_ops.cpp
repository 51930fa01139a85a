#include "python/zelto/methods_ops.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/bridge.hpp"
#include "python/callback.hpp"
#include "python/hooks.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/record_class.hpp"
#include "python/py/typed_args.hpp"
#include "python/py/types.hpp"
#include "python/zelto/modbus_client.hpp"
#include "python/zelto/records.hpp"
#include "utils/log.hpp"
#include "zelto/api/ops.hpp"

namespace wv::python {
namespace {
namespace api = wv::zelto::api;
using wv::modbus::SharedModbusCtx;

// An argument converted by its C++ type, as every typed argument is (py::ArgConv). The update's
// callables report for the call's slave id.
template <class T>
std::optional<T> arg_from(PyObject* o, uint8_t slave) {
    if constexpr (std::is_same_v<T, wv::zelto::device_ota::DfuStateFn>) return dfu_state_callback(o, slave);
    else if constexpr (std::is_same_v<T, wv::zelto::device_ota::DfuProgressFn>) return dfu_progress_callback(o, slave);
    else {
        T v{};
        if (!py::ArgConv<T>::into(o, v)) return std::nullopt;
        return v;
    }
}

template <class T>
PyObject* result_to_py(const T& v) {
    return py::Conv<T>::to(v);
}

template <class Tuple, size_t... I>
bool convert_args(Tuple& out, uint8_t slave, PyObject* const* slots, const char* const* names,
                  std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](auto& dst, size_t i) {
        using T = std::remove_reference_t<decltype(dst)>;
        auto v = arg_from<T>(slots[i], slave);
        if (!v) {
            py::prefix_argument_error(names[i]);
            return false;
        }
        dst = std::move(*v);
        return true;
    };
    return (one(std::get<I>(out), I) && ...);
}

// "slave_id" and then the row's parameters.
template <size_t N>
constexpr std::array<const char*, N + 1> with_slave(const std::array<const char*, N>& params) {
    std::array<const char*, N + 1> out{"slave_id"};
    for (size_t i = 0; i < N; ++i) out[i + 1] = params[i];
    return out;
}

// What an operation takes of its client: the context, the link that names its touch streams, or
// the context with the touch-sensor callable that a stream delivers to.
template <class Link>
Link link_of(PyObject* self) {
    if constexpr (std::is_same_v<Link, api::StreamBus>) return api::stream_bus(client_ctx(self));
    else if constexpr (std::is_same_v<Link, api::TouchStreamLink>) return {client_ctx(self), touch_sensor_hook()};
    else return client_ctx(self);
}

// The awaitable of one row for the converted arguments.
template <class R, class... A>
auto start(const api::Op<R, A...>& row, PyObject* self, uint8_t slave, std::tuple<A...>& args) {
    return std::apply([&](auto&... xs) { return row(client_ctx(self), slave, std::move(xs)...); }, args);
}
template <class R, class Link, class... A>
auto start(const api::Entry<R, Link, A...>& row, PyObject* self, uint8_t slave, std::tuple<A...>& args) {
    return std::apply([&](auto&... xs) { return row.fn(link_of<Link>(self), slave, std::move(xs)...); }, args);
}

// Whether the row's operation is started with the worker of the client's port (a stop only
// signals).
template <class Row>
constexpr bool on_port_worker = true;
template <class R, class... A>
constexpr bool on_port_worker<api::Entry<R, api::StreamBus, A...>> = false;

template <size_t I>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    static constexpr const auto& row = std::get<I>(api::kHandOps);
    using Row = std::remove_cvref_t<decltype(row)>;
    using Args = typename Row::Args;
    using R = typename Row::Value;
    constexpr size_t N = std::tuple_size_v<Args>;
    static constexpr auto names = with_slave(row.params);
    static const py::Signature sig{"PyModbusClient", row.name, names, names.size()};
    static constexpr bridge::CallName kName{"PyModbusClient", row.name};
    if (refuse_inherited_client(self)) return nullptr;
    PyObject* slots[N + 1];
    if (!py::parse_fastcall(sig, args, nargs, kw, slots)) return nullptr;
    auto slave = py::extract_int<uint8_t>(slots[0]);
    if (!slave) {
        py::prefix_argument_error("slave_id");
        return nullptr;
    }
    Args converted;
    if (!convert_args(converted, *slave, slots + 1, names.data() + 1, std::make_index_sequence<N>{})) return nullptr;
    if (row.check != nullptr) {
        if (const char* text = std::apply(row.check, converted)) {
            WV_ERROR(kClientTarget, "{}", text);
            PyErr_SetString(PyExc_RuntimeError, text);
            return nullptr;
        }
    }
    auto op = start(row, self, *slave, converted);
    if constexpr (on_port_worker<Row>) {
        // With the context's worker, whose reactor serves its port: the exchange runs on the
        // calling loop's thread, and on that worker only when the loop cannot take its steps.
        auto on = client_ctx(self).executor();
        if constexpr (std::is_void_v<R>) return bridge::call_unit(std::move(op), std::move(on), kName);
        else return bridge::call<R>(std::move(op), &result_to_py<R>, std::move(on), kName);
    } else {
        static_assert(std::is_void_v<R>);
        return bridge::call_unit(std::move(op), kName);
    }
}

// "name($self, slave_id, a, b)\n--\n\n" followed by the docstring, kept for the process's life.
const char* method_doc(const char* name, std::span<const char* const> params, const char* docstring) {
    static std::mutex m;
    static std::deque<std::string> texts;  // stable addresses: the method table points into them
    std::string t = std::string(name) + "($self";
    for (const char* p : params) t += std::string(", ") + p;
    t += ")\n--\n\n";
    t += docstring;
    std::lock_guard lk(m);
    texts.push_back(std::move(t));
    return texts.back().c_str();
}

template <size_t I>
PyMethodDef method_row() {
    const auto& row = std::get<I>(api::kHandOps);
    const auto names = with_slave(row.params);
    return PyMethodDef{row.name, py::as_cfunc<&method<I>>(), METH_FASTCALL | METH_KEYWORDS,
                       method_doc(row.name, names, row.doc)};
}

template <size_t... I>
std::vector<PyMethodDef> method_rows(std::index_sequence<I...>) {
    return {method_row<I>()..., PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

}  // namespace

std::span<PyMethodDef> client_methods() {
    static std::vector<PyMethodDef> rows = method_rows(std::make_index_sequence<api::kHandOpCount>{});
    return rows;
}

}  // namespace wv::python
