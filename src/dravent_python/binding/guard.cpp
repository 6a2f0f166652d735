#include "dravent_python/binding/guard.hpp"

#include <atomic>
#include <cstdint>
#include <exception>

#include "platform/clock.hpp"
#include "platform/futex.hpp"
#include "platform/process.hpp"

namespace dravent_python::binding {
namespace {

// Written once by module execution under the interpreter lock, read by stops under it.
PyObject* g_panic_type = nullptr;

// Threads inside a GilRelease: device work running without the lock.
std::atomic<std::uint32_t> released_threads{0};

constexpr std::uint64_t kExitWaitMs = 30'000;

// Runs at the end of interpreter finalisation, before the process runs its exit
// handlers and static destructors. A daemon thread still compiling or computing would
// go on inside libraries (NVRTC, the driver, Vulkan) being torn down and crash the
// exit; once finalisation has begun each such thread parks as soon as it comes back
// for the lock, so waiting for them is waiting for their current call. A call that
// outlasts the bound is left to its fate rather than holding up the exit for good.
void wait_for_released_threads() {
  for (std::uint64_t waited = 0; released_threads.load(std::memory_order_acquire) != 0 && waited < kExitWaitMs;
       ++waited)
    platform::sleep_ms_monotonic(1);
}

// A child made by fork() has only the forking thread, which held the lock and so was
// inside no release: the threads the count inherited do not exist there, and its exit
// must not wait for them.
void forget_released_threads_in_child() { released_threads.store(0, std::memory_order_relaxed); }

}  // namespace

GilRelease::GilRelease() {
  // Registered under the lock, by the first release.
  static const bool registered = Py_AtExit(&wait_for_released_threads) == 0;
  static const bool fork_handler = platform::on_fork(nullptr, nullptr, &forget_released_threads_in_child);
  (void)registered;
  (void)fork_handler;
  released_threads.fetch_add(1, std::memory_order_relaxed);
  state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() noexcept(false) {
  released_threads.fetch_sub(1, std::memory_order_release);
  restore_interpreter_lock(state_);
}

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
  //
  // The handler catches everything and binds nothing: the forced unwinding of
  // pthread_exit carries no C++ object, so a handler naming its type would bind a
  // reference to nothing. PyEval_RestoreThread is C and raises no C++ exception, so
  // that unwinding is all this handler can meet; anything that is a C++ exception
  // after all goes on to the caller's handlers untouched.
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    if (std::current_exception()) throw;
    platform::park_thread_forever();
  }
}

}  // namespace dravent_python::binding
