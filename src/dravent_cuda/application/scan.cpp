#include "dravent_cuda/application/scan.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "dravent_core/domain/plan.hpp"

namespace dravent_cuda::application {

using namespace dravent_core::domain;

// The offsets are formed in int and handed out as unsigned; the operation has refused
// layouts whose reachable offsets leave that range. A block scans the lines blockIdx.x,
// blockIdx.x + gridDim.x, ..., so more lines than the grid's x range still get done;
// each lane reads back only its own slot of `partial`, so a line's slots can be
// rewritten by the next line without a further barrier.
//
// Rounding: each element is its in-chunk running sum (at most ceil(len / B) terms,
// added in order) plus the ordered sum of the B earlier chunk totals, so its error
// is within that of a sequential f32 sum of the line's prefix, and a long line of
// moderate values keeps growing where a single running sum would stall (ones stop
// at 2^24 in f32).
constexpr std::string_view kScanKernelTemplate = R"({0}
struct AxisScanMeta {
  unsigned int input_shape[2];
  int input_strides[2];
  int output_strides[2];
  unsigned int _pre_offsets_pad[2];
  unsigned int offsets[4];
};
__device__ __forceinline__ unsigned int source_offset(const AxisScanMeta& meta, unsigned int row, unsigned int col) {
  return (unsigned int)((int)meta.offsets[0] + (int)row * meta.input_strides[0] + (int)col * meta.input_strides[1]);
}
__device__ __forceinline__ unsigned int dest_offset(const AxisScanMeta& meta, unsigned int row, unsigned int col) {
  return (unsigned int)((int)meta.offsets[1] + (int)row * meta.output_strides[0] + (int)col * meta.output_strides[1]);
}
extern "C" __global__ void {2}(AxisScanMeta meta, const {1}* input, {1}* output) {
  extern __shared__ {1} partial[];
  unsigned int lane = threadIdx.x;
  for (unsigned int line = blockIdx.x; line < meta.offsets[3]; line += gridDim.x) {
  unsigned int axis = meta.offsets[2] & 1u;
  bool reverse = (meta.offsets[2] & 2u) != 0u;
  unsigned int len = axis == 0u ? meta.input_shape[0] : meta.input_shape[1];
  unsigned int chunk_len = (len + {3}u - 1u) / {3}u;
  unsigned int start = lane * chunk_len;
  unsigned int end = start + chunk_len < len ? start + chunk_len : len;

  {1} local_acc = {4};
  for (unsigned int s = start; s < end; ++s) {
    unsigned int idx = reverse ? len - 1u - s : s;
    unsigned int row = axis == 0u ? idx : line;
    unsigned int col = axis == 0u ? line : idx;
    {1} lhs = local_acc;
    {1} rhs = input[source_offset(meta, row, col)];
    local_acc = {5};
    output[dest_offset(meta, row, col)] = local_acc;
  }
  partial[lane] = local_acc;
  __syncthreads();

  if (lane == 0u) {
    {1} prefix = {4};
    for (unsigned int chunk = 0u; chunk < {3}u; ++chunk) {
      {1} total = partial[chunk];
      partial[chunk] = prefix;
      {1} lhs = prefix;
      {1} rhs = total;
      prefix = {5};
    }
  }
  __syncthreads();

  {1} prefix = partial[lane];
  for (unsigned int s = start; s < end; ++s) {
    unsigned int idx = reverse ? len - 1u - s : s;
    unsigned int row = axis == 0u ? idx : line;
    unsigned int col = axis == 0u ? line : idx;
    unsigned int at = dest_offset(meta, row, col);
    {1} lhs = prefix;
    {1} rhs = output[at];
    output[at] = {5};
  }
  }
}
)";

AccelResult<F32Buffer> cuda_cumsum(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                   std::uint64_t axis, bool reverse, std::uint32_t block) {
  const auto [rows, cols] = layout.shape;
  if (rows == 0 || cols == 0) return infrastructure::cuda_alloc_zeroed(device, 0);
  auto count = element_count(rows, cols);
  if (!count) return fail(std::move(count.error()));
  auto out_layout = c_contiguous2(rows, cols);
  if (!out_layout) return fail(std::move(out_layout.error()));
  auto out = infrastructure::cuda_alloc_f32(device, *count);
  if (!out) return out;

  const bool aliased = addresses_alias(input.ptr, out->ptr);
  auto plan = validate_scan_plan(layout, input.len, *out_layout, out->len, axis, reverse, block, aliased);
  if (!plan) return fail(std::move(plan.error()));
  if (!*plan) return out;
  if (auto r = require_i32_reach(layout, "input reachable offset"); !r) return fail(std::move(r.error()));
  if (auto r = require_i32_reach(*out_layout, "output reachable offset"); !r) return fail(std::move(r.error()));

  const std::string width = fmt::format("{0}", block);
  const auto direction = reverse ? infrastructure::ScanDirection::Reverse : infrastructure::ScanDirection::Forward;
  auto kernel = fetch_kernel(device, KernelKey::axis_scan(infrastructure::kernel_ids::kScan, direction, axis, block),
                             "scan_kernel", kScanKernelTemplate, {"", "float", "scan_kernel", width, "0.0f", "lhs + rhs"});
  if (!kernel) return fail(std::move(kernel.error()));
  if (block >= (1u << 30)) return fail(Dispatch{"scan shared-memory byte count overflows u32"});

  const std::array<CUdeviceptr, 2> addresses{input.ptr, out->ptr};
  const std::uint32_t blocks = std::min((*plan)->dispatch_count, infrastructure::kMaxGridX);
  const infrastructure::ParamsLaunchGeometry geometry{block, blocks, 4 * block};
  if (auto r = infrastructure::cuda_launch_with_params(device, *kernel, geometry, (*plan)->meta, addresses); !r)
    return fail(std::move(r.error()));
  return out;
}

}  // namespace dravent_cuda::application
