// The `SparseMatrix` class: CSR matrices on a device. Objects come only from
// `SparseMatrix.from_dense`; calling the class is refused by CPython.
#include "dravent_python/objects_impl.hpp"

namespace dravent_python {
namespace {

void sparse_matrix_dealloc(PyObject* self) { detail::dealloc<SparseMatrixValue>(self); }

PyTypeObject* create_sparse_matrix_type_object() {
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>("Python wrapper around a GPU-resident CSR matrix.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(&sparse_matrix_dealloc)},
  };
  auto methods = sparse_matrix_methods();
  if (!methods.empty()) {
    const std::span<const PyMethodDef> blocks[] = {methods};
    slots.push_back({Py_tp_methods, const_cast<PyMethodDef*>(detail::join_methods(blocks))});
  }
  auto getsets = sparse_matrix_getsets();
  if (!getsets.empty()) slots.push_back({Py_tp_getset, const_cast<PyGetSetDef*>(getsets.data())});
  slots.push_back({0, nullptr});
  return detail::build_type("builtins.SparseMatrix", sizeof(PySparseMatrix),
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, std::move(slots));
}

}  // namespace

PyTypeObject* sparse_matrix_lazy_type_object() {
  static PyTypeObject* type = nullptr;  // created under the interpreter lock
  if (!type) type = create_sparse_matrix_type_object();
  return type;
}

}  // namespace dravent_python
