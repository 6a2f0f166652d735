#include "dravent_wgpu/application/decomposition/svd/roundtrip.hpp"

#include <utility>

#include <fmt/format.h>

#include "dravent_wgpu/application/decomposition/host_frame.hpp"
#include "nusk_ops/application/linalg/bidiagonal.hpp"
#include "nusk_ops/application/linalg/pinv.hpp"
#include "nusk_ops/application/linalg/svd.hpp"

namespace dravent_wgpu::application::decomposition::svd {

using dravent_core::domain::Dispatch;
using dravent_core::domain::fail;
namespace linalg = nusk_ops::application::linalg;

AccelResult<DeviceSvdFactors> webgpu_svd(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                         const nusk::Layout2& layout) {
  if (auto r = require_round_trip_operand(ctx, operand, layout, "SVD"); !r) return fail(std::move(r.error()));
  const auto [m, n] = layout.shape;
  if (m == 0 || n == 0) {
    // The host SVD refuses empty shapes; the empty answer needs no host work.
    auto empty = empty_storages<3>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceSvdFactors{linalg::SvdFactors{{}, empty_host_array(), empty_host_array()}, std::move((*empty)[0]),
                            std::move((*empty)[1]), std::move((*empty)[2]), m, n};
  }
  auto factors = run_on_host(ctx, operand, layout, "SVD decomposition failed", linalg::svd_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto stored = upload_factors<3>(ctx, {factors->u.data, factors->v.data, factors->s});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceSvdFactors{std::move(*factors), std::move((*stored)[0]), std::move((*stored)[1]),
                          std::move((*stored)[2]), m, n};
}

AccelResult<WgpuBuffer> webgpu_singular_values(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                               const nusk::Layout2& layout) {
  if (auto r = require_round_trip_operand(ctx, operand, layout, "singular values"); !r)
    return fail(std::move(r.error()));
  if (layout.shape[0] == 0 || layout.shape[1] == 0) return infrastructure::alloc_storage_f32(ctx, 0);
  auto values = run_on_host(ctx, operand, layout, "Singular values failed", linalg::svd_singular_values);
  if (!values) return fail(std::move(values.error()));
  return infrastructure::upload_f32(ctx, *values);
}

AccelResult<WgpuBuffer> webgpu_pinv(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                    const nusk::Layout2& layout) {
  if (auto r = require_round_trip_operand(ctx, operand, layout, "pseudoinverse"); !r)
    return fail(std::move(r.error()));
  if (layout.shape[0] == 0 || layout.shape[1] == 0) return infrastructure::alloc_storage_f32(ctx, 0);
  auto inverse = run_on_host(ctx, operand, layout, "Pseudoinverse failed", linalg::svd_pseudoinverse);
  if (!inverse) return fail(std::move(inverse.error()));
  return infrastructure::upload_f32(ctx, inverse->data);
}

AccelResult<DeviceBidiagonalFactors> webgpu_bidiagonalize(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                          const nusk::Layout2& layout) {
  const auto [m, n] = layout.shape;
  if (m < n) return fail(Dispatch{fmt::format("Bidiagonalization requires m \u2265 n, got shape [{0}, {1}]", m, n)});
  if (auto r = require_round_trip_operand(ctx, operand, layout, "bidiagonalization"); !r)
    return fail(std::move(r.error()));
  if (m == 0) {
    auto empty = empty_storages<3>(ctx);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceBidiagonalFactors{0, 0, std::move((*empty)[0]), std::move((*empty)[1]), std::move((*empty)[2])};
  }
  auto factors = run_on_host(ctx, operand, layout, "Bidiagonalization failed", linalg::bidiagonal_decompose);
  if (!factors) return fail(std::move(factors.error()));
  auto stored = upload_factors<3>(ctx, {factors->u.data, factors->b.data, factors->v.data});
  if (!stored) return fail(std::move(stored.error()));
  return DeviceBidiagonalFactors{m, n, std::move((*stored)[0]), std::move((*stored)[1]), std::move((*stored)[2])};
}

}  // namespace dravent_wgpu::application::decomposition::svd
