#include "dravent_cuda/application/decomposition/roundtrip.hpp"

#include <utility>

#include "dravent_cuda/application/decomposition/host_frame.hpp"
#include "nusk_ops/application/linalg/bunch_kaufman.hpp"
#include "nusk_ops/application/linalg/matrix_function.hpp"

namespace dravent_cuda::application::decomposition {

namespace linalg = nusk_ops::application::linalg;

AccelResult<F32Buffer> cuda_matexp(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(device, operand, layout, "Matrix exponential requires",
                                             "matrix exponential");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) return infrastructure::cuda_alloc_zeroed(device, 0);
  auto exp = run_on_host(device, operand, layout, "Matrix exponential failed", linalg::matrix_exponential);
  if (!exp) return fail(std::move(exp.error()));
  return infrastructure::cuda_upload_f32(device, exp->data);
}

AccelResult<DeviceColPivQrFactors> cuda_col_piv_qr(const CudaDevice& device, const F32Buffer& operand,
                                                   const nusk::Layout2& layout) {
  if (auto r = require_round_trip_operand(device, operand, layout, "ColPivQR"); !r) return fail(std::move(r.error()));
  auto factors = run_on_host(device, operand, layout, "ColPivQR decomposition failed", linalg::col_piv_qr_scaled);
  if (!factors) return fail(std::move(factors.error()));
  const nusk::OwnedArray2 q = linalg::col_piv_qr_q(*factors);
  const nusk::OwnedArray2 r = linalg::col_piv_qr_r(*factors);
  auto stored = upload_factors<2>(device, {q.data, r.data});
  if (!stored) return fail(std::move(stored.error()));
  std::vector<std::uint64_t> perm = factors->perm;
  const std::uint64_t rank = factors->rank;
  const auto [m, n] = layout.shape;
  return DeviceColPivQrFactors{std::move(perm), std::move(*factors), std::move((*stored)[0]),
                               std::move((*stored)[1]), rank, m, n};
}

AccelResult<DeviceFullPivLuFactors> cuda_full_piv_lu(const CudaDevice& device, const F32Buffer& operand,
                                                     const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(device, operand, layout, "FullPivLU requires", "FullPivLU");
  if (!n) return fail(std::move(n.error()));
  auto factors = run_on_host(device, operand, layout, "FullPivLU decomposition failed", linalg::full_piv_lu_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto lu = infrastructure::cuda_upload_f32(device, factors->packed);
  if (!lu) return fail(std::move(lu.error()));
  std::vector<std::uint64_t> row_perm = factors->row_perm;
  std::vector<std::uint64_t> col_perm = factors->col_perm;
  const std::uint64_t rank = factors->rank;
  return DeviceFullPivLuFactors{std::move(row_perm), std::move(col_perm), std::move(*factors), std::move(*lu), rank,
                                *n};
}

AccelResult<DeviceBunchKaufmanFactors> cuda_bunch_kaufman(const CudaDevice& device, const F32Buffer& operand,
                                                          const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(device, operand, layout, "Bunch-Kaufman requires", "Bunch-Kaufman");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = empty_buffers<2>(device);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceBunchKaufmanFactors{{}, std::move((*empty)[0]), std::move((*empty)[1]), 0};
  }
  auto factors =
      run_on_host(device, operand, layout, "Bunch-Kaufman decomposition failed", linalg::bunch_kaufman_decompose);
  if (!factors) return fail(std::move(factors.error()));
  const nusk::OwnedArray2 l = linalg::bunch_kaufman_l(*factors);
  const nusk::OwnedArray2 d = linalg::bunch_kaufman_d(*factors);
  auto stored = upload_factors<2>(device, {l.data, d.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceBunchKaufmanFactors{std::move(factors->perm), std::move((*stored)[0]), std::move((*stored)[1]), *n};
}

}  // namespace dravent_cuda::application::decomposition
