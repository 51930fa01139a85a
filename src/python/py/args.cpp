/*
 * Matches a call's positional and keyword arguments against a Signature and raises TypeError in
 * Python's own wording when they don't fit. Both parse entry points clear every output slot,
 * reject surplus positionals before filling anything, copy positionals in order, place each
 * keyword by name through `keyword`, and finally report all missing required parameters at once
 * through check_missing. The slots hold borrowed references, valid only while the call's arguments
 * live.
 */
#include "python/py/args.hpp"

#include <fmt/format.h>

#include <vector>

#include "python/py/errors.hpp"

namespace wv::py {

std::string Signature::full_name() const {
    // With cls "PyModbusClient" and name "get_device_info" this gives
    // "PyModbusClient.get_device_info()".
    if (cls != nullptr) return fmt::format("{}.{}()", cls, name);
    return fmt::format("{}()", name);
}

namespace {

// Always returns false, so a parser can return its result directly as the failed parse.
bool too_many(const Signature& sig, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    // With two parameters, both required, and three given: "f() takes 2 positional arguments but 3
    // were given"; with only one required it reads "takes from 1 to 2".
    if (sig.required == sig.params.size()) {
        raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", sig.full_name(),
                                     sig.params.size(), given, verb));
    } else {
        raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", sig.full_name(),
                                     sig.required, sig.params.size(), given, verb));
    }
    return false;
}

bool keyword(const Signature& sig, PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out) {
    Py_ssize_t n = 0;
    // A non-str key and a str that cannot be encoded as UTF-8 end in the same TypeError; the clear
    // drops any encoding error first.
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
    if (k == nullptr) {
        PyErr_Clear();
        raise_type_error(fmt::format("{} keywords must be strings", sig.full_name()));
        return false;
    }
    std::string_view kv(k, static_cast<size_t>(n));
    for (size_t i = 0; i < sig.params.size(); ++i) {
        if (kv == sig.params[i]) {
            // A duplicate is a name whose slot was filled positionally (index below nargs) or by
            // an earlier keyword.
            if (static_cast<Py_ssize_t>(i) < nargs || out[i] != nullptr) {
                raise_type_error(fmt::format("{} got multiple values for argument '{}'", sig.full_name(), kv));
                return false;
            }
            out[i] = value;
            return true;
        }
    }
    raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", sig.full_name(), kv));
    return false;
}

bool check_missing(const Signature& sig, PyObject** out) {
    std::vector<std::string> missing;
    // Only the first `required` slots are checked; names are collected in parameter order.
    for (size_t i = 0; i < sig.required; ++i)
        if (out[i] == nullptr) missing.push_back(fmt::format("'{}'", sig.params[i]));
    if (missing.empty()) return true;
    std::string names;
    if (missing.size() == 1) {
        names = missing[0];
    } else if (missing.size() == 2) {
        names = missing[0] + " and " + missing[1];
    } else {
        // Three or more read like "'a', 'b', and 'c'": i=0 adds 'a' and ", ", i=1 adds 'b' and ",
        // ", i=2 adds "and " then 'c'.
        for (size_t i = 0; i < missing.size(); ++i) {
            if (i + 1 == missing.size()) names += "and ";
            names += missing[i];
            if (i + 1 < missing.size()) names += ", ";
        }
    }
    raise_type_error(fmt::format("{} missing {} required positional {}: {}", sig.full_name(), missing.size(),
                                 missing.size() == 1 ? "argument" : "arguments", names));
    return false;
}

}  // namespace

bool parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
    // `out` must have room for sig.params.size() slots; absent optional parameters stay nullptr.
    for (size_t i = 0; i < sig.params.size(); ++i) out[i] = nullptr;
    if (nargs > static_cast<Py_ssize_t>(sig.params.size())) return too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nk = PyTuple_Size(kwnames);
        for (Py_ssize_t i = 0; i < nk; ++i)
            if (!keyword(sig, PyTuple_GetItem(kwnames, i), args[nargs + i], nargs, out)) return false;
    }
    return check_missing(sig, out);
}

bool parse_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    for (size_t i = 0; i < sig.params.size(); ++i) out[i] = nullptr;
    // A null tuple counts as no positional arguments.
    Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    if (nargs > static_cast<Py_ssize_t>(sig.params.size())) return too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        // PyDict_Next yields borrowed keys and values, stored as they are.
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!keyword(sig, key, value, nargs, out)) return false;
    }
    return check_missing(sig, out);
}

}  // namespace wv::py
