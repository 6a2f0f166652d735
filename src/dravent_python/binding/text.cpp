#include "dravent_python/binding/text.hpp"

#include "dravent_python/binding/object_ref.hpp"

namespace dravent_python::binding {

PyObject* text_to_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void set_error(PyObject* type, std::string_view text) {
  PyRef value = PyRef::steal(text_to_str(text));
  if (!value) return;  // the failure to build the text is what gets raised
  PyErr_SetObject(type, value.get());
}

}  // namespace dravent_python::binding
