#include "dravent_python/binding/guard.hpp"

namespace dravent_python::binding {

PyObject* panic_exception_type() {
  // Created under the interpreter lock on the first stop, kept for the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "pydravent.PanicException",
      "Raised when an operation stops on a broken internal invariant. Derives from BaseException so "
      "that ordinary `except Exception` handlers do not swallow it.",
      PyExc_BaseException, nullptr);
  return type;
}

void raise_panic(const std::string& message) {
  PyObject* type = panic_exception_type();
  if (!type) return;  // creating the class failed; its exception is already set
  PyErr_SetString(type, message.empty() ? "operation stopped" : message.c_str());
}

}  // namespace dravent_python::binding
