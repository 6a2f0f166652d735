/*
 * Carries values across the Python boundary: C++ values are moved into new objects of lazily
 * created classes, arguments are type-checked and viewed as those objects, and errors become
 * Python exceptions with a nullptr to return. Creation and extraction both go through the lazy
 * type getters, so a class need not exist beforehand. The helpers at the end build the heap types
 * and their method tables.
 */
#include "dravent_python/objects_impl.hpp"

#include "nusk/error.hpp"
#include "dravent_python/binding/text.hpp"

namespace dravent_python {

PyObject* raise_accelerator_error(const AcceleratorError& e) {
  binding::set_error(PyExc_RuntimeError, dravent_core::domain::to_string(e));
  return nullptr;
}

PyObject* raise_layout_error(const nusk::NuskError& e) {
  binding::set_error(PyExc_ValueError, nusk::to_string(e));
  return nullptr;
}

PyObject* create_array_object(ArrayValue&& value) {
  // Taking the value into a local consumes the caller's copy even when no object can be made; the
  // local's scope then frees it.
  ArrayValue v = std::move(value);
  PyTypeObject* t = detail::require_type(array_lazy_type_object, "Array");
  return detail::create_object(t, std::move(v));
}

PyObject* create_sparse_matrix_object(SparseMatrixValue&& value) {
  SparseMatrixValue v = std::move(value);
  PyTypeObject* t = detail::require_type(sparse_matrix_lazy_type_object, "SparseMatrix");
  return detail::create_object(t, std::move(v));
}

PyDevice* extract_device_ref(PyObject* obj, const char* param) {
  return detail::extract<DeviceValue>(obj, device_lazy_type_object, "Device", param);
}
PyArray* extract_array_ref(PyObject* obj, const char* param) {
  return detail::extract<ArrayValue>(obj, array_lazy_type_object, "Array", param);
}
PySparseMatrix* extract_sparse_matrix_ref(PyObject* obj, const char* param) {
  return detail::extract<SparseMatrixValue>(obj, sparse_matrix_lazy_type_object, "SparseMatrix", param);
}

namespace detail {

PyTypeObject* build_type(const char* name, int basicsize, unsigned flags, std::vector<PyType_Slot> slots) {
  // The PyType_Spec and its slots must outlive the call only; the type copies what it keeps.
  PyType_Spec spec{name, basicsize, 0, flags, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

const PyMethodDef* join_methods(std::span<const std::span<const PyMethodDef>> blocks) {
  // CPython keeps pointers into the method table instead of copying it, so the table must never be
  // freed or changed once a type uses it.
  auto* joined = new std::vector<PyMethodDef>();  // lives with the type, for the process
  for (auto block : blocks) joined->insert(joined->end(), block.begin(), block.end());
  // CPython reads the table up to a null name: blocks of 3 and 2 entries give 6 here.
  joined->push_back({nullptr, nullptr, 0, nullptr});
  return joined->data();
}

}  // namespace detail
}  // namespace dravent_python
