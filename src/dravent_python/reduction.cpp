// Whole-array reductions (sum, min, max, mean) and the entrywise norms (L1, L2,
// max-abs). Each result is a new one-element Array on the operand's device; the
// value never leaves the device.
#include <type_traits>

#include "base/stop.hpp"
#include "dravent_cuda/application/linalg/norms.hpp"
#include "dravent_cuda/application/reduction.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/operation.hpp"
#include "dravent_wgpu/application/operations/map_reduction.hpp"
#include "dravent_wgpu/application/operations/reduction.hpp"

namespace dravent_python {
namespace {

namespace wops = dravent_wgpu::application::operations;
namespace cops = dravent_cuda::application;
namespace clinalg = dravent_cuda::application::linalg;
using F32Buffer = CudaBuffer<float>;

// reduce_step passes this one value to the CUDA and WebGPU kernels alike, for sum, min and max and
// also for the sum inside mean.
constexpr std::uint32_t kBlockWidth = 256;
// Every result here has this shape, whatever the operand's rank.
const std::vector<std::uint64_t> kScalarShape = {1};

// ---- Full reductions --------------------------------------------------------------

using WgpuReduce = AccelResult<WgpuBuffer> (*)(const WebgpuDeviceContext&, const WgpuBuffer&, std::uint32_t);
using CudaReduce = AccelResult<F32Buffer> (*)(const CudaDevice&, const F32Buffer&, std::uint32_t);

// Describes one reduction: how its module function binds arguments, its two doc strings and its
// kernel for each backend. A new reduction needs a row plus an entry in both method tables.
struct ReductionRow {
  binding::ParamSpec spec;
  const char* method_doc;
  const char* function_doc;
  // Plain function pointers, so a kernel must match the WgpuReduce or CudaReduce signature exactly
  // to be listed.
  WgpuReduce wgpu;
  CudaReduce cuda;
};

// The rows serve as template reference arguments below, which requires objects with static
// storage; namespace scope provides it.
constexpr ReductionRow kSum{{"sum()", kParamA, 1}, "sum($self)\n--\n\n", "sum(a)\n--\n\n", &wops::webgpu_sum,
                            &cops::cuda_sum};
constexpr ReductionRow kMin{{"min()", kParamA, 1}, "min($self)\n--\n\n", "min(a)\n--\n\n", &wops::webgpu_min,
                            &cops::cuda_min};
constexpr ReductionRow kMax{{"max()", kParamA, 1}, "max($self)\n--\n\n", "max(a)\n--\n\n", &wops::webgpu_max,
                            &cops::cuda_max};

// One kernel call on a borrowed buffer. Because it takes its input by reference and returns a new
// result, it can stand alone in dispatch_reduction or be the first step of dispatch_mean.
DispatchResult reduce_step(const DeviceHandle& device, const ArrayStorage& in, const ReductionRow& row) {
  return run_branch(
      device, {&in}, kBufferMismatch,
      [&](const WebgpuDeviceContext& ctx) { return row.wgpu(ctx, wgpu_buffer(in), kBlockWidth); },
      [&](const CudaDevice& dev) { return row.cuda(dev, cuda_buffer(in), kBlockWidth); });
}

// Takes ownership of the handle and the storage and runs reduce_step as the only step.
DispatchResult dispatch_reduction(DeviceHandle&& handle, ArrayStorage&& storage, const ReductionRow& row) {
  return dispatch_captured(
      std::move(handle), [&](const DeviceHandle& device, const ArrayStorage& in) { return reduce_step(device, in, row); },
      std::move(storage));
}

// sum × (1/n), rounded in f32 at each step; an empty operand gives 0 × inf = NaN.
DispatchResult dispatch_mean(DeviceHandle&& handle, ArrayStorage&& storage, std::uint64_t n) {
  // The factor is computed once on the host. For [1, 2, 3, 4], n is 4 and m is 0.25, so the sum 10
  // becomes 2.5. Counts above 2**24 may be rounded when converted to float.
  const float m = 1.0f / static_cast<float>(n);
  // The steps run in order, and the second receives the one-element sum made by the first. Only
  // the sum is scaled, not each element of the operand.
  return dispatch_steps(
      std::move(handle), std::move(storage),
      [&](const DeviceHandle& device, const ArrayStorage& in) { return reduce_step(device, in, kSum); },
      [&](const DeviceHandle& device, const ArrayStorage& sum) { return scalar_mul_step(device, sum, m); });
}

// There is no rank check and no layout: the kernel gets only the buffer, so an array of any rank
// is reduced over its stored elements.
PyObject* array_reduction(const ArrayValue& a, const ReductionRow& row) {
  return array_result(a, kScalarShape, dispatch_reduction(clone_handle(a.device), clone_storage(a), row));
}

// The divisor is the length of the storage, the same buffer that is summed, and not a product of
// the shape's extents.
PyObject* array_mean(const ArrayValue& a) {
  return array_result(a, kScalarShape, dispatch_mean(clone_handle(a.device), clone_storage(a), storage_len(a.storage)));
}

// The row is a template argument, so each instantiation is a separate plain function that fits a
// method table, and the lambda needs no capture.
template <const ReductionRow& Row>
PyObject* py_array_reduction(PyObject* self) {
  return with_self(self, [](const ArrayValue& a) { return array_reduction(a, Row); });
}

// Module-function form of the same reduction. Row.spec supplies the callable name and the
// parameter a.
template <const ReductionRow& Row>
PyObject* py_reduction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_a(Row.spec, args, nargs, kwnames, [](const ArrayValue& a) { return array_reduction(a, Row); });
}

PyObject* py_array_mean(PyObject* self) { return with_self(self, array_mean); }

// Mean has no ReductionRow, since it is two steps and not one kernel, so its spec is declared
// here.
PyObject* py_mean(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DRAVENT_PARAMS(kParams, "mean()", 1, "a");
  return bind_a(kParams, args, nargs, kwnames, array_mean);
}

// ---- Norms ------------------------------------------------------------------------

enum class Norm { L1, L2, Max };

// Carries a Norm tag where ReductionRow has function pointers, because the kernel also depends on
// the array's rank, which is known only at call time.
struct NormRow {
  binding::ParamSpec spec;
  const char* method_doc;
  const char* function_doc;
  Norm norm;
};

constexpr NormRow kNormL1{{"norm_l1()", kParamA, 1}, "norm_l1($self)\n--\n\n", "norm_l1(a)\n--\n\n", Norm::L1};
constexpr NormRow kNormL2{{"norm_l2()", kParamA, 1}, "norm_l2($self)\n--\n\n", "norm_l2(a)\n--\n\n", Norm::L2};
constexpr NormRow kNormMax{{"norm_max()", kParamA, 1}, "norm_max($self)\n--\n\n", "norm_max(a)\n--\n\n",
                           Norm::Max};

// The rank-1 and rank-2 operations of each norm. L1 and max-abs are map-reductions of
// two operands; the norms pass the array in both.
template <typename Layout>
AccelResult<WgpuBuffer> webgpu_norm(const WebgpuDeviceContext& ctx, const WgpuBuffer& x, const Layout& l, Norm n) {
  // Picks the rank at compile time. The branch that is not taken is discarded by if constexpr, so
  // a rank-2 layout is never offered to a rank-1 kernel. Layouts other than Layout1 go to the 2-D
  // kernels.
  constexpr bool kRank1 = std::is_same_v<Layout, nusk::Layout1>;
  switch (n) {
    case Norm::L1:
      if constexpr (kRank1) return wops::webgpu_norm_l1(ctx, x, l, x, l);
      else return wops::webgpu_norm_l1_2d(ctx, x, l, x, l);
    // L2 takes the array once, unlike the two map-reductions around it.
    case Norm::L2:
      if constexpr (kRank1) return wops::webgpu_norm_l2(ctx, x, l);
      else return wops::webgpu_norm_l2_2d(ctx, x, l);
    case Norm::Max:
      if constexpr (kRank1) return wops::webgpu_norm_max(ctx, x, l, x, l);
      else return wops::webgpu_norm_max_2d(ctx, x, l, x, l);
  }
  // Each case returns, so this is reached only if n holds a value outside the enum. A new Norm
  // needs a case here and in cuda_norm.
  base::stop("invariant: norm is one of L1, L2, Max");
}

// CUDA twin of webgpu_norm with the same choice by layout type; here the rank-2 kernels are the
// ones ending in _strided.
template <typename Layout>
AccelResult<F32Buffer> cuda_norm(const CudaDevice& dev, const F32Buffer& x, const Layout& l, Norm n) {
  constexpr bool kRank1 = std::is_same_v<Layout, nusk::Layout1>;
  switch (n) {
    case Norm::L1:
      if constexpr (kRank1) return clinalg::cuda_norm_l1(dev, x, l, x, l);
      else return clinalg::cuda_norm_l1_strided(dev, x, l, x, l);
    case Norm::L2:
      if constexpr (kRank1) return clinalg::cuda_norm_l2(dev, x, l);
      else return clinalg::cuda_norm_l2_strided(dev, x, l);
    case Norm::Max:
      if constexpr (kRank1) return clinalg::cuda_norm_max(dev, x, l, x, l);
      else return clinalg::cuda_norm_max_strided(dev, x, l, x, l);
  }
  base::stop("invariant: norm is one of L1, L2, Max");
}

// dispatch_norm_{l1,l2,max}_{1d,2d}: one dispatcher per norm and rank.
template <typename Layout>
DispatchResult dispatch_norm(DeviceHandle&& handle, ArrayStorage&& storage, const Layout& layout, Norm n) {
  // The layout type is deduced from the caller and carried into both branches, where it selects
  // the rank-1 or rank-2 kernel.
  return dispatch_operation(
      std::move(handle), kBufferMismatch,
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& x) { return webgpu_norm(ctx, x, layout, n); },
      [&](const CudaDevice& dev, const F32Buffer& x) { return cuda_norm(dev, x, layout, n); }, std::move(storage));
}

// Routed by rank before anything is cloned: rank 1 and rank 2 have their own
// operations, other ranks are refused.
PyObject* array_norm(const ArrayValue& a, Norm n) {
  // The two branches cannot be merged, because layout_of_1d and layout_of_2d return different
  // types and dispatch_norm is instantiated for each.
  if (a.shape.size() == 1) {
    auto layout = layout_of_1d(a.shape[0]);
    if (!layout) return nullptr;
    return array_result(a, kScalarShape, dispatch_norm(clone_handle(a.device), clone_storage(a), *layout, n));
  }
  if (a.shape.size() == 2) {
    auto layout = layout_of_2d(a.shape[0], a.shape[1]);
    if (!layout) return nullptr;
    return array_result(a, kScalarShape, dispatch_norm(clone_handle(a.device), clone_storage(a), *layout, n));
  }
  // Reached by rank 0 and by rank 3 and above. The caller has to reshape such arrays first.
  return raise_value_error("norm only supports 1D or 2D arrays");
}

// Only Row.norm is used at run time here; the spec in the row belongs to the module-function form,
// py_norm.
template <const NormRow& Row>
PyObject* py_array_norm(PyObject* self) {
  return with_self(self, [](const ArrayValue& a) { return array_norm(a, Row.norm); });
}

template <const NormRow& Row>
PyObject* py_norm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_a(Row.spec, args, nargs, kwnames, [](const ArrayValue& a) { return array_norm(a, Row.norm); });
}

// ---- Registration -----------------------------------------------------------------

const PyMethodDef kReductionMethods[] = {
    {"sum", DRAVENT_NOARGS(py_array_reduction<kSum>), METH_NOARGS, kSum.method_doc},
    {"min", DRAVENT_NOARGS(py_array_reduction<kMin>), METH_NOARGS, kMin.method_doc},
    {"max", DRAVENT_NOARGS(py_array_reduction<kMax>), METH_NOARGS, kMax.method_doc},
    {"mean", DRAVENT_NOARGS(py_array_mean), METH_NOARGS, "mean($self)\n--\n\n"},
    {"norm_l1", DRAVENT_NOARGS(py_array_norm<kNormL1>), METH_NOARGS, kNormL1.method_doc},
    {"norm_l2", DRAVENT_NOARGS(py_array_norm<kNormL2>), METH_NOARGS, kNormL2.method_doc},
    {"norm_max", DRAVENT_NOARGS(py_array_norm<kNormMax>), METH_NOARGS, kNormMax.method_doc},
};

// Mirrors the method table name for name. These entries take the array as an argument and so need
// the fastcall flags, where the methods are METH_NOARGS.
const PyMethodDef kReductionFunctions[] = {
    {"sum", DRAVENT_FASTCALL(py_reduction<kSum>), kFunctionFlags, kSum.function_doc},
    {"min", DRAVENT_FASTCALL(py_reduction<kMin>), kFunctionFlags, kMin.function_doc},
    {"max", DRAVENT_FASTCALL(py_reduction<kMax>), kFunctionFlags, kMax.function_doc},
    {"mean", DRAVENT_FASTCALL(py_mean), kFunctionFlags, "mean(a)\n--\n\n"},
    {"norm_l1", DRAVENT_FASTCALL(py_norm<kNormL1>), kFunctionFlags, kNormL1.function_doc},
    {"norm_l2", DRAVENT_FASTCALL(py_norm<kNormL2>), kFunctionFlags, kNormL2.function_doc},
    {"norm_max", DRAVENT_FASTCALL(py_norm<kNormMax>), kFunctionFlags, kNormMax.function_doc},
};

}  // namespace

// Both accessors return views of static tables, and the span carries the length because the tables
// have no null row at the end.
std::span<const PyMethodDef> reduction_functions() { return kReductionFunctions; }
std::span<const PyMethodDef> reduction_array_methods() { return kReductionMethods; }

}  // namespace dravent_python
