#include "dravent_cuda/application/decomposition/eigen/roundtrip.hpp"

#include <utility>
#include <vector>

#include "dravent_cuda/application/decomposition/host_frame.hpp"
#include "dravent_cuda/application/decomposition/operand.hpp"
#include "nusk_ops/application/linalg/eigen.hpp"
#include "nusk_ops/application/linalg/hessenberg.hpp"
#include "nusk_ops/application/linalg/schur.hpp"

namespace dravent_cuda::application::decomposition::eigen {

namespace linalg = nusk_ops::application::linalg;

namespace {

nusk::Result<linalg::SymmetricEigen> jacobi(const nusk::ArrayView& a) {
  return linalg::symmetric_eigen_jacobi(a, kSymmetricEigenTolerance);
}

}  // namespace

AccelResult<EigenvalueBuffer> cuda_eigenvalues(const CudaDevice& device, const F32Buffer& operand,
                                               const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(device, operand, layout, "Eigenvalues require", "eigenvalues");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) return infrastructure::cuda_alloc_zeroed_pairs(device, 0);
  auto values = run_on_host(device, operand, layout, "General eigenvalues failed", linalg::general_eigenvalues);
  if (!values) return fail(std::move(values.error()));
  std::vector<infrastructure::F32Pair> pairs;
  pairs.reserve(values->size());
  for (const linalg::Eigenvalue& v : *values) pairs.push_back({v.re, v.im});
  return infrastructure::cuda_upload_pairs(device, pairs);
}

AccelResult<DeviceSymmetricEigen> cuda_symmetric_eigen(const CudaDevice& device, const F32Buffer& operand,
                                                       const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(device, operand, layout, "Symmetric eigendecomposition requires",
                                             "symmetric eigendecomposition");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = empty_buffers<2>(device);
    if (!empty) return fail(std::move(empty.error()));
    auto eigen = jacobi(empty_host_matrix());
    if (!eigen) return fail(host_failure("Symmetric eigendecomposition empty failed", eigen.error()));
    return DeviceSymmetricEigen{std::move(*eigen), std::move((*empty)[0]), std::move((*empty)[1]), 0};
  }
  auto eigen = run_on_host(device, operand, layout, "Symmetric eigendecomposition failed", jacobi);
  if (!eigen) return fail(std::move(eigen.error()));
  auto stored = upload_factors<2>(device, {eigen->eigenvalues, eigen->eigenvectors.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceSymmetricEigen{std::move(*eigen), std::move((*stored)[0]), std::move((*stored)[1]), *n};
}

AccelResult<DeviceHessenbergFactors> cuda_hessenberg(const CudaDevice& device, const F32Buffer& operand,
                                                     const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(device, operand, layout, "Hessenberg requires", "Hessenberg");
  if (!n) return fail(std::move(n.error()));
  auto factors = run_on_host(device, operand, layout, "Hessenberg reduction failed", linalg::hessenberg_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto stored = upload_factors<2>(device, {factors->q.data, factors->h.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceHessenbergFactors{*n, std::move((*stored)[0]), std::move((*stored)[1])};
}

AccelResult<DeviceSchurFactors> cuda_schur(const CudaDevice& device, const F32Buffer& operand,
                                           const nusk::Layout2& layout) {
  auto n = require_square_round_trip_operand(device, operand, layout, "Schur decomposition requires", "Schur");
  if (!n) return fail(std::move(n.error()));
  if (*n == 0) {
    auto empty = empty_buffers<2>(device);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceSchurFactors{0, std::move((*empty)[0]), std::move((*empty)[1])};
  }
  auto factors = run_on_host(device, operand, layout, "Schur decomposition failed", linalg::schur_decompose);
  if (!factors) return fail(std::move(factors.error()));
  const nusk::OwnedArray2 q = linalg::schur_q(*factors);
  const nusk::OwnedArray2 t = linalg::schur_t(*factors);
  auto stored = upload_factors<2>(device, {q.data, t.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceSchurFactors{*n, std::move((*stored)[0]), std::move((*stored)[1])};
}

}  // namespace dravent_cuda::application::decomposition::eigen
