#pragma once
// Turning a compiled pipeline and its buffers into GPU work: workgroup counts and
// their 2-D fold, bind groups, compute passes, submission with and without checks,
// the matrix layout uniforms, and the command stream that duplicates a buffer.
//
// The rule of the backend: submit and return. The host waits only where data leaves
// the GPU (read-backs) or must be complete before the next step (copy_buffer).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/pool.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::infrastructure {

// ⌈n / w⌉; `Dispatch` "dispatch size {n} exceeds u32 workgroup range" above u32.
AccelResult<std::uint32_t> workgroup_count(std::uint64_t n, std::uint32_t w);
// (tile, rows) = (min(w, 64), w / min(w, 64)).
std::pair<std::uint32_t, std::uint32_t> split_workgroups(std::uint32_t w);

// A one-dimensional workgroup count laid out on the device's grid: counts above the
// per-dimension maximum are folded into x = max, y = ⌈count / x⌉. Kernels take their
// linear workgroup index as workgroup_id.y * num_workgroups.x + workgroup_id.x and
// leave at once past the count. A kernel that runs the count once per chunk of its
// work takes the chunk from the third dimension, `z` deep.
struct WorkgroupGrid {
  std::uint32_t x = 0;
  std::uint32_t y = 1;
  std::uint32_t count = 0;  // the linear count the grid covers
  std::uint32_t z = 1;
  bool operator==(const WorkgroupGrid&) const = default;
};
// `Dispatch` "workgroup count {count} exceeds the {max} x {max} dispatch grid" when
// even the fold cannot hold it.
AccelResult<WorkgroupGrid> fold_workgroups(std::uint32_t count, std::uint32_t max_per_dimension);
// workgroup_count(n, w) folded with the device's maxComputeWorkgroupsPerDimension.
AccelResult<WorkgroupGrid> workgroup_grid(const WebgpuDeviceContext& ctx, std::uint64_t n, std::uint32_t w);

// One whole-buffer binding (offset 0, whole size) unless told otherwise.
struct BindEntry {
  std::uint32_t binding = 0;
  WGPUBuffer buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t size = WGPU_WHOLE_SIZE;
};
inline BindEntry bind(std::uint32_t binding, const WgpuBuffer& b) { return BindEntry{binding, b.buffer->raw}; }
inline BindEntry bind(std::uint32_t binding, const BufferObject& b) { return BindEntry{binding, b.raw}; }

OwnedCommandEncoder create_encoder(const WebgpuDeviceContext& ctx, std::string_view label);
OwnedCommandBuffer finish_encoder(OwnedCommandEncoder& encoder, std::string_view label);
// Submits on the queue and returns the submission index.
WGPUSubmissionIndex submit_command_buffer(const WebgpuDeviceContext& ctx, OwnedCommandBuffer commands);

// A bind group on the pipeline's bind-group layout 0, unchecked: its errors surface
// in the caller's capture.
OwnedBindGroup create_bind_group(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline,
                                 std::string_view label, std::span<const BindEntry> entries);
// Checked: `Dispatch` "<label> bind-group creation failed: <text>".
AccelResult<OwnedBindGroup> create_bind_group_checked(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline,
                                                      std::string_view label, std::span<const BindEntry> entries);
// Bindings 0-2 the storage buffers a, b, out; 3-5 the three uniform leases.
OwnedBindGroup create_matrix_bind_group(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline,
                                        std::string_view label, const WgpuBuffer& a, const WgpuBuffer& b,
                                        const WgpuBuffer& out, const std::array<BufferLease, 3>& layouts);

// Records one compute pass (pipeline, bind group 0, dispatch) into the caller's
// encoder, which stays open.
void encode_dispatch_1d(WGPUCommandEncoder encoder, const PipelineObject& pipeline, WGPUBindGroup group,
                        WorkgroupGrid grid, std::string_view pass_label);
void record_compute_dispatch(WGPUCommandEncoder encoder, const PipelineObject& pipeline, WGPUBindGroup group,
                             std::string_view pass_label, std::uint32_t x, std::uint32_t y,
                             std::uint32_t z = 1);

// Bind group, encoder and pass labelled `label`, one dispatch, submitted without
// waiting. An error of this work stops the operation before the submit.
void dispatch_once(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline, std::string_view label,
                   std::span<const BindEntry> entries, WorkgroupGrid grid);

// Finishes and submits the encoder only when nothing went wrong while encoding:
// `Dispatch` "<label> submission failed: <text>" otherwise.
AccelResult<WGPUSubmissionIndex> submit_checked(const WebgpuDeviceContext& ctx, std::string_view label,
                                                OwnedCommandEncoder encoder);

// The 32-byte uniform of the matrix kernels: u32 rows, cols; i32 row and column
// strides; u32 offset; 12 zero bytes (all little-endian). Fields that do not fit
// are `Dispatch` "dimension|stride|offset {value} exceeds u32|i32 range".
using MatrixLayoutBlock = std::array<std::byte, 32>;
AccelResult<MatrixLayoutBlock> to_gpu_matrix_layout(const nusk::Layout2& layout);
// Three 32-byte uniform leases holding the layouts of a, b and out, in that order.
// `out_mode` is the word after out's offset, which tells the product kernel how to
// meet the output (0 overwrites it; its other modes are the product's).
AccelResult<std::array<BufferLease, 3>> write_layout_uniforms(const WebgpuDeviceContext& ctx,
                                                              const nusk::Layout2& a, const nusk::Layout2& b,
                                                              const nusk::Layout2& out, std::uint32_t out_mode = 0);
// A little-endian word of a block past its offset: out's mode (byte 20), and the
// products' batch stride (24) and item count (28).
void set_matrix_word(MatrixLayoutBlock& block, std::size_t at, std::uint32_t value);
// Three 32-byte uniform leases holding the given blocks, in order.
AccelResult<std::array<BufferLease, 3>> write_matrix_blocks(const WebgpuDeviceContext& ctx,
                                                            const std::array<MatrixLayoutBlock, 3>& blocks);

// An open encoder plus the leases that must live until it is finished or dropped.
struct CommandStream {
  WebgpuDeviceContext ctx;
  OwnedCommandEncoder encoder;
  std::vector<BufferLease> retained;
};
CommandStream open_command_stream(const WebgpuDeviceContext& ctx);

// A new buffer holding a copy of `source`, complete when returned (the device has
// finished the copy).
AccelResult<WgpuBuffer> copy_buffer(const WebgpuDeviceContext& ctx, const WgpuBuffer& source, std::uint64_t n);

}  // namespace dravent_wgpu::infrastructure
