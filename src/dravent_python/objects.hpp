#pragma once
// The three classes as C++ objects: their values, the borrow counter every object
// carries, the lazily created type objects, and the entry wrappers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "dravent_python/binding/guard.hpp"
#include "dravent_python/handle.hpp"
#include "dravent_python/sparse_value.hpp"

namespace dravent_python {

struct DeviceValue {
  DeviceHandle handle;
};

struct ArrayValue {
  DeviceHandle device;
  std::vector<std::uint64_t> shape;
  ArrayStorage storage;
};

// Object layout: the header, the borrow counter, then the C++ value.
template <typename V>
struct PyObjectOf {
  PyObject_HEAD
  std::atomic<std::uint64_t> borrows;
  V value;
};
using PyDevice = PyObjectOf<DeviceValue>;
using PyArray = PyObjectOf<ArrayValue>;
using PySparseMatrix = PyObjectOf<SparseMatrixValue>;

// A shared borrow for the duration of a body. The all-ones value would mark exclusive
// access, which nothing here takes, so a shared borrow always succeeds.
template <typename V>
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObjectOf<V>* obj) : obj_(obj) {
    auto cur = obj_->borrows.load(std::memory_order_relaxed);
    while (cur != ~std::uint64_t{0} &&
           !obj_->borrows.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) {
    }
  }
  ~SharedBorrow() { obj_->borrows.fetch_sub(1, std::memory_order_release); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  const V& operator*() const { return obj_->value; }
  const V* operator->() const { return &obj_->value; }

 private:
  PyObjectOf<V>* obj_;
};

// Type objects, created on first request (nullptr with the exception set on failure).
PyTypeObject* device_lazy_type_object();
PyTypeObject* array_lazy_type_object();
PyTypeObject* sparse_matrix_lazy_type_object();

// Wrap a value into a new object of its class; the value is consumed either way.
PyObject* create_device_object(PyTypeObject* subtype, DeviceHandle&& handle);
PyObject* create_array_object(ArrayValue&& value);
PyObject* create_sparse_matrix_object(SparseMatrixValue&& value);

// Downcasts: the object as its class, or nullptr with the downcast TypeError and the
// note for `param` set.
PyDevice* extract_device_ref(PyObject* obj, const char* param);
PyArray* extract_array_ref(PyObject* obj, const char* param);
PySparseMatrix* extract_sparse_matrix_ref(PyObject* obj, const char* param);

// Member tables of the classes: each operation area contributes one block.
std::span<const std::span<const PyMethodDef>> array_method_blocks();
std::span<const PyMethodDef> device_methods();
std::span<const PyMethodDef> sparse_matrix_methods();
std::span<const PyGetSetDef> sparse_matrix_getsets();
// Number-protocol slots of Array (binary and ternary operators).
std::span<const PyType_Slot> array_number_slots();

// Raise the Python form of a device error (RuntimeError with its text) / of a host
// layout error (ValueError with its text); both return nullptr.
PyObject* raise_accelerator_error(const AcceleratorError& e);
PyObject* raise_layout_error(const nusk::NuskError& e);

// Entry wrappers: every CPython-facing function runs its body under the guard.
template <PyObject* (*Body)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return binding::guarded([&] { return Body(self, args, nargs, kwnames); });
}
template <PyObject* (*Body)(PyObject*)>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return binding::guarded([&] { return Body(self); });
}
template <PyObject* (*Body)(PyObject*)>
PyObject* getter_entry(PyObject* self, void*) {
  return binding::guarded([&] { return Body(self); });
}

#define DRAVENT_FASTCALL(body) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&::dravent_python::fastcall_entry<body>))
#define DRAVENT_NOARGS(body) (&::dravent_python::noargs_entry<body>)

}  // namespace dravent_python
