#include "dravent_cuda/application/decomposition/svd/roundtrip.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_cuda/application/decomposition/host_frame.hpp"
#include "nusk_ops/application/linalg/bidiagonal.hpp"
#include "nusk_ops/application/linalg/pinv.hpp"
#include "nusk_ops/application/linalg/svd.hpp"

namespace dravent_cuda::application::decomposition::svd {

using dravent_core::domain::Dispatch;
namespace linalg = nusk_ops::application::linalg;

namespace {

nusk::OwnedArray2 empty_host_array() {
  auto empty = nusk::array2_from_shape_vec({0, 0}, {});
  if (!empty) base::stop("infallible: empty matrix from matching shape and data");
  return std::move(*empty);
}

}  // namespace

AccelResult<DeviceSvdFactors> cuda_svd(const CudaDevice& device, const F32Buffer& operand,
                                       const nusk::Layout2& layout) {
  if (auto r = require_round_trip_operand(device, operand, layout, "SVD"); !r) return fail(std::move(r.error()));
  const auto [m, n] = layout.shape;
  if (m == 0 || n == 0) {
    // The host SVD refuses empty shapes; the empty answer needs no host work.
    auto empty = empty_buffers<3>(device);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceSvdFactors{linalg::SvdFactors{{}, empty_host_array(), empty_host_array()}, std::move((*empty)[0]),
                            std::move((*empty)[1]), std::move((*empty)[2]), m, n};
  }
  auto factors = run_on_host(device, operand, layout, "SVD decomposition failed", linalg::svd_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto stored = upload_factors<3>(device, {factors->u.data, factors->v.data, factors->s});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceSvdFactors{std::move(*factors), std::move((*stored)[0]), std::move((*stored)[1]),
                          std::move((*stored)[2]), m, n};
}

AccelResult<F32Buffer> cuda_singular_values(const CudaDevice& device, const F32Buffer& operand,
                                            const nusk::Layout2& layout) {
  if (auto r = require_round_trip_operand(device, operand, layout, "singular values"); !r)
    return fail(std::move(r.error()));
  if (layout.shape[0] == 0 || layout.shape[1] == 0) return infrastructure::cuda_alloc_zeroed(device, 0);
  auto values = run_on_host(device, operand, layout, "Singular values failed", linalg::svd_singular_values);
  if (!values) return fail(std::move(values.error()));
  return infrastructure::cuda_upload_f32(device, *values);
}

AccelResult<F32Buffer> cuda_pinv(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  if (auto r = require_round_trip_operand(device, operand, layout, "pseudoinverse"); !r)
    return fail(std::move(r.error()));
  if (layout.shape[0] == 0 || layout.shape[1] == 0) return infrastructure::cuda_alloc_zeroed(device, 0);
  auto inverse = run_on_host(device, operand, layout, "Pseudoinverse failed", linalg::svd_pseudoinverse);
  if (!inverse) return fail(std::move(inverse.error()));
  return infrastructure::cuda_upload_f32(device, inverse->data);
}

AccelResult<DeviceBidiagonalFactors> cuda_bidiagonalize(const CudaDevice& device, const F32Buffer& operand,
                                                        const nusk::Layout2& layout) {
  const auto [m, n] = layout.shape;
  if (m < n) return fail(Dispatch{fmt::format("Bidiagonalization requires m \u2265 n, got shape [{0}, {1}]", m, n)});
  if (auto r = require_round_trip_operand(device, operand, layout, "bidiagonalization"); !r)
    return fail(std::move(r.error()));
  auto factors = run_on_host(device, operand, layout, "Bidiagonalization failed", linalg::bidiagonal_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto stored = upload_factors<3>(device, {factors->u.data, factors->b.data, factors->v.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceBidiagonalFactors{m, n, std::move((*stored)[0]), std::move((*stored)[1]), std::move((*stored)[2])};
}

}  // namespace dravent_cuda::application::decomposition::svd
