#pragma once
// Exception texts made from their full length: a message that quotes user text keeps
// every character of it, an embedded NUL included.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace dravent_python::binding {

// A Python str of all of `text` (UTF-8; an invalid byte becomes U+FFFD), or null with
// the error set.
PyObject* text_to_str(std::string_view text);
// Sets an exception of `type` whose single argument is all of `text`.
void set_error(PyObject* type, std::string_view text);

}  // namespace dravent_python::binding
