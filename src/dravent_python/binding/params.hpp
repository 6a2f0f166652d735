#pragma once
// Argument binding: positional arguments fill parameters in order, keywords fill the
// rest by name, with the messages of functions written in Python.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace dravent_python::binding {

struct ParamSpec {
  const char* full_name;               // "add()", "Array.zeros()", "Device.__new__()"
  std::span<const char* const> names;  // parameter names in order
  std::size_t required;                // leading parameters without a default
};

// Fills out[0..names.size()) with borrowed references, nullptr where a parameter
// was not given. On failure a TypeError is set and false is returned.
bool bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                   PyObject** out);
bool bind_tuple_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

// Declares a parameter description with its storage:
//   DRAVENT_PARAMS(kAdd, "add()", 2, "a", "b");
#define DRAVENT_PARAMS(var, full, required, ...)                                         \
  static constexpr const char* var##_names[] = {__VA_ARGS__};                           \
  static constexpr ::dravent_python::binding::ParamSpec var {                           \
    full, std::span<const char* const>(var##_names), required                           \
  }

}  // namespace dravent_python::binding
