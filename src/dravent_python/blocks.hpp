#pragma once
// The member and function blocks of each operation area, joined by the registry.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace dravent_python {

// Module functions.
std::span<const PyMethodDef> random_functions();

}  // namespace dravent_python
