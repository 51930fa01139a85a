#pragma once
// A function's arguments matched by its Signature and converted to their C++ types the way the
// operation table's methods convert theirs (Conv<T>): the first argument that does not convert
// raises its conversion's error, prefixed with the argument's name.
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/py/args.hpp"
#include "python/py/record_class.hpp"

namespace wv::py {

// The conversion of one argument into `out`; false with a Python error set.
template <class T>
struct ArgConv {
    static bool into(PyObject* o, T& out) {
        auto v = Conv<T>::from(o);
        if (!v) return false;
        out = std::move(*v);
        return true;
    }
};
template <>
struct ArgConv<bool> {
    static bool into(PyObject* o, bool& out) {
        auto v = extract_bool(o);
        if (v) out = *v;
        return v.has_value();
    }
};
// A parameter that may be left out: absent or None is no value.
template <class T>
struct ArgConv<std::optional<T>> {
    static bool into(PyObject* o, std::optional<T>& out) {
        if (o == nullptr || o == Py_None) return true;
        return ArgConv<T>::into(o, out.emplace());
    }
};

namespace detail {
template <class... T, size_t... I>
std::optional<std::tuple<T...>> convert_typed(const Signature& sig, PyObject* const* given, std::index_sequence<I...>) {
    std::tuple<T...> got{};
    auto one = [&](auto& out, size_t i) {
        if (ArgConv<std::remove_reference_t<decltype(out)>>::into(given[i], out)) return true;
        prefix_argument_error(sig.params[i]);
        return false;
    };
    if (!(one(std::get<I>(got), I) && ...)) return std::nullopt;
    return got;
}
}  // namespace detail

// The call's arguments as (T...), one per parameter of `sig` in order; nullopt with the Python
// error set (METH_FASTCALL | METH_KEYWORDS calling convention).
template <class... T>
std::optional<std::tuple<T...>> typed_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    PyObject* given[sizeof...(T)] = {};
    if (!parse_fastcall(sig, args, nargs, kwnames, given)) return std::nullopt;
    return detail::convert_typed<T...>(sig, given, std::index_sequence_for<T...>{});
}
// The same for a constructor (tp_new calling convention: a tuple and an optional dict).
template <class... T>
std::optional<std::tuple<T...>> typed_new_args(const Signature& sig, PyObject* args, PyObject* kwargs) {
    PyObject* given[sizeof...(T)] = {};
    if (!parse_tuple(sig, args, kwargs, given)) return std::nullopt;
    return detail::convert_typed<T...>(sig, given, std::index_sequence_for<T...>{});
}

}  // namespace wv::py
