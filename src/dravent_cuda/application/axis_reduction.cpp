#include "dravent_cuda/application/axis_reduction.hpp"

#include <optional>

#include <fmt/format.h>

#include "dravent_core/domain/plan.hpp"
#include "dravent_cuda/application/reduction.hpp"

namespace dravent_cuda::application {

using namespace dravent_core::domain;

// Both kernels take the 48-byte AxisReductionMeta packed by the plan. Offsets are
// formed in int; the operation has refused layouts whose reachable offsets leave it.
constexpr std::string_view kAxisReductionKernelTemplate = R"({0}
struct AxisReductionMeta {
  unsigned int input_shape[2];
  int input_strides[2];
  int output_strides[2];
  unsigned int _pre_offsets_pad[2];
  unsigned int offsets[4];
};
extern "C" __global__ void axis_reduction_kernel(AxisReductionMeta meta, const {1}* input, {1}* output) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= meta.offsets[3]) return;
  unsigned int axis = meta.offsets[2];
  unsigned int len = axis == 0u ? meta.input_shape[0] : meta.input_shape[1];
  {1} acc = {2};
  for (unsigned int r = 0u; r < len; ++r) {
    int row = axis == 0u ? (int)r : (int)i;
    int col = axis == 0u ? (int)i : (int)r;
    {1} lhs = acc;
    {1} rhs = input[(int)meta.offsets[0] + row * meta.input_strides[0] + col * meta.input_strides[1]];
    acc = {3};
  }
  int out_row = axis == 0u ? 0 : (int)i;
  int out_col = axis == 0u ? (int)i : 0;
  output[(int)meta.offsets[1] + out_row * meta.output_strides[0] + out_col * meta.output_strides[1]] = acc;
}
)";

constexpr std::string_view kMeanAxisKernelTemplate = R"({0}
struct AxisReductionMeta {
  unsigned int input_shape[2];
  int input_strides[2];
  int output_strides[2];
  unsigned int _pre_offsets_pad[2];
  unsigned int offsets[4];
};
extern "C" __global__ void mean_axis_kernel(AxisReductionMeta meta, const {1}* input, {1}* output) {
  unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= meta.offsets[3]) return;
  unsigned int axis = meta.offsets[2];
  unsigned int len = axis == 0u ? meta.input_shape[0] : meta.input_shape[1];
  {1} acc = {2};
  for (unsigned int r = 0u; r < len; ++r) {
    int row = axis == 0u ? (int)r : (int)i;
    int col = axis == 0u ? (int)i : (int)r;
    acc = acc + input[(int)meta.offsets[0] + row * meta.input_strides[0] + col * meta.input_strides[1]];
  }
  int out_row = axis == 0u ? 0 : (int)i;
  int out_col = axis == 0u ? (int)i : 0;
  output[(int)meta.offsets[1] + out_row * meta.output_strides[0] + out_col * meta.output_strides[1]] =
      acc / ({1})len;
}
)";

namespace {

AccelResult<void> require_axis(std::uint64_t axis) {
  if (axis >= 2) return fail(Dispatch{fmt::format("axis {0} is out of bounds for rank-2 reduction", axis)});
  return {};
}

// The fold of `op` along `axis`, or the mean when there is no operator.
AccelResult<SharedKernel> fetch_axis_kernel(const CudaDevice& device, std::uint64_t axis, std::uint32_t block,
                                            std::optional<ReduceOp> op) {
  if (!op)
    return fetch_kernel(device, KernelKey::mean_axis(axis, block), "mean_axis_kernel", kMeanAxisKernelTemplate,
                        {"", "float", "0.0f"});
  const ReduceOperator& o = reduce_operator(*op);
  return fetch_kernel(device, KernelKey::axis_reduction(o.id, axis, block), "axis_reduction_kernel",
                      kAxisReductionKernelTemplate, {"", "float", o.identity, o.combine});
}

AccelResult<F32Buffer> reduce_axis(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                   std::uint64_t axis, std::uint32_t block, std::optional<ReduceOp> op) {
  if (auto r = require_axis(axis); !r) return fail(std::move(r.error()));
  std::array<std::uint64_t, 2> out_shape = layout.shape;
  out_shape[axis] = 1;
  auto out_layout = c_contiguous2(out_shape[0], out_shape[1]);
  if (!out_layout) return fail(std::move(out_layout.error()));
  auto out_len = element_count(out_shape[0], out_shape[1]);
  if (!out_len) return fail(std::move(out_len.error()));
  auto out = infrastructure::cuda_alloc_f32(device, *out_len);
  if (!out) return out;

  const bool aliased = addresses_alias(input.ptr, out->ptr);
  auto plan = validate_axis_reduction_plan(layout, input.len, *out_layout, out->len, axis, block, aliased);
  if (!plan) return fail(std::move(plan.error()));
  if (!*plan) return out;
  if (auto r = require_i32_reach(layout, "input reachable offset"); !r) return fail(std::move(r.error()));
  if (auto r = require_i32_reach(*out_layout, "output reachable offset"); !r) return fail(std::move(r.error()));

  auto kernel = fetch_axis_kernel(device, axis, block, op);
  if (!kernel) return fail(std::move(kernel.error()));
  const AxisReductionMeta meta = (*plan)->meta;
  if (auto r = launch(device, **kernel, linear_config((*plan)->workgroups, block), meta, input.ptr, out->ptr); !r)
    return fail(std::move(r.error()));
  return out;
}

}  // namespace

AccelResult<F32Buffer> cuda_max_axis(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                     std::uint64_t axis, std::uint32_t block) {
  return reduce_axis(device, input, layout, axis, block, ReduceOp::Max);
}

AccelResult<F32Buffer> cuda_sum_axis(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                     std::uint64_t axis, std::uint32_t block) {
  return reduce_axis(device, input, layout, axis, block, ReduceOp::Sum);
}

AccelResult<F32Buffer> cuda_min_axis_unchecked(const CudaDevice& device, const F32Buffer& input,
                                               const nusk::Layout2& layout, std::uint64_t axis,
                                               std::uint32_t block) {
  return reduce_axis(device, input, layout, axis, block, ReduceOp::Min);
}

AccelResult<F32Buffer> cuda_min_axis(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                     std::uint64_t axis) {
  if (auto r = require_axis(axis); !r) return fail(std::move(r.error()));
  if (auto r = require_nonempty_axis(layout.shape[axis], "min_axis", axis); !r) return fail(std::move(r.error()));
  return cuda_min_axis_unchecked(device, input, layout, axis, kBlockWidth);
}

AccelResult<F32Buffer> cuda_mean_axis(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                      std::uint64_t axis, std::uint32_t block) {
  if (auto r = require_axis(axis); !r) return fail(std::move(r.error()));
  if (auto r = require_nonempty_axis(layout.shape[axis], "mean_axis", axis); !r) return fail(std::move(r.error()));
  return reduce_axis(device, input, layout, axis, block, std::nullopt);
}

}  // namespace dravent_cuda::application
