#pragma once
// The entry guard every wrapper runs its body under: no C++ exception crosses into
// CPython. A stop becomes the panic exception, an allocation failure MemoryError.
//
// At interpreter exit CPython ends a daemon thread that comes back for the lock with
// pthread_exit, which unwinds the thread's stack. That unwinding must never meet a
// noexcept frame nor a catch-all that swallows it: either ends the process in
// std::terminate. Nothing on these paths is noexcept for that reason.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/alloc.hpp"
#include "base/stop.hpp"
#include "dravent_python/binding/text.hpp"

namespace dravent_python::binding {

// Creates the panic exception class (derives from BaseException) once per process;
// module execution calls it, so a stop never has to. False with the error set.
bool create_panic_exception_type();
// The class, or null before module execution created it.
PyObject* panic_exception_type();
// Sets the panic exception with `message` as its single argument.
void raise_panic(const std::string& message);

// Runs `body` (returning PyObject* or int) and maps escaping C++ exceptions. The
// unwinding of a thread that CPython ends passes through untouched.
template <typename F>
auto guarded(F&& body) -> decltype(body()) {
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
  } catch (const base::AllocationRefused& e) {
    set_error(PyExc_MemoryError, e.message());
  } catch (const std::bad_alloc&) {
    set_error(PyExc_MemoryError, "cannot allocate host memory");
  } catch (const std::length_error&) {
    // A container asked for more elements than it can ever hold: memory we cannot have.
    set_error(PyExc_MemoryError, "cannot allocate host memory: request beyond the address space");
  } catch (...) {
    // Only a C++ exception has an exception_ptr; what has none is a thread's forced
    // unwinding (pthread_exit from CPython's own frames), which must pass through.
    if (!std::current_exception()) throw;
    raise_panic("internal error: unexpected exception");
  }
  return failure;
}

// Takes the interpreter lock back for `state`. A thread that CPython would end
// because another thread is finalising the interpreter parks for good instead.
void restore_interpreter_lock(PyThreadState* state);

// RAII release of the interpreter lock around device work; taken back on every exit.
// The interpreter's finalisation waits (a bounded time) for every thread inside one
// to come back, so that no device work is still running when the process tears down
// the libraries it runs in.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease() noexcept(false);
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_ = nullptr;
};

}  // namespace dravent_python::binding
