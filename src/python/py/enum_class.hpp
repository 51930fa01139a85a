#pragma once
// The Python face of every table enumeration: class attributes per member, optional "(value)"
// constructor, int(), int_value, "Name.Member" text, equality with members and ints, no ordering,
// no hash. Adding an enumeration to Python = adding its C++ table (utils/enum_table.hpp).
#include <optional>

#include "python/py/python.hpp"
#include "python/py/types.hpp"
#include "utils/enum_table.hpp"

namespace wv::py {

struct EnumClassSpec {
    const wv::EnumDesc* desc;
    const char* module;    // qualified module name of the class
    bool has_constructor;  // "(value)" constructor; otherwise "No constructor defined for <Name>"
    bool has_int_value = true;  // read-only `int_value` property (the register maps have none)
};

// Builds (once) and returns the class of an enumeration table.
PyTypeObject* enum_class(const EnumClassSpec& spec);
// The already-built class of a table, or nullptr.
PyTypeObject* find_enum_class(const wv::EnumDesc* desc);
// A new instance holding `value`.
PyObject* enum_instance(PyTypeObject* type, uint16_t value);
// The value of an instance of `type` (or subclass); TypeError with the conversion text otherwise.
std::optional<uint16_t> enum_arg_value(PyObject* o, PyTypeObject* type);

// Whether an enumeration's Python class has a constructor (the register maps and LogLevel don't).
template <class E>
inline constexpr bool py_enum_has_constructor = true;

// Whether an enumeration's Python class has the `int_value` property (the register maps and LogLevel
// don't).
template <class E>
inline constexpr bool py_enum_has_int_value = true;

template <wv::TableEnum E>
PyTypeObject* enum_type(const char* module = "wv_zelto_sdk.zelto") {
    return enum_class(
        EnumClassSpec{&wv::enum_desc<E>(), module, py_enum_has_constructor<E>, py_enum_has_int_value<E>});
}

template <wv::TableEnum E>
PyObject* enum_to_py(E e) {
    PyTypeObject* t = find_enum_class(&wv::enum_desc<E>());
    if (t == nullptr) t = enum_type<E>();
    if (t == nullptr) return nullptr;
    return enum_instance(t, static_cast<uint16_t>(e));
}

// Converts an argument of kind `<EnumClass> instance`.
template <wv::TableEnum E>
std::optional<E> extract_enum(PyObject* o) {
    PyTypeObject* t = find_enum_class(&wv::enum_desc<E>());
    if (t == nullptr) t = enum_type<E>();
    if (t == nullptr) return std::nullopt;
    auto v = enum_arg_value(o, t);
    if (!v) return std::nullopt;
    return static_cast<E>(*v);
}

}  // namespace wv::py
