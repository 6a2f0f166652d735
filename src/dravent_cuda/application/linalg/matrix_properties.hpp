#pragma once
// The determinant of a 2-D f32 matrix, with the count of its accepted pivots, computed
// by one GPU thread: a dense row-major copy into scratch memory, then Gauss–Jordan
// elimination with partial pivoting. (matrix_rank counts singular values instead:
// decomposition/svd/roundtrip.hpp.)
#include <cstdint>
#include <optional>
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application::linalg {

// Hole: {0} element type.
extern const std::string_view kMatrixPropertiesKernelTemplate;

// The determinant accepts every non-zero pivot.
inline constexpr float kDeterminantTolerance = 0.0f;

// The kernel's parameter block (32 bytes).
struct RankMeta {
  std::uint32_t shape[2];
  std::int32_t strides[2];
  std::uint32_t offset;
  float tolerance;
  std::uint32_t _pad[2];
};
static_assert(sizeof(RankMeta) == 32);

struct RankAndDeterminant {
  // The count of accepted pivots; absent when the matrix holds a NaN or an infinite
  // entry.
  std::optional<std::uint32_t> rank;
  F32Buffer det;  // one element: 0 for a non-square or rank-deficient matrix, NaN when it holds a NaN
  bool infinite = false;  // an entry is ±inf (and none is NaN)
};

// "matrix rank/det is undefined for empty matrix with shape {0}", "matrix rank/det
// tolerance must be finite and non-negative, got {0}", "layout rejected: {0}",
// "rank element count {0} exceeds u32 range" (before anything is allocated), the
// narrowing errors ("rank row count", "rank column count", "rank row stride", "rank
// column stride", "rank input offset") and "rank reachable offset {0} exceeds i32
// range". Waits for the kernel when it reads the rank back.
AccelResult<RankAndDeterminant> cuda_matrix_rank_det(const CudaDevice& device, CUdeviceptr input,
                                                     std::uint64_t input_len, const nusk::Layout2& layout,
                                                     float tolerance);

// The determinant as a one-element buffer (tolerance 0). An answer beyond the range (±inf,
// or ±0 with every pivot accepted) of a finite matrix is decided again on the host by
// `extended_determinant`, which reads the matrix back.
AccelResult<F32Buffer> cuda_determinant(const CudaDevice& device, const F32Buffer& input,
                                        const nusk::Layout2& layout);

}  // namespace dravent_cuda::application::linalg
