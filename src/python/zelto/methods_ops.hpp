#pragma once
// Coroutine methods of PyModbusClient for the setting, motion, link and factory operations. Each
// family file (methods_<family>.cpp) contributes one table; the client appends them after its
// identity methods.
//
// A method is one row: the api operation and its Python parameter names after slave_id. The row
// converts the arguments in order with the conversion kind of each C++ parameter type, clones
// the client's context handle and hands the operation to the coroutine bridge.
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "modbus/modbus_ctx.hpp"
#include "python/bridge.hpp"
#include "python/py/args.hpp"
#include "python/py/convert.hpp"
#include "python/py/record_class.hpp"
#include "python/zelto/modbus_client.hpp"
#include "python/zelto/records.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

namespace wv::python {

std::span<const PyMethodDef> settings_methods();
std::span<const PyMethodDef> motion_methods();
std::span<const PyMethodDef> link_methods();
std::span<const PyMethodDef> factory_methods();
// Touch sensors and action sequences (methods_touch.cpp, methods_action.cpp).
std::span<const PyMethodDef> touch_methods();
std::span<const PyMethodDef> action_methods();
// The firmware update (methods_dfu.cpp).
std::span<const PyMethodDef> dfu_methods();
// All families, in that order, ending with the sentinel row.
// Every method of PyModbusClient, the identity queries included, in the order of the class's
// method records; terminated by an empty row.
std::span<const PyMethodDef> ops_methods(std::span<const PyMethodDef> identity);

namespace ops {

inline constexpr const char* kClientTarget = "wv_zelto_sdk::python::zelto::modbus_client";

template <class F>
struct OpSig;
template <class R, class... A>
struct OpSig<asio::awaitable<R> (*)(wv::modbus::SharedModbusCtx, uint8_t, A...)> {
    using Ret = R;
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr size_t arity = sizeof...(A);
};

// Conversion kind of an argument, by its C++ type.
template <class T>
std::optional<T> arg_from(PyObject* o) {
    if constexpr (std::is_same_v<T, bool>) return py::extract_bool(o);
    else return py::Conv<T>::from(o);
}

template <class T>
PyObject* result_to_py(const T& v) {
    return py::Conv<T>::to(v);
}

template <class Tuple, size_t... I>
bool convert_args(Tuple& out, PyObject* const* slots, std::span<const char* const> names,
                  std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](auto& dst, size_t i) {
        using T = std::remove_reference_t<decltype(dst)>;
        auto v = arg_from<T>(slots[i]);
        if (!v) {
            py::prefix_argument_error(names[i]);
            return false;
        }
        dst = std::move(*v);
        return true;
    };
    return (one(std::get<I>(out), I) && ...);
}

// A method's own argument test, run after conversion and before the awaitable exists: nullptr
// to go on, or the text to log at Error and raise as RuntimeError from the call.
template <class Tuple>
using Check = const char* (*)(const Tuple&);

template <auto Op>
PyObject* run(PyObject* self, const py::Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
              Check<typename OpSig<decltype(Op)>::Args> check = nullptr) {
    using S = OpSig<decltype(Op)>;
    PyObject* slots[S::arity + 1];
    if (!py::parse_fastcall(sig, args, nargs, kw, slots)) return nullptr;
    auto slave = py::extract_int<uint8_t>(slots[0]);
    if (!slave) {
        py::prefix_argument_error("slave_id");
        return nullptr;
    }
    typename S::Args converted;
    if (!convert_args(converted, slots + 1, sig.params.subspan(1), std::make_index_sequence<S::arity>{}))
        return nullptr;
    if (check != nullptr) {
        if (const char* text = check(converted)) {
            WV_ERROR(kClientTarget, "{}", text);
            PyErr_SetString(PyExc_RuntimeError, text);
            return nullptr;
        }
    }
    auto op = std::apply(
        [&](auto&... xs) { return Op(client_ctx(self), *slave, std::move(xs)...); }, converted);
    // On the context's worker, where its port is served: exchanges never change threads.
    auto on = client_ctx(self).executor();
    if constexpr (std::is_same_v<typename S::Ret, wv::Status>) {
        return bridge::call_unit(std::move(op), std::move(on));
    } else {
        using T = typename S::Ret::value_type;
        return bridge::call<T>(std::move(op), &result_to_py<T>, std::move(on));
    }
}

// "name($self, slave_id, a, b)\n--\n\n" followed by the docstring, kept for the process's life.
const char* method_doc(const char* name, std::span<const char* const> params, const char* docstring = "");

}  // namespace ops
}  // namespace wv::python

// Defines NAME_params (slave_id, then the given names) and the method function NAME running
// api::NAME, in namespace-scope code of a family file.
#define WV_OP_METHOD(NAME, ...)                                                                    \
    constexpr const char* NAME##_params[] = {"slave_id" __VA_OPT__(, ) __VA_ARGS__};               \
    PyObject* NAME(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {        \
        static const py::Signature sig{"PyModbusClient", #NAME, NAME##_params, std::size(NAME##_params)}; \
        return ops::run<&api::NAME>(self, sig, args, nargs, kw);                                    \
    }

// The method-table row of a method defined by WV_OP_METHOD.
#define WV_OP_ROW(NAME) \
    PyMethodDef { #NAME, py::as_cfunc(NAME), METH_FASTCALL | METH_KEYWORDS, ops::method_doc(#NAME, NAME##_params) }
