#pragma once
// NumPy's C API, loaded on first use so that importing the module needs no NumPy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <vector>

#include "base/host_vector.hpp"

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

// A new writeable 1-D complex64 array over `values` (re, im), without a copy: the
// array's base object takes the vector over and frees it with the array.
PyObject* numpy_complex64_adopt(base::HostVector<std::array<float, 2>>&& values);

}  // namespace dravent_python
