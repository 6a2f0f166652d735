// The one translation unit that owns NumPy's API table.
#define PY_ARRAY_UNIQUE_SYMBOL dravent_numpy_api
// NumPy's header reads this macro and the one above at the point of inclusion, so both must stay
// ahead of arrayobject.h.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "dravent_python/numpy_api.hpp"

#include <numpy/arrayobject.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/stop.hpp"

namespace dravent_python {

void require_numpy() {
  static bool loaded = false;  // guarded by the interpreter lock
  if (loaded) return;
  if (PyArray_ImportNumPyAPI() < 0) {
    std::string detail = "import failed";
    PyObject *type, *value, *tb;
    // Fetching clears the pending exception and hands over three references, so PyObject_Str below
    // runs with no error set and the references are dropped afterwards.
    PyErr_Fetch(&type, &value, &tb);
    if (value) {
      if (PyObject* s = PyObject_Str(value)) {
        Py_ssize_t len = 0;
        // If the text cannot be made, detail keeps "import failed", and the new error is cleared
        // before the stop.
        if (const char* c = PyUnicode_AsUTF8AndSize(s, &len)) detail.assign(c, static_cast<std::size_t>(len));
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

// A false return leaves out untouched. On success out points into the array's own memory, so it is
// usable only while obj is alive.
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
  // A slice such as x[::2] still passes as a float32 vector but steps 8 bytes per element instead
  // of 4; the flag is then false and data must not be read as a packed run.
  out.contiguous_aligned = PyArray_ISALIGNED(arr) &&
                           (PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr)) && out.data != nullptr;
  return true;
}

PyObject* numpy_f32_from(const float* data, Py_ssize_t len) {
  require_numpy();
  npy_intp dims[1] = {len};
  PyObject* o = PyArray_SimpleNew(1, dims, NPY_FLOAT32);
  if (!o) return nullptr;
  // The length test keeps a null data pointer of an empty vector away from memcpy, which must not
  // get one even for zero bytes.
  if (len > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(o)), data, sizeof(float) * len);
  return o;
}

namespace {

using ComplexValues = std::vector<std::array<float, 2>>;
static_assert(sizeof(ComplexValues::value_type) == 8, "one complex64 element");

// PyCapsule_GetPointer compares this name, so creation and destructor must share it; on a mismatch
// the vector would leak.
constexpr const char* kComplexValuesCapsule = "pydravent.complex64_values";

void free_complex_values(PyObject* capsule) {
  delete static_cast<ComplexValues*>(PyCapsule_GetPointer(capsule, kComplexValuesCapsule));
}

}  // namespace

PyObject* numpy_complex64_adopt(ComplexValues&& values) {
  require_numpy();
  auto owned = std::make_unique<ComplexValues>(std::move(values));
  // NumPy allocates memory of its own for a null data pointer; an empty vector gets
  // storage so that the array's data is always the vector's.
  if (owned->capacity() == 0) owned->reserve(1);
  // The unique_ptr owns the vector until the capsule exists, so a failed creation frees it on
  // return.
  PyObject* base = PyCapsule_New(owned.get(), kComplexValuesCapsule, free_complex_values);
  if (!base) return nullptr;
  ComplexValues* v = owned.release();
  npy_intp dims[1] = {static_cast<npy_intp>(v->size())};
  npy_intp strides[1] = {sizeof(ComplexValues::value_type)};
  PyArray_Descr* descr = PyArray_DescrFromType(NPY_COMPLEX64);  // stolen by the constructor
  PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, v->data(), NPY_ARRAY_WRITEABLE, nullptr);
  if (!arr) {
    // Dropping the capsule runs free_complex_values, which deletes the vector.
    Py_DECREF(base);
    return nullptr;
  }
  // Steals `base`, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), base) < 0) {
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

}  // namespace dravent_python
