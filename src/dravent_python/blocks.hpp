#pragma once
// The member and function blocks of each operation area, joined by the registry.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace dravent_python {

// Module functions.
std::span<const PyMethodDef> random_functions();
std::span<const PyMethodDef> sparse_functions();
std::span<const PyMethodDef> elementwise_functions();
std::span<const PyMethodDef> reduction_functions();
std::span<const PyMethodDef> product_functions();
std::span<const PyMethodDef> triangular_functions();
std::span<const PyMethodDef> pivoted_functions();
std::span<const PyMethodDef> spectral_functions();
std::span<const PyMethodDef> condensed_functions();
std::span<const PyMethodDef> pinv_matexp_functions();

// Array methods.
std::span<const PyMethodDef> unary_array_methods();
std::span<const PyMethodDef> reduction_array_methods();
std::span<const PyMethodDef> axis_array_methods();
std::span<const PyMethodDef> product_array_methods();
std::span<const PyMethodDef> matrix_array_methods();
std::span<const PyMethodDef> pinv_matexp_array_methods();

// Array's number-protocol slots.
std::span<const PyType_Slot> elementwise_number_slots();

}  // namespace dravent_python
