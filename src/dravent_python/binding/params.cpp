/*
 * Turns CPython's two calling conventions, an argument vector with keyword names or a tuple with a
 * dict, into one array of borrowed references in parameter order. Both binders clear the slots,
 * refuse surplus positionals, copy the rest in order, place keywords by name and finish by looking
 * for empty required slots. A null slot is how the later steps recognise a parameter not yet
 * given, so the clearing has to come first. The step that fails sets the exception, and the binder
 * just returns false.
 */
#include "dravent_python/binding/params.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "dravent_python/binding/convert.hpp"
#include "dravent_python/binding/text.hpp"

namespace dravent_python::binding {
namespace {

bool too_many_positional(const ParamSpec& spec, Py_ssize_t given) {
  const auto total = spec.names.size();
  if (static_cast<std::size_t>(given) <= total) return false;
  const char* verb = given == 1 ? "was" : "were";
  // With three names of which two are required, four positionals read "takes from 2 to 3
  // positional arguments but 4 were given".
  std::string msg =
      spec.required == total
          ? fmt::format("{0} takes {1} positional arguments but {2} {3} given", spec.full_name, total, given, verb)
          : fmt::format("{0} takes from {1} to {2} positional arguments but {3} {4} given", spec.full_name,
                        spec.required, total, given, verb);
  set_error(PyExc_TypeError, msg);
  return true;
}

// Places one keyword; false with TypeError set when it names nothing or a filled slot.
bool place_keyword(const ParamSpec& spec, PyObject* key, PyObject* value, PyObject** out) {
  Py_ssize_t len = 0;
  const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  if (!name) {
    if (PyErr_Occurred() && !clear_ordinary_error()) return false;
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", spec.full_name);
    return false;
  }
  const std::string_view k(name, static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    if (k != spec.names[i]) continue;
    // A positional or an earlier keyword already filled this slot: f(1, a=2) with `a` as first
    // parameter ends here.
    if (out[i]) {
      set_error(PyExc_TypeError, fmt::format("{0} got multiple values for argument '{1}'", spec.full_name, k));
      return false;
    }
    out[i] = value;
    return true;
  }
  set_error(PyExc_TypeError, fmt::format("{0} got an unexpected keyword argument '{1}'", spec.full_name, k));
  return false;
}

bool check_missing(const ParamSpec& spec, PyObject** out) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < spec.required; ++i)
    if (!out[i]) missing.push_back(spec.names[i]);
  if (missing.empty()) return true;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Two names read "'a' and 'b'"; three read "'a', 'b', and 'c'".
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += fmt::format("'{}'", missing[i]);
  }
  set_error(PyExc_TypeError, fmt::format("{0} missing {1} required {2} {3}: {4}", spec.full_name, missing.size(),
                                         "positional", missing.size() == 1 ? "argument" : "arguments", names));
  return false;
}

}  // namespace

bool bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                   PyObject** out) {
  // The raw count may carry the vectorcall offset flag, which must be masked off before it serves
  // as a length.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  for (std::size_t i = 0; i < spec.names.size(); ++i) out[i] = nullptr;
  if (too_many_positional(spec, nargs)) return false;
  // The count test above keeps these writes within the slots, one per name.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // Keyword values follow the positionals in the same vector: after one positional, the first
    // keyword's value is args[1].
    for (Py_ssize_t i = 0; i < nkw; ++i)
      if (!place_keyword(spec, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
  }
  return check_missing(spec, out);
}

bool bind_tuple_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (std::size_t i = 0; i < spec.names.size(); ++i) out[i] = nullptr;
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (too_many_positional(spec, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next lends its references, so the slots rely on kwargs keeping the values alive.
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!place_keyword(spec, key, value, out)) return false;
  }
  return check_missing(spec, out);
}

}  // namespace dravent_python::binding
