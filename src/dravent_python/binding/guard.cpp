#include "dravent_python/binding/guard.hpp"

#include "platform/futex.hpp"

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

void restore_interpreter_lock(PyThreadState* state) {
  // CPython decides whether this thread may have the lock back: the finalising
  // thread itself gets it, any other thread is ended with pthread_exit. Letting that
  // unwinding run would destroy the caller's frames without the lock (borrowed
  // objects released, results dropped); parking keeps them untouched until the
  // process, which is about to exit, takes the thread along.
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    platform::park_thread_forever();
  }
}

}  // namespace dravent_python::binding
