#pragma once
// Products of a CSR matrix held on a WebGPU device with a dense operand: y = A·x with
// one invocation per row, and C = A·B (B any rank-2 strided matrix) with one
// invocation per element of C. Each call builds a prepared dispatch, runs it once
// (one pass, submitted without waiting) and drops it. Rows longer than one segment
// take one invocation per segment and a second pass adding the partial sums.
#include <cstdint>
#include <string_view>
#include <vector>

#include "dravent_wgpu/application/pipeline.hpp"
#include "dravent_wgpu/infrastructure/csr_transfer.hpp"
#include "dravent_wgpu/infrastructure/pool.hpp"
#include "dravent_wgpu/infrastructure/stream.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application {

using infrastructure::WgpuBuffer;
using infrastructure::WgpuSparseStorage;

inline constexpr std::string_view kSpmvPreparedLabel = "dravent-spmv-prepared";
inline constexpr std::string_view kSpmmPreparedLabel = "dravent-spmm-prepared";

// Everything one sparse pass needs, owned: its own copy of the device handle (so the
// device's parts live until the record goes), the pipeline, the bind group, the
// uniform lease and the workgroups. `label` names the bind group, encoder and pass.
// Members go in reverse order, so the device copy is given up last; the lease
// returns to the uniform pool.
struct PreparedSparseDispatch {
  WebgpuDeviceContext device;
  SharedPipeline pipeline;
  infrastructure::OwnedBindGroup bind_group;
  infrastructure::BufferLease uniform;
  infrastructure::WorkgroupGrid workgroups;
  std::string_view label;
  // One-element stand-ins bound where an operand is empty (nothing reads them, but an
  // empty buffer cannot be bound).
  std::vector<WgpuBuffer> placeholders;
};

// Records one pass on the record's device and submits it without waiting.
void run_prepared_sparse_dispatch(const PreparedSparseDispatch& prepared);

// Segments of kSparseSegment stored entries that cover the longest row (at least 1).
std::uint32_t row_segments(const WgpuSparseStorage& matrix);

// The spmv pass writing y from x (cols elements): rows elements with one segment per
// row, else rows · segments partial sums, row-major. Expects rows > 0.
AccelResult<PreparedSparseDispatch> prepare_spmv_dispatch(const WebgpuDeviceContext& ctx,
                                                          const WgpuSparseStorage& matrix, const WgpuBuffer& x,
                                                          const WgpuBuffer& y, std::uint32_t segments);
// The spmm pass writing c (rows·n elements, row-major, times `segments` partial sums
// per element when a row needs several) from b read through `b_layout` ([cols, n],
// checked against b's buffer by the caller). Expects rows·n > 0.
AccelResult<PreparedSparseDispatch> prepare_spmm_dispatch(const WebgpuDeviceContext& ctx,
                                                          const WgpuSparseStorage& matrix, const WgpuBuffer& b,
                                                          const nusk::Layout2& b_layout, const WgpuBuffer& c,
                                                          std::uint32_t segments);

// y = A·x: a new buffer of rows elements. `LengthMismatch` {cols, x.len} when x does
// not have cols elements. An empty x (cols = 0) gives rows zeros.
AccelResult<WgpuBuffer> webgpu_spmv(const WebgpuDeviceContext& ctx, const WgpuSparseStorage& matrix,
                                    const WgpuBuffer& x);
// C = A·B for B of shape [k, n]: a new row-major buffer of rows·n elements.
// `LengthMismatch` {cols, k} when k ≠ cols; B's layout is looked at only when the
// output is not empty. A C-contiguous B (extent-1 axes ignored, any offset) takes the
// kernel without stride arithmetic.
AccelResult<WgpuBuffer> webgpu_spmm(const WebgpuDeviceContext& ctx, const WgpuSparseStorage& matrix,
                                    const WgpuBuffer& b, const nusk::Layout2& b_layout);

}  // namespace dravent_wgpu::application
