/*
 * Builds the message as a str from pointer and length, then raises it; a failed decode leaves its
 * own exception pending.
 */
#include "dravent_python/binding/text.hpp"

#include "dravent_python/binding/object_ref.hpp"

namespace dravent_python::binding {

void set_error(PyObject* type, std::string_view text) {
  PyRef value =
      PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!value) return;
  PyErr_SetObject(type, value.get());
}

}  // namespace dravent_python::binding
