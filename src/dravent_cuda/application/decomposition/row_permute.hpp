#pragma once
// The row moves of a blocked LU panel on a CUDA device: the index table goes up once
// per call, then two launches of "lu_row_permute_kernel" on the default stream copy
// the moved rows into the scratch and from there to their new places, so every
// destination takes its source's values from before the call.
#include <string_view>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application::decomposition {

extern const std::string_view kLuRowPermuteKernelSource;

// Applies `moves` to the row-major matrix through `scratch`: `Transfer` for a short
// scratch, the u32 argument errors ("<label> <value> exceeds u32 range") for a
// matrix the kernel cannot index. Nothing for an empty move list; not waited for.
AccelResult<void> cuda_permute_rows(const CudaDevice& device, const F32Buffer& matrix,
                                    const dravent_core::domain::decomposition::blocked::RowPermutation& moves,
                                    const F32Buffer& scratch);

}  // namespace dravent_cuda::application::decomposition
