// The pseudo-inverse and the matrix exponential, as Array methods and as module
// functions. Each route checks the operand with its own messages; both reach one
// dispatcher, whose backend entry makes a host round trip.
#include "dravent_cuda/application/decomposition/roundtrip.hpp"
#include "dravent_cuda/application/decomposition/svd/roundtrip.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/decomposition.hpp"
#include "dravent_wgpu/application/decomposition/roundtrip.hpp"
#include "dravent_wgpu/application/decomposition/svd/roundtrip.hpp"

namespace dravent_python {
namespace {

namespace wdec = dravent_wgpu::application::decomposition;
namespace cdec = dravent_cuda::application::decomposition;
using namespace decomposition;

// Takes over the handle and storage, so callers pass clones. The WebGPU and CUDA entries stand
// side by side and receive the same layout.
DispatchResult dispatch_pinv(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout) {
  return dispatch_decomposition<ArrayStorage>(std::move(handle), std::move(storage), layout, wdec::svd::webgpu_pinv,
                                              cdec::svd::cuda_pinv, kResultBuffer);
}

DispatchResult dispatch_matexp(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout) {
  return dispatch_decomposition<ArrayStorage>(std::move(handle), std::move(storage), layout, wdec::webgpu_matexp,
                                              cdec::cuda_matexp, kResultBuffer);
}

// What both routes do once their checks have passed.
PyObject* pinv_of(const ArrayValue& a) {
  // Both indexes are read unchecked, so each caller must have established rank 2 first.
  const std::uint64_t rows = a.shape[0], cols = a.shape[1];
  auto layout = layout_of_2d(rows, cols);
  if (!layout) return nullptr;
  // The result shape is swapped: a 2x3 operand gives a 3x2 array. The clones go to the dispatcher,
  // while the borrowed operand stays intact as the receiver that array_result needs for the
  // device.
  return array_result(a, {cols, rows}, dispatch_pinv(clone_handle(a.device), clone_storage(a), *layout));
}

// Callers pass n after checking that both dimensions equal it; the layout and the result shape
// rest on n alone and do not look at the operand's shape again.
PyObject* matexp_of(const ArrayValue& a, std::uint64_t n) {
  auto layout = layout_of_2d(n, n);
  if (!layout) return nullptr;
  return array_result(a, {n, n}, dispatch_matexp(clone_handle(a.device), clone_storage(a), *layout));
}

PyObject* py_array_pinv(PyObject* self) {
  return with_self(self, [](const ArrayValue& a) -> PyObject* {
    if (a.shape.size() != 2) return raise_value_error("pinv requires a 2D array");
    return pinv_of(a);
  });
}

// The rank check comes last: bind_a first binds the argument, extracts it as an Array, borrows it
// and refuses one from another process, so a non-Array argument ends in the downcast TypeError.
PyObject* py_pinv(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "pinv()", 1, "a");
  return bind_a(kParams, args, nargs, kwnames, [](const ArrayValue& a) -> PyObject* {
    if (a.shape.size() != 2) return raise_value_error("pinv requires a 2D matrix");
    return pinv_of(a);
  });
}

PyObject* py_array_matexp(PyObject* self) {
  return with_self(self, [](const ArrayValue& a) -> PyObject* {
    // The helper sets the exception; a 2x3 operand gives "matexp requires a square matrix, got
    // shape [2, 3]".
    auto n = require_square_matrix(a, "matexp");
    if (!n) return nullptr;
    return matexp_of(a, *n);
  });
}

PyObject* py_matexp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "matexp()", 1, "a");
  return bind_a(kParams, args, nargs, kwnames, [](const ArrayValue& a) -> PyObject* {
    // The rank test must stay first, since its short circuit keeps shape[0] and shape[1] from
    // being read on an operand with fewer dimensions. Unlike the method, this route reports a
    // wrong rank and a non-square shape with one text.
    if (a.shape.size() != 2 || a.shape[0] != a.shape[1]) return raise_value_error("matexp requires a square 2D matrix");
    return matexp_of(a, a.shape[0]);
  });
}

// CPython splits a docstring at the "--" line: the part before it becomes the text signature and
// the rest the visible doc, which is empty for these two.
const PyMethodDef kPinvMatexpFunctions[] = {
    {"matexp", DRAVENT_FASTCALL(py_matexp), kFunctionFlags, "matexp(a)\n--\n\n"},
    {"pinv", DRAVENT_FASTCALL(py_pinv), kFunctionFlags, "pinv(a)\n--\n\n"},
};

// The block has no null entry at its end, because join_methods appends one after all blocks; a
// null entry here would cut off the blocks joined after it.
const PyMethodDef kPinvMatexpMethods[] = {
    {"pinv", DRAVENT_NOARGS(py_array_pinv), METH_NOARGS,
     "pinv($self)\n--\n\nMoore-Penrose pseudo-inverse of a 2-D matrix (shape `[cols, rows]`); singular values at or "
     "below 4.5 * log2(max(rows, cols)) * 2**-23 times the largest count as zero, as in matrix_rank."},
    {"matexp", DRAVENT_NOARGS(py_array_matexp), METH_NOARGS,
     "matexp($self)\n--\n\nMatrix exponential `expm(A)` of a square matrix."},
};

}  // namespace

// The span refers to a static table, so it stays valid for the life of the process.
std::span<const PyMethodDef> pinv_matexp_functions() { return kPinvMatexpFunctions; }
std::span<const PyMethodDef> pinv_matexp_array_methods() { return kPinvMatexpMethods; }

}  // namespace dravent_python
