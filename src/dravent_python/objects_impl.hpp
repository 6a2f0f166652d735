#pragma once
// Generic object mechanics shared by the three classes.
#include <new>
#include <utility>

#include "base/stop.hpp"
#include "dravent_python/binding/convert.hpp"
#include "dravent_python/binding/object_ref.hpp"
#include "dravent_python/objects.hpp"

namespace dravent_python::detail {

// Heap-type deallocation: destroy the value, free the memory, drop the type.
template <typename V>
void dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<PyObjectOf<V>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  obj->value.~V();
  type->tp_free(self);
  Py_DECREF(type);
}

// Allocates an object of `type` and moves `value` in; on failure the value is
// released by the caller's scope and the allocation's exception is returned.
template <typename V>
PyObject* create_object(PyTypeObject* type, V&& value) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* obj = reinterpret_cast<PyObjectOf<V>*>(o);
  new (&obj->borrows) std::atomic<std::uint64_t>(0);
  new (&obj->value) V(std::move(value));
  return o;
}

// A lazily created type whose creation failure, met outside registration, stops.
inline PyTypeObject* require_type(PyTypeObject* (*getter)(), const char* name) {
  PyTypeObject* t = getter();
  if (!t) {
    PyErr_Clear();
    base::stopf("failed to create type object for `{0}`", name);
  }
  return t;
}

template <typename V>
PyObjectOf<V>* extract(PyObject* obj, PyTypeObject* (*getter)(), const char* class_name, const char* param) {
  PyTypeObject* t = require_type(getter, class_name);
  if (PyObject_TypeCheck(obj, t)) return reinterpret_cast<PyObjectOf<V>*>(obj);
  binding::set_downcast_error(obj, class_name);
  binding::add_argument_note(param);
  return nullptr;
}

// Builds a heap type once per process. `slots` must end with {0, nullptr}.
PyTypeObject* build_type(const char* name, int basicsize, unsigned flags, std::vector<PyType_Slot> slots);

// Joins method blocks into one table that lives for the process.
const PyMethodDef* join_methods(std::span<const std::span<const PyMethodDef>> blocks);

}  // namespace dravent_python::detail
