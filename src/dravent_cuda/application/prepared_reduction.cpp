/*
 * Builds and runs a multi-pass reduction of a float buffer to one value by sum or maximum.
 * Preparation fixes the chain of passes and allocates one output buffer for each; running launches
 * them in order, each pass reading the buffer the one before it wrote. The result stays in the
 * plan's last buffer until take_prepared_output moves it out.
 */
#include "dravent_cuda/application/prepared_reduction.hpp"

#include <span>

#include "base/stop.hpp"
#include "dravent_core/domain/plan.hpp"

namespace dravent_cuda::application {

using namespace dravent_core::domain;

namespace {

AccelResult<CudaPreparedReduction> prepare(const CudaDevice& device, std::uint64_t n, std::uint32_t block,
                                           ReduceOp op) {
  if (auto r = validate_reduction_block_width(block); !r) return fail(std::move(r.error()));
  CudaPreparedReduction plan;
  if (n == 0) {
    // An empty input gets no passes, just a buffer already holding the operator's identity, so
    // running the plan does nothing and taking its output still works.
    const float identity = reduce_operator(op).identity_value;
    auto buffer = infrastructure::cuda_upload_f32(device, std::span<const float>(&identity, 1));
    if (!buffer) return fail(std::move(buffer.error()));
    plan.buffers.push_back(std::move(*buffer));
    plan.device = device;
    plan.block = block;
    return plan;
  }

  const std::uint64_t pass_count = reduction_pass_count(n, block);
  plan.passes.reserve(pass_count);
  plan.buffers.reserve(pass_count);
  auto kernel = fetch_reduction_kernel(device, op, block);
  if (!kernel) return fail(std::move(kernel.error()));
  // Each pass's group count becomes the next pass's length until one group is left: 65,536
  // elements with a block of 256 take two passes, of 256 groups and then 1.
  for (std::uint64_t v = n;;) {
    auto grid = infrastructure::grid_size(v, block);
    if (!grid) return fail(std::move(grid.error()));
    // Only the final one-element buffer starts zeroed; the others are overwritten whole.
    auto out = *grid == 1 ? infrastructure::cuda_alloc_zeroed(device, 1)
                          : infrastructure::cuda_alloc_f32(device, *grid);
    if (!out) return fail(std::move(out.error()));
    auto len = narrow_to_u32(v, "CUDA reduction length");
    if (!len) return fail(std::move(len.error()));
    // Passes and buffers grow together, so buffers[i] is the output of passes[i]; the run relies
    // on that pairing.
    plan.passes.push_back(ReductionPass{*kernel, *grid, *len});
    plan.buffers.push_back(std::move(*out));
    if (*grid == 1) break;
    v = *grid;
  }
  plan.device = device;
  plan.block = block;
  return plan;
}

}  // namespace

// Fixes the release order whatever the members' declaration order: device handle first, then the
// passes with their kernels, then the buffers.
CudaPreparedReduction::~CudaPreparedReduction() {
  device = CudaDevice{};
  passes.clear();
  buffers.clear();
}

AccelResult<CudaPreparedReduction> prepare_max_reduction(const CudaDevice& device, std::uint64_t n,
                                                         std::uint32_t block) {
  return prepare(device, n, block, ReduceOp::Max);
}

AccelResult<CudaPreparedReduction> prepare_sum_reduction(const CudaDevice& device, std::uint64_t n,
                                                         std::uint32_t block) {
  return prepare(device, n, block, ReduceOp::Sum);
}

AccelResult<void> run_prepared_reduction(const CudaPreparedReduction& plan, const F32Buffer& input) {
  // No passes means a plan for zero elements, whose input is not looked at.
  if (plan.passes.empty()) return {};
  // The first pass reads `len` elements of the input.
  DRAVENT_INVARIANT(input.len >= plan.passes.front().len);
  for (std::size_t i = 0; i < plan.passes.size(); ++i) {
    const ReductionPass& pass = plan.passes[i];
    const CUdeviceptr source = i == 0 ? input.ptr : plan.buffers[i - 1].ptr;
    if (auto r = launch(plan.device, *pass.kernel, linear_config(pass.grid, plan.block), source,
                        plan.buffers[i].ptr, pass.len);
        !r)
      return r;
  }
  return {};
}

// Consumes the plan: the last buffer goes to the caller and the intermediate ones are released
// with the plan.
F32Buffer take_prepared_output(CudaPreparedReduction plan) {
  if (plan.buffers.empty()) base::stop("invariant: prepared reduction always owns an output");
  F32Buffer out = std::move(plan.buffers.back());
  plan.buffers.pop_back();
  return out;
}

}  // namespace dravent_cuda::application
