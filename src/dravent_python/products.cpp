// Dense products: matmul, dot and trace (methods and module functions), and the
// methods kron, batched_matmul and matpow. The body checks ranks and shapes and
// builds row-major layouts from the shapes; the backend does all the arithmetic.
#include <limits>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_cuda/application/linalg/kron.hpp"
#include "dravent_cuda/application/linalg/matmul.hpp"
#include "dravent_cuda/application/linalg/matpow.hpp"
#include "dravent_cuda/application/linalg/norms.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/operation.hpp"
#include "dravent_wgpu/application/matrix_power.hpp"
#include "dravent_wgpu/application/operations/map_reduction.hpp"
#include "dravent_wgpu/application/products.hpp"

namespace dravent_python {
namespace {

namespace wapp = dravent_wgpu::application;
namespace wops = dravent_wgpu::application::operations;
namespace clinalg = dravent_cuda::application::linalg;

// Shape of the dot and trace results: both come back as a one-element Array of shape [1], not as a
// Python float.
const std::vector<std::uint64_t> kScalarShape = {1};

// ---- matmul -----------------------------------------------------------------------

DispatchResult dispatch_matmul(DeviceHandle&& handle, ArrayStorage&& lhs, ArrayStorage&& rhs,
                               const nusk::Layout2& lhs_layout, const nusk::Layout2& rhs_layout) {
  // The lambdas capture the layouts by reference, so the caller's layouts have to stay alive until
  // dispatch_operation returns. array_matmul keeps them in locals for the whole call.
  return dispatch_operation(
      std::move(handle), "matmul operands belong to different backends",
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& a, const WgpuBuffer& b) {
        // The WebGPU entry takes each buffer paired with its layout, while the CUDA entry below
        // takes them as separate arguments. Keep a with lhs_layout and b with rhs_layout, because
        // matrix products do not commute.
        return wapp::webgpu_matmul(ctx, {a, lhs_layout}, {b, rhs_layout});
      },
      [&](const CudaDevice& dev, const CudaBuffer<float>& a, const CudaBuffer<float>& b) {
        return clinalg::cuda_matmul_2d(dev, a, lhs_layout, b, rhs_layout);
      },
      std::move(lhs), std::move(rhs));
}

// Shared body of the module function and the Array method. It validates on the host, then
// dispatches clones of the operands, so a and b themselves are left intact.
PyObject* array_matmul(const ArrayValue& a, const ArrayValue& b) {
  // The rank has to be settled first, because the lines below index shape[0] and shape[1] without
  // a bounds check.
  if (a.shape.size() != 2 || b.shape.size() != 2) return raise_value_error("matmul requires 2D arrays");
  // Only the inner extents must agree: [2, 3] with [3, 4] passes since 3 == 3, while [2, 3] with
  // [2, 3] is refused since 3 != 2.
  if (a.shape[1] != b.shape[0])
    return raise_value_error(fmt::format("matmul shape mismatch: {0} vs {1}", shape_text(a.shape), shape_text(b.shape)));
  // A nullptr return tells CPython that an exception is pending, so this early exit relies on
  // layout_of_2d having raised one when it gives no layout.
  auto la = layout_of_2d(a.shape[0], a.shape[1]);
  if (!la) return nullptr;
  auto lb = layout_of_2d(b.shape[0], b.shape[1]);
  if (!lb) return nullptr;
  // The result takes the rows of a and the columns of b, so [2, 3] times [3, 4] gives [2, 4]. It
  // is built from a, whose device handle also drives the dispatch.
  return array_result(a, {a.shape[0], b.shape[1]},
                      dispatch_matmul(clone_handle(a.device), clone_storage(a), clone_storage(b), *la, *lb));
}

// ---- dot --------------------------------------------------------------------------

DispatchResult dispatch_dot(DeviceHandle&& handle, ArrayStorage&& lhs, ArrayStorage&& rhs,
                            const nusk::Layout1& lhs_layout, const nusk::Layout1& rhs_layout) {
  // Same pattern as dispatch_matmul, with rank-1 layouts. The operands are moved in, so the caller
  // has to pass clones.
  return dispatch_operation(
      std::move(handle), "dot operands belong to different backends",
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& a, const WgpuBuffer& b) {
        return wops::webgpu_dot(ctx, a, lhs_layout, b, rhs_layout);
      },
      [&](const CudaDevice& dev, const CudaBuffer<float>& a, const CudaBuffer<float>& b) {
        return clinalg::cuda_dot(dev, a, lhs_layout, b, rhs_layout);
      },
      std::move(lhs), std::move(rhs));
}

// Accepts rank 1 only. A row or column matrix such as [1, 3] is refused and not flattened.
PyObject* array_dot(const ArrayValue& a, const ArrayValue& b) {
  if (a.shape.size() != 1 || b.shape.size() != 1) return raise_value_error("dot requires 1D arrays");
  // Lengths must be equal, and a one-element operand is not stretched: [3] with [1] is an error.
  if (a.shape[0] != b.shape[0])
    return raise_value_error(fmt::format("dot shape mismatch: {0} vs {1}", shape_text(a.shape), shape_text(b.shape)));
  auto la = layout_of_1d(a.shape[0]);
  if (!la) return nullptr;
  auto lb = layout_of_1d(b.shape[0]);
  if (!lb) return nullptr;
  // The shape is the constant [1] whatever the operand length, since the products are summed into
  // one element.
  return array_result(a, kScalarShape,
                      dispatch_dot(clone_handle(a.device), clone_storage(a), clone_storage(b), *la, *lb));
}

// ---- trace ------------------------------------------------------------------------

DispatchResult dispatch_trace(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout) {
  // With a single operand there is no pair to mismatch, so the shared kBufferMismatch text is used
  // instead of a message of its own.
  return dispatch_operation(
      std::move(handle), kBufferMismatch,
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& m) { return wops::webgpu_trace(ctx, m, layout); },
      [&](const CudaDevice& dev, const CudaBuffer<float>& m) { return clinalg::cuda_trace(dev, m, layout); },
      std::move(storage));
}

// Does its own checks instead of calling require_square_matrix, whose message for a non-square
// matrix also prints the shape. Moving to the helper would change the error text users see.
PyObject* array_trace(const ArrayValue& a) {
  if (a.shape.size() != 2) return raise_value_error("trace requires a 2D array");
  // Safe to index both extents here because the rank was checked on the line before. A [2, 3]
  // operand is refused, a [3, 3] one goes on.
  if (a.shape[0] != a.shape[1]) return raise_value_error("trace requires a square matrix");
  auto layout = layout_of_2d(a.shape[0], a.shape[1]);
  if (!layout) return nullptr;
  return array_result(a, kScalarShape, dispatch_trace(clone_handle(a.device), clone_storage(a), *layout));
}

// ---- kron -------------------------------------------------------------------------

DispatchResult dispatch_kron(DeviceHandle&& handle, ArrayStorage&& lhs, ArrayStorage&& rhs,
                             const nusk::Layout2& lhs_layout, const nusk::Layout2& rhs_layout) {
  // Operand order matters here too: kron(a, b) and kron(b, a) hold the same products in different
  // places, so lhs and rhs must not be swapped.
  return dispatch_operation(
      std::move(handle), "kron operands belong to different backends",
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& a, const WgpuBuffer& b) {
        return wapp::webgpu_kron(ctx, {a, lhs_layout}, {b, rhs_layout});
      },
      [&](const CudaDevice& dev, const CudaBuffer<float>& a, const CudaBuffer<float>& b) {
        return clinalg::cuda_kron(dev, a, lhs_layout, b, rhs_layout);
      },
      std::move(lhs), std::move(rhs));
}

// Multiplies one extent of each operand for the shape of a Kronecker result, for example 3 and 4
// give 12. Call it only after the dispatch has succeeded, since an overflow here ends in
// base::stop and not in a Python exception.
std::uint64_t checked_extent(std::uint64_t x, std::uint64_t y) {
  std::uint64_t r = 0;
  // The backend has refused any product that overflows before a result exists.
  if (__builtin_mul_overflow(x, y, &r)) base::stop("invariant: Kronecker extents fit an unsigned size");
  return r;
}

// Any two rank-2 arrays are accepted, because a Kronecker product needs no matching extents. The
// only host checks are the rank and the building of the layouts.
PyObject* array_kron(const ArrayValue& a, const ArrayValue& b) {
  if (a.shape.size() != 2 || b.shape.size() != 2) return raise_value_error("kron requires 2D arrays");
  auto la = layout_of_2d(a.shape[0], a.shape[1]);
  if (!la) return nullptr;
  auto lb = layout_of_2d(b.shape[0], b.shape[1]);
  if (!lb) return nullptr;
  // The dispatch runs before the result shape is computed, unlike in array_matmul. Building the
  // shape first would let an oversized request reach base::stop in checked_extent instead of
  // coming back as an error.
  auto result = dispatch_kron(clone_handle(a.device), clone_storage(a), clone_storage(b), *la, *lb);
  // The error has to be turned into a Python exception here, before the shape is worked out. The
  // other bodies hand the unexamined result straight to array_result.
  if (!result) return dispatch_error_to_python(result.error());
  // Extents multiply axis by axis: [2, 3] with [4, 5] gives [8, 15].
  return array_result(a, {checked_extent(a.shape[0], b.shape[0]), checked_extent(a.shape[1], b.shape[1])},
                      std::move(result));
}

// ---- batched_matmul ---------------------------------------------------------------

DispatchResult dispatch_batched_matmul(DeviceHandle&& handle, ArrayStorage&& lhs, ArrayStorage&& rhs,
                                       const nusk::Layout3& lhs_layout, const nusk::Layout3& rhs_layout) {
  // Rank-3 counterpart of dispatch_matmul. The whole batch goes to the backend in one call, with
  // no loop over matrices on this side.
  return dispatch_operation(
      std::move(handle), "batched_matmul operands belong to different backends",
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& a, const WgpuBuffer& b) {
        return wapp::webgpu_batched_matmul(ctx, {a, lhs_layout}, {b, rhs_layout});
      },
      [&](const CudaDevice& dev, const CudaBuffer<float>& a, const CudaBuffer<float>& b) {
        return clinalg::cuda_batched_matmul(dev, a, lhs_layout, b, rhs_layout);
      },
      std::move(lhs), std::move(rhs));
}

// Multiplies matrix i of a by matrix i of b. The batch axis comes first in both operands and in
// the result.
PyObject* array_batched_matmul(const ArrayValue& a, const ArrayValue& b) {
  if (a.shape.size() != 3 || b.shape.size() != 3)
    return raise_value_error("batched_matmul requires 3D arrays [batch, m, k]");
  // Batch counts must be equal, so a batch of 1 is not broadcast, and the columns of a must match
  // the rows of b. [8, 2, 3] with [8, 3, 4] passes, while [1, 2, 3] with [8, 3, 4] is refused.
  if (a.shape[0] != b.shape[0] || a.shape[2] != b.shape[1])
    return raise_value_error(
        fmt::format("batched_matmul shape mismatch: {0} vs {1}", shape_text(a.shape), shape_text(b.shape)));
  auto la = layout_of_3d(a.shape[0], a.shape[1], a.shape[2]);
  if (!la) return nullptr;
  auto lb = layout_of_3d(b.shape[0], b.shape[1], b.shape[2]);
  if (!lb) return nullptr;
  // Keeps the batch count, the rows of a and the columns of b: [8, 2, 3] with [8, 3, 4] gives [8,
  // 2, 4].
  return array_result(a, {a.shape[0], a.shape[1], b.shape[2]},
                      dispatch_batched_matmul(clone_handle(a.device), clone_storage(a), clone_storage(b), *la, *lb));
}

// ---- matpow -----------------------------------------------------------------------

DispatchResult dispatch_matpow(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout,
                               std::uint32_t exponent) {
  // The exponent is forwarded unchanged, 0 and 1 included, so those cases are left to the backend.
  return dispatch_operation(
      std::move(handle), kBufferMismatch,
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& m) { return wapp::webgpu_matpow(ctx, {m, layout}, exponent); },
      [&](const CudaDevice& dev, const CudaBuffer<float>& m) { return clinalg::cuda_matpow(dev, m, layout, exponent); },
      std::move(storage));
}

// An unsigned 32-bit exponent: ValueError for a negative one, CPython's TypeError for a
// non-integer and the range error above 2**32 - 1, each with the argument note.
std::optional<std::uint32_t> extract_exponent(PyObject* obj) {
  // Converts to 64 bits first so that a value too large for 32 bits can still be recognised.
  // Narrowing at once would turn 2**32 into 0.
  auto wide = binding::to_u64(obj, "exponent must be a non-negative integer, got ");
  if (wide && *wide > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    // Emptying the optional sends the range error through the same exit as a failed conversion, so
    // both get the argument note.
    wide.reset();
  }
  // The note is attached to the exception already pending, so this step has to come after the
  // error is set.
  if (!wide) {
    binding::add_argument_note("exponent");
    return std::nullopt;
  }
  // Loses nothing, because values above 2**32 - 1 were turned away above.
  return static_cast<std::uint32_t>(*wide);
}

// The order of checks decides which error is seen: a bad exponent on a non-square array reports
// the exponent.
PyObject* array_matpow(const ArrayValue& a, PyObject* exponent_obj) {
  auto exponent = extract_exponent(exponent_obj);  // before any shape check
  if (!exponent) return nullptr;
  // Tests whether the optional is filled, not whether n is nonzero, so a 0 x 0 matrix passes this
  // check.
  auto n = require_square_matrix(a, "matpow");
  if (!n) return nullptr;
  auto layout = layout_of_2d(*n, *n);
  if (!layout) return nullptr;
  // A power of an n x n matrix is again n x n, so the shape of a is reused as it is.
  return array_result(a, a.shape, dispatch_matpow(clone_handle(a.device), clone_storage(a), *layout, *exponent));
}

// ---- Entries ----------------------------------------------------------------------

constexpr const char* kParamExponent[] = {"exponent"};

// Binds two arrays, a and b, and hands them to array_matmul. The spec carries the callable name,
// the parameter names and their count, and the count has to agree with the name list.
PyObject* py_matmul(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr binding::ParamSpec kSpec{"matmul()", kParamsAB, 2};
  return bind_a_b(kSpec, args, nargs, kwnames, array_matmul);
}
PyObject* py_dot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr binding::ParamSpec kSpec{"dot()", kParamsAB, 2};
  return bind_a_b(kSpec, args, nargs, kwnames, array_dot);
}
// Takes one array, hence kParamA with a count of 1 and bind_a instead of bind_a_b.
PyObject* py_trace(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr binding::ParamSpec kSpec{"trace()", kParamA, 1};
  return bind_a(kSpec, args, nargs, kwnames, array_trace);
}
// Method form: self is the left operand and the spec lists only the right one. It shares
// array_matmul with the module function, so checks and messages stay the same in both.
PyObject* py_array_matmul(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr binding::ParamSpec kSpec{"Array.matmul()", kParamOther, 1};
  return bind_other(kSpec, self, args, nargs, kwnames, array_matmul);
}
PyObject* py_array_dot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr binding::ParamSpec kSpec{"Array.dot()", kParamOther, 1};
  return bind_other(kSpec, self, args, nargs, kwnames, array_dot);
}
// Registered as METH_NOARGS, so there is nothing to bind and no ParamSpec.
PyObject* py_array_trace(PyObject* self) { return with_self(self, array_trace); }
PyObject* py_array_kron(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr binding::ParamSpec kSpec{"Array.kron()", kParamOther, 1};
  return bind_other(kSpec, self, args, nargs, kwnames, array_kron);
}
PyObject* py_array_batched_matmul(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr binding::ParamSpec kSpec{"Array.batched_matmul()", kParamOther, 1};
  return bind_other(kSpec, self, args, nargs, kwnames, array_batched_matmul);
}
// The exponent is not an Array, so bind_method_arg is used and array_matpow receives the raw
// Python object to convert itself.
PyObject* py_array_matpow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr binding::ParamSpec kSpec{"Array.matpow()", kParamExponent, 1};
  return bind_method_arg(kSpec, self, args, nargs, kwnames, array_matpow);
}

// The table has no terminating null row, so readers must take its length from the span returned by
// product_functions. The text up to "--" in each doc string is the form CPython reads as the
// signature.
const PyMethodDef kProductFunctions[] = {
    {"matmul", DRAVENT_FASTCALL(py_matmul), kFunctionFlags, "matmul(a, b)\n--\n\n"},
    {"dot", DRAVENT_FASTCALL(py_dot), kFunctionFlags, "dot(a, b)\n--\n\n"},
    {"trace", DRAVENT_FASTCALL(py_trace), kFunctionFlags, "trace(a)\n--\n\n"},
};

// In the signatures, $self marks the bound instance. kron, batched_matmul and matpow appear only
// here, not among the module functions.
const PyMethodDef kProductMethods[] = {
    {"matmul", DRAVENT_FASTCALL(py_array_matmul), kMethodFlags, "matmul($self, other)\n--\n\n"},
    {"dot", DRAVENT_FASTCALL(py_array_dot), kMethodFlags, "dot($self, other)\n--\n\n"},
    {"trace", DRAVENT_NOARGS(py_array_trace), METH_NOARGS, "trace($self)\n--\n\n"},
    {"kron", DRAVENT_FASTCALL(py_array_kron), kMethodFlags,
     "kron($self, other)\n--\n\nKronecker product `kron(self, other)` of two 2-D arrays."},
    {"batched_matmul", DRAVENT_FASTCALL(py_array_batched_matmul), kMethodFlags,
     "batched_matmul($self, other)\n--\n\nBatched matrix multiply: `[batch, m, k] @ [batch, k, n] -> [batch, m, n]`."},
    {"matpow", DRAVENT_FASTCALL(py_array_matpow), kMethodFlags,
     "matpow($self, exponent)\n--\n\nInteger matrix power `A**exponent` of a square matrix."},
};

}  // namespace

// Defined outside the unnamed namespace, so other source files can link to it. An empty optional
// means the Python exception is already set and the caller should just return nullptr; name is the
// prefix of the message.
std::optional<std::uint64_t> require_square_matrix(const ArrayValue& a, const char* name) {
  if (a.shape.size() != 2) {
    raise_value_error(fmt::format("{0} requires a 2D array", name));
    return std::nullopt;
  }
  if (a.shape[0] != a.shape[1]) {
    raise_value_error(fmt::format("{0} requires a square matrix, got shape {1}", name, shape_text(a.shape)));
    return std::nullopt;
  }
  // Rows and columns are equal at this point, so one number describes the matrix. For a 0 x 0
  // matrix the optional is filled and holds 0.
  return a.shape[0];
}

// The span points into a table with static storage, so it stays valid for the life of the program.
std::span<const PyMethodDef> product_functions() { return kProductFunctions; }
std::span<const PyMethodDef> product_array_methods() { return kProductMethods; }

}  // namespace dravent_python
