#include "dravent_cuda/application/axis_reduction.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_core/domain/plan.hpp"
#include "dravent_cuda/application/reduction.hpp"

namespace dravent_cuda::application {

using namespace dravent_core::domain;

// Both kernels come from one template and take the 48-byte AxisReductionMeta packed
// by the plan, then the chunk geometry. One thread folds one chunk of at most
// `chunk_len` elements of one line, in index order. With one chunk per line it
// writes the line's result (after `finish`) where the meta's output layout puts it;
// otherwise it writes its partial into a C-contiguous [chunks, lines] scratch, which
// the next pass reduces along axis 0 the same way. A long line is therefore summed
// as a tree of short ordered runs, never as one run whose total stops growing once
// it dwarfs each element (a run of ones stalls at 2^24 in f32). Offsets are formed
// in int; the operation has refused layouts whose reachable offsets leave it.
constexpr std::string_view kAxisReductionKernelTemplate = R"({0}
struct AxisReductionMeta {
  unsigned int input_shape[2];
  int input_strides[2];
  int output_strides[2];
  unsigned int _pre_offsets_pad[2];
  unsigned int offsets[4];
};
extern "C" __global__ void {2}(AxisReductionMeta meta, const {1}* input, {1}* output, unsigned int chunk_len,
                               unsigned int chunks, unsigned int count) {
  unsigned int lines = meta.offsets[3];
  unsigned long long w = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (w >= (unsigned long long)lines * chunks) return;
  unsigned int line = (unsigned int)(w % lines);
  unsigned int chunk = (unsigned int)(w / lines);
  unsigned int axis = meta.offsets[2];
  unsigned int len = axis == 0u ? meta.input_shape[0] : meta.input_shape[1];
  unsigned int begin = chunk * chunk_len;
  unsigned int end = len - begin > chunk_len ? begin + chunk_len : len;
  {1} acc = {3};
  for (unsigned int r = begin; r < end; ++r) {
    int row = axis == 0u ? (int)r : (int)line;
    int col = axis == 0u ? (int)line : (int)r;
    {1} lhs = acc;
    {1} rhs = input[(int)meta.offsets[0] + row * meta.input_strides[0] + col * meta.input_strides[1]];
    acc = {4};
  }
  if (chunks != 1u) {
    output[chunk * lines + line] = acc;
    return;
  }
  (void)count;
  int out_row = axis == 0u ? 0 : (int)line;
  int out_col = axis == 0u ? (int)line : 0;
  output[(int)meta.offsets[1] + out_row * meta.output_strides[0] + out_col * meta.output_strides[1]] = {5};
}
)";

namespace {

// Elements one thread folds in order. Short lines stay one ordered run, as they were;
// a longer one becomes ceil(len / 128) runs per pass, so the rounding error of a sum
// grows with 128 times the number of passes (log base 128 of the length), not with
// the length.
constexpr std::uint32_t kAxisChunk = 128;

constexpr std::string_view kKeepAccumulator = "acc";
constexpr std::string_view kMeanOfAccumulator = "acc / (float)count";

AccelResult<void> require_axis(std::uint64_t axis) {
  if (axis >= 2) return fail(Dispatch{fmt::format("axis {0} is out of bounds for rank-2 reduction", axis)});
  return {};
}

// The fold of `op` along `axis`, or the mean when there is no operator.
AccelResult<SharedKernel> fetch_axis_kernel(const CudaDevice& device, std::uint64_t axis, std::uint32_t block,
                                            std::optional<ReduceOp> op) {
  if (!op) {
    return fetch_kernel(device, KernelKey::mean_axis(axis, block), "mean_axis_kernel", kAxisReductionKernelTemplate,
                        {"", "float", "mean_axis_kernel", "0.0f", "lhs + rhs", kMeanOfAccumulator});
  }
  const ReduceOperator& o = reduce_operator(*op);
  return fetch_kernel(device, KernelKey::axis_reduction(o.id, axis, block), "axis_reduction_kernel",
                      kAxisReductionKernelTemplate,
                      {"", "float", "axis_reduction_kernel", o.identity, o.combine, kKeepAccumulator});
}

// One launch: the meta of its input, how many chunks each line has, and where it
// reads and writes.
struct AxisPass {
  AxisReductionMeta meta;
  std::uint32_t chunks;
  std::uint32_t blocks;
  CUdeviceptr source;
  CUdeviceptr target;
};

std::uint64_t chunk_count(std::uint64_t len) { return len <= kAxisChunk ? 1 : (len + kAxisChunk - 1) / kAxisChunk; }

AccelResult<std::uint32_t> pass_blocks(std::uint64_t lines, std::uint64_t chunks, std::uint32_t block) {
  auto blocks = infrastructure::grid_size(lines * chunks, block);
  if (!blocks) return blocks;
  if (*blocks > infrastructure::kMaxGridX)
    return fail(Dispatch{fmt::format("dispatch size {0} exceeds the grid's x range", lines * chunks)});
  return blocks;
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

  // Every pass is planned, and its scratch allocated, before the first launch. The
  // output holds element i of the result at offset i for either axis, so the passes
  // over the [chunks, lines] partials reduce along axis 0 into a [1, lines] layout.
  const std::uint64_t lines = *out_len;
  const std::uint64_t len = layout.shape[axis];
  std::vector<AxisPass> passes;
  std::vector<F32Buffer> scratch;
  AxisReductionMeta meta = (*plan)->meta;
  CUdeviceptr source = input.ptr;
  for (std::uint64_t n = len;;) {
    const std::uint64_t chunks = chunk_count(n);
    auto blocks = pass_blocks(lines, chunks, block);
    if (!blocks) return fail(std::move(blocks.error()));
    if (chunks == 1) {
      passes.push_back(AxisPass{meta, 1, *blocks, source, out->ptr});
      break;
    }
    auto partial_layout = c_contiguous2(chunks, lines);
    if (!partial_layout) return fail(std::move(partial_layout.error()));
    if (auto r = require_i32_reach(*partial_layout, "axis reduction partial offset"); !r)
      return fail(std::move(r.error()));
    auto partials = infrastructure::cuda_alloc_f32(device, chunks * lines);
    if (!partials) return fail(std::move(partials.error()));
    auto final_layout = c_contiguous2(1, lines);
    if (!final_layout) return fail(std::move(final_layout.error()));
    auto next = validate_axis_reduction_plan(*partial_layout, partials->len, *final_layout, out->len, 0, block, false);
    if (!next) return fail(std::move(next.error()));
    if (!*next) base::stop("invariant: a line with partials has work left");
    passes.push_back(AxisPass{meta, static_cast<std::uint32_t>(chunks), *blocks, source, partials->ptr});
    meta = (*next)->meta;
    source = partials->ptr;
    scratch.push_back(std::move(*partials));
    n = chunks;
  }

  const auto count = static_cast<std::uint32_t>(len);  // narrowed by the plan as the input extent
  // A mean sums its partials and divides once, in the pass that writes the result.
  const std::optional<ReduceOp> partial_op = op ? op : std::optional<ReduceOp>(ReduceOp::Sum);
  for (const AxisPass& pass : passes) {
    const bool last = &pass == &passes.back();
    auto kernel = fetch_axis_kernel(device, pass.meta.offsets[2], block, last ? op : partial_op);
    if (!kernel) return fail(std::move(kernel.error()));
    if (auto r = launch(device, **kernel, linear_config(pass.blocks, block), pass.meta, pass.source, pass.target,
                        kAxisChunk, pass.chunks, count);
        !r)
      return fail(std::move(r.error()));
  }
  return out;  // the scratch goes now; the frees are queued behind the passes that use it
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
