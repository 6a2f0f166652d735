// The one translation unit that owns NumPy's API table.
#define PY_ARRAY_UNIQUE_SYMBOL dravent_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "dravent_python/numpy_api.hpp"

#include <numpy/arrayobject.h>

#include <cstring>
#include <string>

#include "base/stop.hpp"

namespace dravent_python {

void require_numpy() {
  static bool loaded = false;  // guarded by the interpreter lock
  if (loaded) return;
  if (PyArray_ImportNumPyAPI() < 0) {
    std::string detail = "import failed";
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (value) {
      if (PyObject* s = PyObject_Str(value)) {
        if (const char* c = PyUnicode_AsUTF8(s)) detail = c;
        Py_DECREF(s);
      }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    base::stop("Failed to access NumPy array API capsule: " + detail);
  }
  loaded = true;
}

bool numpy_f32_vector(PyObject* obj, NumpyF32View& out) {
  require_numpy();
  if (!PyArray_Check(obj)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 1) return false;
  PyArray_Descr* f32 = PyArray_DescrFromType(NPY_FLOAT32);
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(arr), f32);
  Py_DECREF(f32);
  if (!equivalent) return false;
  out.data = static_cast<const float*>(PyArray_DATA(arr));
  out.len = PyArray_DIM(arr, 0);
  out.contiguous_aligned = PyArray_ISALIGNED(arr) &&
                           (PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr)) && out.data != nullptr;
  return true;
}

PyObject* numpy_f32_from(const float* data, Py_ssize_t len) {
  require_numpy();
  npy_intp dims[1] = {len};
  PyObject* o = PyArray_SimpleNew(1, dims, NPY_FLOAT32);
  if (!o) return nullptr;
  if (len > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(o)), data, sizeof(float) * len);
  return o;
}

}  // namespace dravent_python
