#pragma once
// Small steps every WebGPU operation shares: the alias test, uniform leases written
// through the queue, bind groups and submissions whose errors stop the operation
// (wgpu-native would end the process on the submit of a failed encoding), and the
// workgroup grid of an already computed count.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "dravent_core/domain/plan.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/capture.hpp"
#include "dravent_wgpu/infrastructure/device.hpp"
#include "dravent_wgpu/infrastructure/pool.hpp"
#include "dravent_wgpu/infrastructure/stream.hpp"

namespace dravent_wgpu::application::operations {

using dravent_core::domain::AccelResult;
using dravent_core::domain::AcceleratorError;
using infrastructure::BindEntry;
using infrastructure::BufferLease;
using infrastructure::OwnedBindGroup;
using infrastructure::PipelineObject;
using infrastructure::SharedPipeline;
using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;
using infrastructure::WorkgroupGrid;

// Same handle, or two handles of one underlying WebGPU buffer.
bool buffers_alias(const WgpuBuffer& a, const WgpuBuffer& b);
// `Dispatch` "output buffer must not alias <name> input".
AcceleratorError alias_error(std::string_view name);

// `Dispatch` "WGPU <name> buffer belongs to a different device". wgpu-native lets a
// buffer of one device be bound on another without any error, so every operation
// checks its operands itself.
AccelResult<void> require_same_device(const WebgpuDeviceContext& ctx, const WgpuBuffer& b, std::string_view name);

// A count of workgroups laid out on the device's dispatch grid.
AccelResult<WorkgroupGrid> fold_on_device(const WebgpuDeviceContext& ctx, std::uint32_t count);

// Runs `run(first, depth)` for chunks [0, chunks) of a pass whose workgroups take
// their chunk from the grid's z, in slices no deeper than the device allows, each
// over the part of the axis from chunk `first` on (see `axis_from`); the first error
// ends it.
template <typename Run>
AccelResult<void> for_grid_slices(const WebgpuDeviceContext& ctx, std::uint64_t chunks, Run&& run) {
  const std::uint64_t max_depth = infrastructure::device_limits(ctx).maxComputeWorkgroupsPerDimension;
  for (std::uint64_t first = 0; first < chunks; first += max_depth) {
    if (auto r = run(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(std::min(max_depth, chunks - first)));
        !r)
      return r;
  }
  return {};
}

// The view of an axis kernel's plan that drops the first `dropped` positions of axis
// `a`, its input and output starting `in_skip` and `out_skip` positions further along
// it. The new starts are offsets of elements that exist, so within u32.
template <std::derived_from<dravent_core::domain::AxisMetaBlock> Meta>
Meta axis_from(Meta meta, std::size_t a, std::uint64_t dropped, std::uint64_t in_skip, std::uint64_t out_skip) {
  meta.input_shape[a] -= static_cast<std::uint32_t>(dropped);
  meta.offsets[0] =
      static_cast<std::uint32_t>(meta.offsets[0] + static_cast<std::int64_t>(in_skip) * meta.input_strides[a]);
  meta.offsets[1] =
      static_cast<std::uint32_t>(meta.offsets[1] + static_cast<std::int64_t>(out_skip) * meta.output_strides[a]);
  return meta;
}

// A pooled uniform of `bytes.size()` bytes holding `bytes` at offset 0 (queued ahead of
// any later submission).
AccelResult<BufferLease> leased_uniform(const WebgpuDeviceContext& ctx, std::span<const std::byte> bytes,
                                        std::string_view label);

// A bind group on layout 0 of the pipeline; an error stops the operation.
OwnedBindGroup bind_group_or_stop(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline,
                                  std::string_view label, std::span<const BindEntry> entries);

// Creates an encoder labelled `label`, lets `encode` record into it, finishes and
// submits without waiting. Errors raised meanwhile stop the operation before the submit.
template <typename Encode>
void record_and_submit(const WebgpuDeviceContext& ctx, std::string_view label, Encode&& encode) {
  infrastructure::ErrorCapture capture;
  infrastructure::OwnedCommandEncoder encoder = infrastructure::create_encoder(ctx, label);
  encode(encoder.get());
  infrastructure::OwnedCommandBuffer commands = infrastructure::finish_encoder(encoder, label);
  infrastructure::stop_on_errors(capture, label);
  infrastructure::submit_command_buffer(ctx, std::move(commands));
  infrastructure::stop_on_errors(capture, label);
}

}  // namespace dravent_wgpu::application::operations
