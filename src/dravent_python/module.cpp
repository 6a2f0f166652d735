/*
 * Builds the pydravent extension module through CPython's multi-phase initialisation.
 * PyInit_pydravent hands back only the definition; the interpreter then creates the module and
 * runs module_exec from the slot table, which prepares the panic exception type before it
 * registers the classes and then the functions. Registration goes through add_to_module, which
 * lists a name in __all__ before setting the attribute. A return of -1 makes the import fail.
 */
#include "dravent_python/module.hpp"

#include "base/stop.hpp"
#include "dravent_python/binding/convert.hpp"
#include "dravent_python/binding/guard.hpp"
#include "dravent_python/binding/object_ref.hpp"

namespace dravent_python {

using binding::PyRef;

int add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is replaced by a new list; another exception from the lookup stays
    // set and fails the call.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    binding::set_downcast_error(all.get(), "PyList");
    return -1;
  }
  if (PyList_Append(all.get(), name) < 0) base::stop("could not append __name__ to __all__");
  return PyObject_SetAttr(module, name, value);
}

namespace {

int module_init_pydravent(PyObject* module) {
  for (const auto& cls : module_classes()) {
    PyTypeObject* type = cls.type_object();
    if (!type) return -1;
    PyRef name = PyRef::steal(PyUnicode_FromString(cls.name));
    if (!name || add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // The function object keeps a pointer to its PyMethodDef, so def must refer to the table entry
  // itself; a copy made in the loop would dangle after its iteration.
  for (auto& def : module_functions()) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!fn) return -1;
    PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
      binding::set_downcast_error(name.get(), "PyString");
      return -1;
    }
    if (add_to_module(module, name.get(), fn.get()) < 0) return -1;
  }
  return 0;
}

int module_exec(PyObject* module) {
  return binding::guarded([&]() -> int {
    if (!module) return -1;
    if (!PyModule_Check(module)) {
      binding::set_downcast_error(module, "PyModule");
      return -1;
    }
    // A stop must never have to create its exception class: creation can fail, and
    // two threads stopping first at once would serialise on it under the lock.
    if (!binding::create_panic_exception_type()) return -1;
    return module_init_pydravent(module);
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The size of 0 declares that the module keeps no per-module state; multi-phase initialisation
// does not accept a negative size.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "pydravent",
    "PyDravent extension module definition.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace dravent_python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_pydravent() {
  return PyModuleDef_Init(&dravent_python::kModuleDef);
}
