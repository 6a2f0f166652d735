#pragma once
// The entry guard every wrapper runs its body under: no C++ exception crosses into
// CPython. A stop becomes the panic exception, an allocation failure MemoryError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>
#include <type_traits>

#include "base/stop.hpp"

namespace dravent_python::binding {

// The panic exception class (derives from BaseException), created on first use.
PyObject* panic_exception_type();
// Sets the panic exception with `message` as its single argument.
void raise_panic(const std::string& message);

// Runs `body` (returning PyObject* or int) and maps escaping C++ exceptions.
template <typename F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  constexpr R failure = [] {
    if constexpr (std::is_pointer_v<R>)
      return R(nullptr);
    else
      return R(-1);
  }();
  try {
    return body();
  } catch (const base::Stop& s) {
    raise_panic(s.message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    raise_panic("internal error: unexpected exception");
  }
  return failure;
}

// RAII release of the interpreter lock around device work; taken back on every exit.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace dravent_python::binding
