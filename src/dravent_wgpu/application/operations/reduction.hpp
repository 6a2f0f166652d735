#pragma once
// Full reductions of a whole f32 buffer to one element (max, min, sum). Preparation
// creates every buffer, pipeline and bind group up front; the plan is then recorded
// into one encoder and submitted once, and the result stays on the device.
#include <cstdint>
#include <variant>
#include <vector>

#include "dravent_wgpu/application/kernels/reduction.hpp"
#include "dravent_wgpu/application/operations/common.hpp"

namespace dravent_wgpu::application::operations {

using kernels::ReduceOp;

struct ReductionPass {
  SharedPipeline pipeline;
  OwnedBindGroup bind_group;
  WorkgroupGrid workgroups;  // the pass's workgroup count on the device's grid
};

// Nothing to run: the output already holds the identity of an empty input.
struct UploadedReduction {};
// The max or min of a one-element input: its element is copied into the output.
struct CopySingleReduction {
  infrastructure::SharedBuffer source;
  std::uint64_t copy_size = 4;
};
using ReductionPasses = std::vector<ReductionPass>;

struct PreparedReduction {
  std::variant<UploadedReduction, CopySingleReduction, ReductionPasses> kind;
  // One buffer per pass (pass k writes k, pass k + 1 reads it); the last one has one
  // element and receives the result.
  std::vector<WgpuBuffer> outputs;
};

// "reduction block width {0} must be a power of two"; "WGPU reduction input buffer
// belongs to a different device"; canary; allocation, pipeline, dispatch-size and
// bind-group errors.
AccelResult<PreparedReduction> prepare_reduction(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                                 std::uint32_t block_width, ReduceOp op);
AccelResult<PreparedReduction> prepare_max_reduction(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                                     std::uint32_t block_width);
AccelResult<PreparedReduction> prepare_min_reduction(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                                     std::uint32_t block_width);
AccelResult<PreparedReduction> prepare_sum_reduction(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                                     std::uint32_t block_width);

// Records the plan into the caller's open encoder; `destination` is the plan's last
// output.
void encode_prepared_reduction(const PreparedReduction& plan, WGPUCommandEncoder encoder,
                               const WgpuBuffer& destination);
// The plan's last output, or the stop "invariant: prepared reduction always owns a
// 1-element output".
const WgpuBuffer& prepared_reduction_result(const PreparedReduction& plan);
// One encoder "dravent-prepared-reduction", submitted without waiting (nothing for an
// uploaded plan).
void submit_prepared_reduction(const PreparedReduction& plan, const WebgpuDeviceContext& ctx);
// Removes and returns the result; the rest of the plan goes with the call.
WgpuBuffer take_reduction_output(PreparedReduction plan);

// A new one-element buffer holding the reduction of all of the input's elements.
AccelResult<WgpuBuffer> webgpu_max(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                   std::uint32_t block_width);
AccelResult<WgpuBuffer> webgpu_min(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                   std::uint32_t block_width);
AccelResult<WgpuBuffer> webgpu_sum(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                   std::uint32_t block_width);

}  // namespace dravent_wgpu::application::operations
