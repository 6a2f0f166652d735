#include "dravent_python/binding/guard.hpp"

#include "platform/futex.hpp"

namespace dravent_python::binding {
namespace {

// Written once by module execution under the interpreter lock, read by stops under it.
PyObject* g_panic_type = nullptr;

}  // namespace

bool create_panic_exception_type() {
  if (g_panic_type) return true;
  g_panic_type = PyErr_NewExceptionWithDoc(
      "pydravent.PanicException",
      "Raised when an operation stops on a broken internal invariant. Derives from BaseException so "
      "that ordinary `except Exception` handlers do not swallow it.",
      PyExc_BaseException, nullptr);
  return g_panic_type != nullptr;  // kept for the process
}

PyObject* panic_exception_type() { return g_panic_type; }

void raise_panic(const std::string& message) {
  const std::string_view text = message.empty() ? std::string_view("operation stopped") : std::string_view(message);
  // Module execution creates the class before any entry can stop; SystemError only if
  // that invariant itself is broken.
  set_error(g_panic_type ? g_panic_type : PyExc_SystemError, text);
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
