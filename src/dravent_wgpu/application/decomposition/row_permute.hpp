#pragma once
// The row moves of a blocked LU panel on a WebGPU device: one submission of two
// dispatches of "dravent-lu-row-permute", the moved rows gathered into the scratch
// buffer by an index table uploaded with the call, then scattered to their new places.
// Both dispatches see the matrix as it was before the call for every row they read.
#include <string>
#include <string_view>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"

namespace dravent_wgpu::application::decomposition {

inline constexpr std::string_view kRowPermuteLabel = "dravent-lu-row-permute";

// The kernel text of one phase: 0 copies source rows into the scratch, 1 copies the
// scratch into the destination rows.
std::string row_permute_wgsl(std::uint32_t phase);

// Applies `moves` to the row-major matrix (stride columns, every named row inside
// it) through `scratch`. Fields that do not fit the kernel's u32 indices are
// `Dispatch` "<name> <value> exceeds u32"; a short scratch is `Transfer`. Submitted
// without waiting; nothing for an empty move list.
dravent_core::domain::AccelResult<void> webgpu_permute_rows(
    const infrastructure::WebgpuDeviceContext& ctx, infrastructure::WgpuBuffer& matrix,
    const dravent_core::domain::decomposition::blocked::RowPermutation& moves,
    const infrastructure::WgpuBuffer& scratch);

}  // namespace dravent_wgpu::application::decomposition
