#pragma once
// Exception texts made from their full length: a message that quotes user text keeps
// every character of it, an embedded NUL included.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace dravent_python::binding {

// Sets an exception of `type` whose single argument is a str of all of `text` (UTF-8;
// an invalid byte becomes U+FFFD). If that str cannot be made, its error is raised.
void set_error(PyObject* type, std::string_view text);

}  // namespace dravent_python::binding
