#pragma once
// The two failure classes and the translation of core errors into Python exceptions.
#include <string>
#include <string_view>

#include "python/py/python.hpp"
#include "utils/error.hpp"

namespace wv::py {

// Fatal failure on the calling thread: derives from BaseException, so `except Exception`
// does not swallow it.
PyObject* fatal_error_type();
// An awaitable whose task ended in a fatal failure is rejected with this (derives from Exception).
PyObject* task_failed_type();
// Prefix of the task-failure text.
inline constexpr std::string_view kTaskFailedPrefix = "task failed: ";

// Builds both classes; call once at module start-up.
bool init_error_types();

// Sets the pending exception for a core error: RuntimeError for an operation error, the
// fatal-failure class for a fatal one. Returns nullptr for use in `return raise(...)`.
PyObject* raise(const wv::Error& e);
PyObject* raise_fatal(std::string_view text);
PyObject* raise_type_error(std::string_view text);
PyObject* raise_runtime_error(std::string_view text);

// "'{}' object cannot be converted to '{}'"
std::string conversion_text(PyObject* obj, std::string_view target);
// The `__name__` of an object's type.
std::string type_name(PyObject* obj);

}  // namespace wv::py
