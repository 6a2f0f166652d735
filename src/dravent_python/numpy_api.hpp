#pragma once
// NumPy's C API, loaded on first use so that importing the module needs no NumPy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dravent_python {

// Loads the API once; stops with "Failed to access NumPy array API capsule..." when
// NumPy cannot be imported.
void require_numpy();

// A 1-D float32 array: nullptr when `obj` is not one (no exception set).
struct NumpyF32View {
  const float* data;
  Py_ssize_t len;
  bool contiguous_aligned;
};
bool numpy_f32_vector(PyObject* obj, NumpyF32View& out);

// A new 1-D float32 array holding a copy of `data`.
PyObject* numpy_f32_from(const float* data, Py_ssize_t len);

}  // namespace dravent_python
