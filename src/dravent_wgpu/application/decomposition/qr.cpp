/*
 * Computes a QR factorisation by a device route or a host route, both returning the same kind of
 * record: reflectors on the host, a device buffer and the shape. webgpu_qr checks the operand,
 * answers n = 0 itself, passes narrow matrices to webgpu_qr_on_host and gives the others to
 * blocked_qr as a device copy. The host route downloads the operand, factors it and uploads R.
 * What the device buffer holds thus depends on the route: the driver's matrix on one, the output
 * of householder_qr_r on the other.
 */
#include "dravent_wgpu/application/decomposition/qr.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "dravent_core/domain/decomposition/blocked/qr.hpp"
#include "dravent_core/domain/decomposition/operand.hpp"
#include "dravent_core/domain/decomposition/panel.hpp"
#include "dravent_wgpu/application/decomposition/backend.hpp"
#include "dravent_wgpu/application/decomposition/passes.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "nusk/iter.hpp"
#include "nusk_ops/application/linalg/common.hpp"

namespace dravent_wgpu::application::decomposition {

using namespace dravent_core::domain;
using infrastructure::bind;
using infrastructure::BindEntry;
using nusk_ops::application::linalg::factor::HouseholderQr;

namespace {

// Fewer panels than this are factored on the host: n ≤ 128 at 32 columns a panel.
constexpr std::uint64_t kQrMinDevicePanels = 5;
// Ties the cut-over to the limit declared elsewhere: 32 · (5 − 1) = 128 columns. Changing one of
// the three constants alone stops the build.
static_assert(kQrBlock * (kQrMinDevicePanels - 1) == kQrHostMaxColumns);

// The checks both routes open with: m ≥ n, then the layout inside the storage.
AccelResult<void> require_qr_operand(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                     const nusk::Layout2& layout) {
  const auto [m, n] = layout.shape;
  if (m < n) return fail(Dispatch{fmt::format("QR requires m \u2265 n, got shape [{}, {}]", m, n)});
  if (auto r = nusk::check_layout_in_storage(layout, operand.len); !r) return fail(layout_rejected_error(r.error()));
  return operations::require_same_device(ctx, operand, "QR input");
}

using ReflectorValues =
    nusk_ops::application::linalg::SmallVec<float, nusk_ops::application::linalg::factor::kQrInlineReflectors>;

// The output gets its full length first because std::copy assigns to existing elements and does
// not append.
ReflectorValues small_vec_of(const std::vector<float>& values) {
  ReflectorValues out(values.size());
  std::copy(values.begin(), values.end(), out.begin());
  return out;
}

}  // namespace

AccelResult<DeviceQrFactors> webgpu_qr(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                       const nusk::Layout2& layout) {
  if (auto r = require_qr_operand(ctx, operand, layout); !r) return fail(std::move(r.error()));
  // Needed on this route because the driver gets a plain copy of m·n elements with m and n but no
  // strides. The host route has no such check, since it reads through the layout.
  if (auto r = dravent_core::domain::decomposition::require_dense_operand("QR", layout); !r)
    return fail(std::move(r.error()));
  const auto [m, n] = layout.shape;
  // Without this return b would be 0 and the panel count below would divide by zero. The record
  // keeps m because webgpu_qr_accumulate_q sizes its m × m identity from it.
  if (n == 0) {
    auto empty = infrastructure::alloc_storage_f32(ctx, 0);
    if (!empty) return fail(std::move(empty.error()));
    HouseholderQr qr;
    qr.m = m;
    return DeviceQrFactors{std::move(qr), std::move(*empty), m, 0};
  }
  const std::uint64_t b = std::min(n, kQrBlock);
  // Rounds the panel count up: n = 128 gives (128 + 31) / 32 = 4 and goes to the host, n = 129
  // gives 160 / 32 = 5 and stays on the device. For n below 32 the block is n itself, which counts
  // as one panel.
  if ((n + b - 1) / b < kQrMinDevicePanels) return webgpu_qr_on_host(ctx, operand, layout);

  // m·n fits: the layout was checked against the operand's storage.
  auto copy = infrastructure::copy_buffer(ctx, operand, m * n);
  if (!copy) return fail(std::move(copy.error()));
  auto qr =
      dravent_core::domain::decomposition::blocked::blocked_qr<WebgpuBlockedBackend>(ctx, std::move(*copy), m, n, b);
  if (!qr) return fail(std::move(qr.error()));
  HouseholderQr record{std::move(qr->packed), small_vec_of(qr->heads), small_vec_of(qr->betas), m, n};
  return DeviceQrFactors{std::move(record), std::move(qr->matrix), m, n};
}

AccelResult<DeviceQrFactors> webgpu_qr_on_host(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                               const nusk::Layout2& layout) {
  if (auto r = require_qr_operand(ctx, operand, layout); !r) return fail(std::move(r.error()));
  // Fetches the buffer as a whole, not just the matrix, because `layout` applies its own offset
  // and strides to the downloaded data.
  auto host = infrastructure::download_to_host(ctx, operand);
  if (!host) return fail(std::move(host.error()));
  const nusk::ArrayView view{host->data(), host->size(), layout};
  // The blocked route's refusal, naming the operand's own row-major entry.
  if (auto r = dravent_core::domain::decomposition::require_finite_entries(
          "QR panel factorisation", nusk_ops::application::linalg::row_major_copy(view));
      !r)
    return fail(std::move(r.error()));
  auto qr = nusk_ops::application::linalg::factor::householder_qr_decompose(view);
  if (!qr) return fail(Dispatch{fmt::format("QR decomposition failed: {}", nusk::to_string(qr.error()))});
  // R has to be derived while `qr` is still intact, as the return statement moves it into the
  // result.
  const nusk::OwnedArray2 r = nusk_ops::application::linalg::factor::householder_qr_r(*qr);
  auto uploaded = infrastructure::upload_f32(ctx, r.data);
  if (!uploaded) return fail(std::move(uploaded.error()));
  const auto [m, n] = layout.shape;
  return DeviceQrFactors{std::move(*qr), std::move(*uploaded), m, n};
}

}  // namespace dravent_wgpu::application::decomposition
