// Reductions along one axis of a 2-D array (sum, mean, min, max; the reduced axis is
// removed) and the inclusive cumulative sum along an axis (the shape is kept).
#include <fmt/format.h>

#include "dravent_cuda/application/axis_reduction.hpp"
#include "dravent_cuda/application/scan.hpp"
#include "dravent_python/blocks.hpp"
#include "dravent_python/operation.hpp"
#include "dravent_wgpu/application/operations/axis_reduction.hpp"
#include "dravent_wgpu/application/operations/scan.hpp"
#include "nusk/array.hpp"

namespace dravent_python {
namespace {

namespace wops = dravent_wgpu::application::operations;
namespace wgi = dravent_wgpu::infrastructure;
namespace cops = dravent_cuda::application;
using dravent_core::domain::Dispatch;
using dravent_core::domain::fail;
using dravent_core::domain::layout_rejected_error;
using dravent_core::domain::require_nonempty_axis;

// Passed to every backend call in this file except `cops::cuda_min_axis`, which takes no width.
constexpr std::uint32_t kBlockWidth = 256;

// Used both as a template argument, one Python entry point per value, and as a runtime value in
// the switches. A new enumerator needs a case in `row_of`, `webgpu_route` and `cuda_route`;
// without one, control falls through to their `base::stop`.
enum class Reducer { Sum, Mean, Min, Max };

struct AxisRow {
  const char* name;  // the method's name, quoted in its messages
  binding::ParamSpec spec;
  const char* doc;
};

// Shared by all five rows below; the 1 in each `ParamSpec` is the length of this list and must
// change with it.
constexpr const char* kParamAxis[] = {"axis"};

// CPython reads the text before the `--` line as the signature and shows only the rest as
// `__doc__`, so the `name($self, axis)\n--\n\n` opening must keep that exact form.
constexpr AxisRow kSumAxis{
    "sum_axis", {"Array.sum_axis()", kParamAxis, 1},
    "sum_axis($self, axis)\n--\n\nSum along `axis` (0 or 1); the reduced axis is removed (1-D result)."};
constexpr AxisRow kMeanAxis{
    "mean_axis", {"Array.mean_axis()", kParamAxis, 1},
    "mean_axis($self, axis)\n--\n\nMean along `axis` (0 or 1); the reduced axis is removed (1-D result)."};
constexpr AxisRow kMinAxis{
    "min_axis", {"Array.min_axis()", kParamAxis, 1},
    "min_axis($self, axis)\n--\n\nMinimum along `axis` (0 or 1); the reduced axis is removed (1-D result)."};
constexpr AxisRow kMaxAxis{
    "max_axis", {"Array.max_axis()", kParamAxis, 1},
    "max_axis($self, axis)\n--\n\nMaximum along `axis` (0 or 1); the reduced axis is removed (1-D result)."};
// Not a `Reducer`, so `row_of` never returns it; the cumsum functions name this row directly.
constexpr AxisRow kCumsum{
    "cumsum", {"Array.cumsum()", kParamAxis, 1},
    "cumsum($self, axis)\n--\n\nCumulative sum along `axis` (0 or 1); output keeps the input shape."};

// The rows are namespace-scope constants, so the returned reference stays valid for the whole
// process.
const AxisRow& row_of(Reducer r) {
  switch (r) {
    case Reducer::Sum: return kSumAxis;
    case Reducer::Mean: return kMeanAxis;
    case Reducer::Min: return kMinAxis;
    case Reducer::Max: return kMaxAxis;
  }
  base::stop("invariant: reducer is one of sum, mean, min, max");
}

// The axis guard and the empty-axis check, with the lock released; the axis must be
// in range before the shape is indexed with it.
AccelResult<void> require_reducible_axis(const nusk::Layout2& layout, std::uint64_t axis, const char* name) {
  // Python callers have already passed `require_axis`, so this is a second barrier, for calls that
  // reach a route some other way. It returns an error value instead of setting a Python exception,
  // which would need the interpreter lock.
  if (axis >= 2) return fail(Dispatch{fmt::format("axis {0} is out of bounds for rank-2 reduction", axis)});
  return require_nonempty_axis(layout.shape[axis], name, axis);
}

// The WebGPU mean: the dispatcher allocates the [1, c] or [r, 1] output and the
// operation fills it.
AccelResult<WgpuBuffer> webgpu_mean_route(const WebgpuDeviceContext& ctx, const WgpuBuffer& in,
                                          const nusk::Layout2& layout, std::uint64_t axis) {
  // Must stay ahead of `out_shape[axis] = 1`, which would write outside the two-element array for
  // an axis of 2 or more.
  if (auto ok = require_reducible_axis(layout, axis, "mean_axis"); !ok) return fail(std::move(ok.error()));
  // For shape [3, 4], axis 0 gives [1, 4] and a buffer of 4 floats, axis 1 gives [3, 1] and 3
  // floats. The reduced axis stays as length 1 here; `array_axis_reduction` drops it from the
  // shape Python sees, and the element count is the same either way.
  std::array<std::uint64_t, 2> out_shape = layout.shape;
  out_shape[axis] = 1;
  auto out_layout = nusk::layout2_c_contiguous(out_shape);
  if (!out_layout) return fail(layout_rejected_error(std::move(out_layout.error())));
  auto count = nusk::checked_shape_product(out_shape);
  if (!count) return fail(layout_rejected_error(std::move(count.error())));
  auto out = wgi::alloc_storage_f32(ctx, *count);
  if (!out) return out;
  // This call yields only success or an error; the result itself is in `*out`, which is returned
  // once the call has succeeded.
  if (auto r = wops::webgpu_mean_axis(ctx, in, layout, axis, *out, *out_layout, kBlockWidth); !r)
    return fail(std::move(r.error()));
  return out;
}

// Mean makes its axis check inside `webgpu_mean_route`, min and max make theirs in the shared case
// below, and sum hands the axis straight to its operation.
AccelResult<WgpuBuffer> webgpu_route(const WebgpuDeviceContext& ctx, const WgpuBuffer& in, const nusk::Layout2& layout,
                                     std::uint64_t axis, Reducer r) {
  switch (r) {
    case Reducer::Sum: return wops::webgpu_sum_axis(ctx, in, layout, axis, kBlockWidth);
    case Reducer::Mean: return webgpu_mean_route(ctx, in, layout, axis);
    case Reducer::Min:
    case Reducer::Max: {
      // The name comes from `row_of`, so an empty-axis error quotes `min_axis` or `max_axis`
      // according to the method that was called.
      if (auto ok = require_reducible_axis(layout, axis, row_of(r).name); !ok) return fail(std::move(ok.error()));
      return r == Reducer::Min ? wops::webgpu_min_axis(ctx, in, layout, axis, kBlockWidth)
                               : wops::webgpu_max_axis(ctx, in, layout, axis, kBlockWidth);
    }
  }
  base::stop("invariant: reducer is one of sum, mean, min, max");
}

// min and mean check their axis inside the CUDA operation; max is checked here.
AccelResult<CudaBuffer<float>> cuda_route(const CudaDevice& dev, const CudaBuffer<float>& in,
                                          const nusk::Layout2& layout, std::uint64_t axis, Reducer r) {
  switch (r) {
    case Reducer::Sum: return cops::cuda_sum_axis(dev, in, layout, axis, kBlockWidth);
    case Reducer::Mean: return cops::cuda_mean_axis(dev, in, layout, axis, kBlockWidth);
    case Reducer::Min: return cops::cuda_min_axis(dev, in, layout, axis);
    case Reducer::Max:
      if (auto ok = require_reducible_axis(layout, axis, "max_axis"); !ok) return fail(std::move(ok.error()));
      return cops::cuda_max_axis(dev, in, layout, axis, kBlockWidth);
  }
  base::stop("invariant: reducer is one of sum, mean, min, max");
}

// Supplies one callable per backend with the same signature shape, so the reducer and axis reach
// either one unchanged. Both lambdas capture by reference, and `layout` belongs to the caller, so
// they may run only while this call is on the stack.
DispatchResult dispatch_axis_reduction(DeviceHandle&& handle, ArrayStorage&& storage, Reducer reducer,
                                       const nusk::Layout2& layout, std::uint64_t axis) {
  return dispatch_operation(
      std::move(handle), kBufferMismatch,
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& in) { return webgpu_route(ctx, in, layout, axis, reducer); },
      [&](const CudaDevice& dev, const CudaBuffer<float>& in) { return cuda_route(dev, in, layout, axis, reducer); },
      std::move(storage));
}

// Same pattern as `dispatch_axis_reduction`. Both backends receive the same `false` flag and block
// width; change them together, or the result would depend on the device.
DispatchResult dispatch_cumsum(DeviceHandle&& handle, ArrayStorage&& storage, const nusk::Layout2& layout,
                               std::uint64_t axis) {
  return dispatch_operation(
      std::move(handle), kBufferMismatch,
      [&](const WebgpuDeviceContext& ctx, const WgpuBuffer& in) {
        return wops::webgpu_cumsum(ctx, in, layout, axis, false, kBlockWidth);
      },
      [&](const CudaDevice& dev, const CudaBuffer<float>& in) {
        return cops::cuda_cumsum(dev, in, layout, axis, false, kBlockWidth);
      },
      std::move(storage));
}

// The refusal of an axis other than 0 and 1, up to the value: the same for 2 and -1.
std::string axis_refusal(const char* name) { return fmt::format("{0} axis must be 0 or 1, got ", name); }

// Rank first, so a 1-D array always gets the rank message; then the axis. Gives the
// C-contiguous input layout, or nullopt with the ValueError set.
std::optional<nusk::Layout2> require_axis(const char* name, const std::vector<std::uint64_t>& shape,
                                          std::uint64_t axis) {
  if (shape.size() != 2) {
    raise_value_error(fmt::format("{0} requires a 2D array", name));
    return std::nullopt;
  }
  // `axis` is unsigned, so only values that are too large arrive here: 2 gives "sum_axis axis must
  // be 0 or 1, got 2". A negative one was refused earlier in `binding::to_u64`, which puts the
  // same prefix before the value.
  if (axis > 1) {
    raise_value_error(fmt::format("{0}{1}", axis_refusal(name), axis));
    return std::nullopt;
  }
  return layout_of_2d(shape[0], shape[1]);
}

// Validates, works out the result shape, then dispatches. A null return means that the Python
// exception is already set.
PyObject* array_axis_reduction(const ArrayValue& a, std::uint64_t axis, Reducer reducer) {
  auto layout = require_axis(row_of(reducer).name, a.shape, axis);
  if (!layout) return nullptr;
  // The length of the axis that survives: for shape (3, 4), axis 0 keeps 4 and axis 1 keeps 3.
  // Indexing with 0 and 1 relies on the rank check in `require_axis`.
  const std::uint64_t kept = a.shape[axis == 0 ? 1 : 0];
  // The dispatch consumes its handle and storage, so it is given clones and `a` keeps its own.
  return array_result(a, {kept},
                      dispatch_axis_reduction(clone_handle(a.device), clone_storage(a), reducer, *layout, axis));
}

// Unlike the reductions, the result takes `a.shape` whole, since each input element has one output
// element.
PyObject* array_cumsum(const ArrayValue& a, std::uint64_t axis) {
  auto layout = require_axis(kCumsum.name, a.shape, axis);
  if (!layout) return nullptr;
  return array_result(a, a.shape, dispatch_cumsum(clone_handle(a.device), clone_storage(a), *layout, axis));
}

// Parse, borrow self, convert `axis`, then run `impl(value, axis)`.
template <typename Impl>
PyObject* with_axis(const AxisRow& row, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Impl&& impl) {
  return bind_method_arg(row.spec, self, args, nargs, kwnames, [&](const ArrayValue& a, PyObject* obj) -> PyObject* {
    // `NonNegative` holds only a view of this text, so the string is kept in a local that outlives
    // the conversion.
    const std::string refusal = axis_refusal(row.name);
    auto axis = binding::extract_u64(obj, {"axis", refusal});
    // `extract_u64` has already set the exception and added the argument note, so null is all that
    // is left to report.
    if (!axis) return nullptr;
    return impl(a, *axis);
  });
}

// A `PyMethodDef` entry has no slot for extra data, so the reducer is baked into the function's
// type and each instantiation gives the table a distinct address. The lambda needs no capture
// because `R` is a compile-time constant.
template <Reducer R>
PyObject* py_array_axis_reduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_axis(row_of(R), self, args, nargs, kwnames,
                   [](const ArrayValue& a, std::uint64_t axis) { return array_axis_reduction(a, axis, R); });
}

PyObject* py_array_cumsum(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_axis(kCumsum, self, args, nargs, kwnames, array_cumsum);
}

// There is no null entry at the end, so the length travels only with the span returned below.
// CPython keeps pointers to method definitions, which is why the table and its strings have static
// storage.
const PyMethodDef kAxisMethods[] = {
    {"sum_axis", DRAVENT_FASTCALL(py_array_axis_reduction<Reducer::Sum>), kMethodFlags, kSumAxis.doc},
    {"mean_axis", DRAVENT_FASTCALL(py_array_axis_reduction<Reducer::Mean>), kMethodFlags, kMeanAxis.doc},
    {"min_axis", DRAVENT_FASTCALL(py_array_axis_reduction<Reducer::Min>), kMethodFlags, kMinAxis.doc},
    {"max_axis", DRAVENT_FASTCALL(py_array_axis_reduction<Reducer::Max>), kMethodFlags, kMaxAxis.doc},
    {"cumsum", DRAVENT_FASTCALL(py_array_cumsum), kMethodFlags, kCumsum.doc},
};

}  // namespace

std::span<const PyMethodDef> axis_array_methods() { return kAxisMethods; }

}  // namespace dravent_python
