#pragma once
// The module definition and its registrations.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace dravent_python {

// A class added by the exec step: its name and the lazy getter of its type object
// (nullptr with the exception set when the type cannot be built).
struct ClassRegistration {
  const char* name;
  PyTypeObject* (*type_object)();
};

// The classes in the order they are added, then the module functions in order.
std::span<const ClassRegistration> module_classes();
std::span<PyMethodDef> module_functions();

// Appends `name` to the module's `__all__` and sets the attribute.
int add_to_module(PyObject* module, PyObject* name, PyObject* value);

}  // namespace dravent_python
