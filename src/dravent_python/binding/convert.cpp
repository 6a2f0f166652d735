/*
 * Converts Python objects to floats, unsigned 64-bit integers, text and vectors, reporting failure
 * as an empty optional with a Python exception set. `to_f32` and `to_u64` do the scalar work; the
 * `extract_` functions wrap them and attach the parameter's name to the exception. Sequences go
 * through one template that applies a raw conversion to each item and adds the note itself, so it
 * appears once. Everything here calls the CPython API and needs the interpreter lock held.
 */
#include "dravent_python/binding/convert.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dravent_python/binding/object_ref.hpp"
#include "dravent_python/binding/text.hpp"

namespace dravent_python::binding {
namespace {

// A sequence's reported length only pre-sizes the vector; a lying __len__ must
// not make us allocate more than this up front.
constexpr Py_ssize_t kMaxPresize = 1 << 20;

// `conv` must return an empty optional with an exception set on failure and must not add the note,
// which is added here. The first bad item ends the loop and the values gathered so far are
// dropped.
template <typename T, typename Conv>
std::optional<std::vector<T>> extract_seq(PyObject* obj, const char* param, Conv conv) {
  // A `str` passes `PySequence_Check` and would be iterated character by character, so it has to
  // be refused first.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    add_argument_note(param);
    return std::nullopt;
  }
  if (!PySequence_Check(obj)) {
    set_downcast_error(obj, "Sequence");
    add_argument_note(param);
    return std::nullopt;
  }
  std::vector<T> out;
  Py_ssize_t n = PyObject_Size(obj);
  // An object whose `__len__` raises an ordinary error can still be iterated; the error is cleared
  // and the vector grows without a reserve. A KeyboardInterrupt is not cleared and ends the
  // conversion.
  if (n < 0) {
    if (!clear_ordinary_error()) {
      add_argument_note(param);
      return std::nullopt;
    }
  } else
    out.reserve(static_cast<std::size_t>(std::min(n, kMaxPresize)));
  PyRef it = PyRef::steal(PyObject_GetIter(obj));
  if (!it) {
    add_argument_note(param);
    return std::nullopt;
  }
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    auto v = conv(item.get());
    if (!v) {
      add_argument_note(param);
      return std::nullopt;
    }
    out.push_back(*v);
  }
  // `PyIter_Next` returns null both at the end and on an error, so only the error indicator tells
  // a complete vector from an interrupted one.
  if (PyErr_Occurred()) {
    add_argument_note(param);
    return std::nullopt;
  }
  return out;
}

}  // namespace

// An exception must be set on entry; `PyErr_ExceptionMatches` may not be called without one.
bool clear_ordinary_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

void add_argument_note(const char* param) {
  // A KeyboardInterrupt or SystemExit passes through untouched.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
  PyObject *type, *value, *tb;
  // Fetching clears the indicator and hands over the references, so `add_note` can be called with
  // no exception pending. Normalizing makes `value` a real exception instance that has that
  // method; `PyErr_Restore` then takes the references back.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    std::string note = fmt::format("while processing '{}'", param);
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r)
      Py_DECREF(r);
    else
      PyErr_Clear();  // keep the original exception over a failed note
  }
  PyErr_Restore(type, value, tb);
}

void set_downcast_error(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    set_error(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", expected));
    return;
  }
  std::string type_name = "<failed to extract type name>";
  PyRef qn = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (qn && PyUnicode_Check(qn.get())) {
    Py_ssize_t len = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(qn.get(), &len)) type_name.assign(s, static_cast<std::size_t>(len));
  }
  // A failed name lookup leaves the placeholder in the message, but an interrupt raised during the
  // lookup must not be replaced by the TypeError.
  if (PyErr_Occurred() && !clear_ordinary_error()) return;
  set_error(PyExc_TypeError, fmt::format("'{}' object is not an instance of '{}'", type_name, expected));
}

std::optional<float> to_f32(PyObject* obj) {
  double d = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
  // -1.0 is both a legal value and the error return, so the indicator decides.
  if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
  return static_cast<float>(d);  // round to nearest; beyond range becomes +-inf
}

std::optional<std::uint64_t> to_u64(PyObject* obj, std::string_view refusal) {
  // Declared outside the `if` because `obj` may point into it until the function returns.
  PyRef idx;
  if (!PyLong_Check(obj)) {
    idx = PyRef::steal(PyNumber_Index(obj));
    if (!idx) return std::nullopt;
    obj = idx.get();
  }
  // The sign first: a negative value is a wrong value, not one too large for a C type.
  int overflow = 0;
  // Three cases: -3 gives `sv` -3 and is refused; -2**70 sets `overflow` to -1 and is refused too;
  // 2**63 sets it to 1 and goes on to the unsigned read below.
  const long long sv = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (sv == -1 && overflow == 0 && PyErr_Occurred()) return std::nullopt;
  if (overflow < 0 || (overflow == 0 && sv < 0)) {
    // Printed from the object rather than from `sv`, which does not hold the value when it
    // overflowed.
    PyRef text = PyRef::steal(PyObject_Str(obj));
    if (!text) return std::nullopt;
    Py_ssize_t len = 0;
    const char* digits = PyUnicode_AsUTF8AndSize(text.get(), &len);
    if (!digits) return std::nullopt;
    set_error(PyExc_ValueError, fmt::format("{}{}", refusal, std::string_view(digits, static_cast<std::size_t>(len))));
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // 2**64 - 1 equals the error value and is accepted when no exception is set; 2**64 leaves the
  // OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<float> extract_f32(PyObject* obj, const char* param) {
  auto v = to_f32(obj);
  if (!v) add_argument_note(param);
  return v;
}

std::optional<std::uint64_t> extract_u64(PyObject* obj, const NonNegative& spec) {
  auto v = to_u64(obj, spec.refusal);
  if (!v) add_argument_note(spec.param);
  return v;
}

std::optional<std::string> extract_text(PyObject* obj, const char* param) {
  if (!PyUnicode_Check(obj)) {
    set_downcast_error(obj, "str");
    add_argument_note(param);
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  // The explicit length keeps embedded NUL characters, and the copy returned below does not depend
  // on the Python object's lifetime.
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) {
    add_argument_note(param);
    return std::nullopt;
  }
  return std::string(s, static_cast<std::size_t>(len));
}

std::optional<std::vector<float>> extract_f32_seq(PyObject* obj, const char* param) {
  return extract_seq<float>(obj, param, to_f32);
}

std::optional<std::vector<std::uint64_t>> extract_u64_seq(PyObject* obj, const NonNegative& spec) {
  return extract_seq<std::uint64_t>(obj, spec.param, [&](PyObject* item) { return to_u64(item, spec.refusal); });
}

}  // namespace dravent_python::binding
