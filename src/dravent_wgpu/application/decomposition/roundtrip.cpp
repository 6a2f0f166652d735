#include "dravent_wgpu/application/decomposition/roundtrip.hpp"

#include <utility>

#include <fmt/format.h>

#include "dravent_wgpu/application/decomposition/host_frame.hpp"
#include "nusk_ops/application/linalg/bunch_kaufman.hpp"
#include "nusk_ops/application/linalg/matrix_function.hpp"

namespace dravent_wgpu::application::decomposition {

using dravent_core::domain::Dispatch;
using dravent_core::domain::fail;
namespace linalg = nusk_ops::application::linalg;

AccelResult<WgpuBuffer> webgpu_matexp(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                      const nusk::Layout2& layout) {
  const auto [rows, cols] = layout.shape;
  if (rows != cols)
    return fail(Dispatch{fmt::format("Matrix exponential requires square matrix, got shape [{0}, {1}]", rows, cols)});
  if (auto r = require_round_trip_operand(ctx, operand, layout, "matrix exponential"); !r)
    return fail(std::move(r.error()));
  if (rows == 0) return infrastructure::alloc_storage_f32(ctx, 0);
  auto exp = run_on_host(ctx, operand, layout, "Matrix exponential failed", linalg::matrix_exponential);
  if (!exp) return fail(std::move(exp.error()));
  return infrastructure::upload_f32(ctx, exp->data);
}

AccelResult<DeviceColPivQrFactors> webgpu_col_piv_qr(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                     const nusk::Layout2& layout) {
  if (auto r = require_round_trip_operand(ctx, operand, layout, "ColPivQR"); !r) return fail(std::move(r.error()));
  const auto [m, n] = layout.shape;
  if (m == 0 && n == 0) {
    auto empty = empty_storages<2>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceColPivQrFactors{{}, std::nullopt, std::move((*empty)[0]), std::move((*empty)[1]), 0, 0, 0};
  }
  auto factors = run_on_host(ctx, operand, layout, "ColPivQR decomposition failed", linalg::col_piv_qr_scaled);
  if (!factors) return fail(std::move(factors.error()));
  const nusk::OwnedArray2 q = linalg::col_piv_qr_q(*factors);
  const nusk::OwnedArray2 r = linalg::col_piv_qr_r(*factors);
  auto stored = upload_factors<2>(ctx, {q.data, r.data});
  if (!stored) return fail(std::move(stored.error()));
  std::vector<std::uint64_t> perm = factors->perm;
  const std::uint64_t rank = factors->rank;
  return DeviceColPivQrFactors{std::move(perm), std::move(*factors), std::move((*stored)[0]),
                               std::move((*stored)[1]), rank, m, n};
}

AccelResult<DeviceFullPivLuFactors> webgpu_full_piv_lu(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                       const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(ctx, operand, layout, "FullPivLU");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = infrastructure::alloc_storage_f32(ctx, 0);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceFullPivLuFactors{{}, {}, std::nullopt, std::move(*empty), 0, 0};
  }
  auto factors = run_on_host(ctx, operand, layout, "FullPivLU decomposition failed", linalg::full_piv_lu_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto lu = infrastructure::upload_f32(ctx, factors->packed);
  if (!lu) return fail(std::move(lu.error()));
  std::vector<std::uint64_t> row_perm = factors->row_perm;
  std::vector<std::uint64_t> col_perm = factors->col_perm;
  const std::uint64_t rank = factors->rank;
  return DeviceFullPivLuFactors{std::move(row_perm), std::move(col_perm), std::move(*factors), std::move(*lu), rank,
                                *n};
}

AccelResult<DeviceBunchKaufmanFactors> webgpu_bunch_kaufman(const WebgpuDeviceContext& ctx,
                                                            const WgpuBuffer& operand, const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(ctx, operand, layout, "Bunch-Kaufman");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = empty_storages<2>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceBunchKaufmanFactors{{}, std::move((*empty)[0]), std::move((*empty)[1]), 0};
  }
  auto factors =
      run_on_host(ctx, operand, layout, "Bunch-Kaufman decomposition failed", linalg::bunch_kaufman_decompose);
  if (!factors) return fail(std::move(factors.error()));
  const nusk::OwnedArray2 l = linalg::bunch_kaufman_l(*factors);
  const nusk::OwnedArray2 d = linalg::bunch_kaufman_d(*factors);
  auto stored = upload_factors<2>(ctx, {l.data, d.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceBunchKaufmanFactors{std::move(factors->perm), std::move((*stored)[0]), std::move((*stored)[1]), *n};
}

}  // namespace dravent_wgpu::application::decomposition
