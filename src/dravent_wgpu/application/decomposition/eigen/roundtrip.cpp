#include "dravent_wgpu/application/decomposition/eigen/roundtrip.hpp"

#include <span>
#include <utility>
#include <vector>

#include "dravent_wgpu/application/decomposition/host_frame.hpp"
#include "nusk_ops/application/linalg/eigen.hpp"
#include "nusk_ops/application/linalg/hessenberg.hpp"
#include "nusk_ops/application/linalg/schur.hpp"

namespace dravent_wgpu::application::decomposition::eigen {

using dravent_core::domain::fail;
namespace linalg = nusk_ops::application::linalg;

AccelResult<WgpuBuffer> webgpu_eigenvalues(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                           const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(ctx, operand, layout, "eigenvalues");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) return infrastructure::alloc_storage_pairs(ctx, 0);
  auto values = run_on_host(ctx, operand, layout, "General eigenvalues failed", linalg::general_eigenvalues);
  if (!values) return fail(std::move(values.error()));
  std::vector<infrastructure::F32Pair> pairs;
  pairs.reserve(values->size());
  for (const linalg::Eigenvalue& v : *values) pairs.push_back({v.re, v.im});
  return infrastructure::upload_pairs(ctx, pairs);
}

AccelResult<DeviceSymmetricEigen> webgpu_symmetric_eigen(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                         const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(ctx, operand, layout, "symmetric eigendecomposition");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = empty_storages<2>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceSymmetricEigen{linalg::SymmetricEigen{{}, empty_host_array()}, std::move((*empty)[0]),
                                std::move((*empty)[1]), 0};
  }
  auto eigen = run_on_host(ctx, operand, layout, "Symmetric eigendecomposition failed",
                           [](const nusk::ArrayView& a) {
                             return linalg::symmetric_eigen_jacobi(a, kSymmetricEigenTolerance);
                           });
  if (!eigen) return fail(std::move(eigen.error()));
  auto stored = upload_factors<2>(ctx, {eigen->eigenvalues, eigen->eigenvectors.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceSymmetricEigen{std::move(*eigen), std::move((*stored)[0]), std::move((*stored)[1]), *n};
}

AccelResult<DeviceHessenbergFactors> webgpu_hessenberg(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                       const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(ctx, operand, layout, "Hessenberg");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = empty_storages<2>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceHessenbergFactors{0, std::move((*empty)[0]), std::move((*empty)[1])};
  }
  auto factors = run_on_host(ctx, operand, layout, "Hessenberg reduction failed", linalg::hessenberg_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto stored = upload_factors<2>(ctx, {factors->q.data, factors->h.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceHessenbergFactors{*n, std::move((*stored)[0]), std::move((*stored)[1])};
}

AccelResult<DeviceSchurFactors> webgpu_schur(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                             const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(ctx, operand, layout, "Schur");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = empty_storages<2>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceSchurFactors{0, std::move((*empty)[0]), std::move((*empty)[1])};
  }
  auto factors = run_on_host(ctx, operand, layout, "Schur decomposition failed", linalg::schur_decompose);
  if (!factors) return fail(std::move(factors.error()));
  const nusk::OwnedArray2 q = linalg::schur_q(*factors);
  const nusk::OwnedArray2 t = linalg::schur_t(*factors);
  auto stored = upload_factors<2>(ctx, {q.data, t.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceSchurFactors{*n, std::move((*stored)[0]), std::move((*stored)[1])};
}

}  // namespace dravent_wgpu::application::decomposition::eigen
