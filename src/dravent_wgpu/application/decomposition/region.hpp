#pragma once
// Moving a rectangular region of a dense row-major device matrix to and from the host.
// A region is not contiguous in memory, so both directions pass through a compact
// device buffer (rows × cols, row-major, no gaps) that the blocked driver allocates
// once per factorisation:
// - a read gathers the region into the compact buffer, copies it to a staging buffer
//   and waits (30 s at most) for the mapping;
// - a write queue-writes the host rows into the compact buffer and scatters them into
//   the matrix, without waiting.
// Both rely on the queue's order for everything submitted before them.
#include <cstdint>
#include <span>
#include <vector>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_wgpu/application/decomposition/kernels.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"

namespace dravent_wgpu::application::decomposition {

using dravent_core::domain::decomposition::blocked::MatrixRegion;
using infrastructure::WgpuBuffer;

// The five fields narrowed to u32 in order; `Transfer` "region <field> <value> exceeds u32".
AccelResult<RegionCopyMeta> region_copy_params(const MatrixRegion& region);

// On success `host` holds exactly rows × cols values in compact layout; an empty
// region empties it without device work. On failure `host` is left as it was.
AccelResult<void> download_matrix_region_compact(const WebgpuDeviceContext& ctx, const WgpuBuffer& matrix,
                                                 const WgpuBuffer& compact, const MatrixRegion& region,
                                                 std::vector<float>& host);

// `host` must hold rows × cols values in compact layout. An empty region does nothing.
AccelResult<void> write_matrix_region_compact(const WebgpuDeviceContext& ctx, const WgpuBuffer& matrix,
                                              const WgpuBuffer& compact, std::span<const float> host,
                                              const MatrixRegion& region);

}  // namespace dravent_wgpu::application::decomposition
