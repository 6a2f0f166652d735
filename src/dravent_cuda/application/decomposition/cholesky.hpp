#pragma once
// Cholesky A = L·Lᵀ of a symmetric positive-definite device matrix: host panels, SYRK
// trailing updates on the device, then the strict upper triangle cleared.
#include <cstdint>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_cuda/application/common.hpp"
#include "nusk/array.hpp"
#include "nusk/layout.hpp"

namespace dravent_cuda::application::decomposition {

// What `cuda_cholesky` hands to the dispatcher.
struct DeviceCholeskyFactor {
  nusk::OwnedArray2 host_factor;  // L, [n, n], exact zeros above the diagonal
  F32Buffer factor;               // the same values on the device
  std::uint64_t n = 0;
};

// The checks and copy of `cuda_lu` (operation name "cholesky"), the blocked
// factorisation with blocks of min(n, 64) columns, then a download, the upper
// triangle zeroed on the host, and an upload over the device factor.
AccelResult<DeviceCholeskyFactor> cuda_cholesky(const CudaDevice& device, const F32Buffer& operand,
                                                const nusk::Layout2& layout);

// The lower triangle of the trailing block of `matrix` -= panel·panelᵀ.
AccelResult<void> cuda_syrk_update(const CudaDevice& device, F32Buffer& matrix,
                                   const dravent_core::domain::decomposition::blocked::SyrkArgs& args);

// Launches the SYRK kernel on the trailing block `trail_layout` of `trail` with the
// panel of `panel_cols` columns at `panel_offset`, row stride `panel_stride`, in
// `panel`. Nothing for an empty block or panel. Values are narrowed in a fixed order
// ("SYRK rows", "SYRK cols", "SYRK row stride", "SYRK col stride", "SYRK offset",
// "SYRK panel cols", "SYRK panel offset", "SYRK panel stride"); the block's reach
// must fit i32 ("SYRK trailing offset") and the panel's last index u32 ("SYRK panel
// last index"), both inside their buffers. Returns without waiting.
AccelResult<void> launch_syrk_kernel(const CudaDevice& device, const F32Buffer& panel,
                                     const nusk::Layout2& trail_layout, F32Buffer& trail, std::uint64_t panel_cols,
                                     std::uint64_t panel_offset, std::uint64_t panel_stride);

}  // namespace dravent_cuda::application::decomposition
