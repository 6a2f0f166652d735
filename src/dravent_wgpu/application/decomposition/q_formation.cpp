// Forming Q of a QR factorisation on the device: an identity fill, then the blocked
// driver's GEMM passes, one panel of reflectors at a time, last first.
#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/blocked/qr.hpp"
#include "dravent_wgpu/application/decomposition/backend.hpp"
#include "dravent_wgpu/application/decomposition/passes.hpp"
#include "dravent_wgpu/application/decomposition/qr.hpp"
#include "dravent_wgpu/application/matrix_power.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "nusk/array.hpp"

namespace dravent_wgpu::application::decomposition {

using namespace dravent_core::domain;
using infrastructure::bind;
using infrastructure::BindEntry;

AccelResult<WgpuBuffer> webgpu_fill_identity(const WebgpuDeviceContext& ctx, const nusk::Layout2& layout) {
  auto count = nusk::checked_shape_product(layout.shape);
  if (!count) return fail(layout_rejected_error(count.error()));
  // The identity is written through the layout: it has to stay inside its new buffer.
  if (auto r = nusk::check_layout_in_storage(layout, *count); !r) return fail(layout_rejected_error(r.error()));
  auto buffer = infrastructure::alloc_storage_f32(ctx, *count);
  if (!buffer) return buffer;
  if (*count == 0) return buffer;
  // The product library's identity pass (shared pipeline, fallible build, two 4-byte
  // value bindings at the device's uniform offset alignment).
  if (auto r = application::webgpu_fill_identity(ctx, WgpuMatrix{*buffer, layout}); !r)
    return fail(std::move(r.error()));
  return buffer;
}

AccelResult<WgpuBuffer> webgpu_qr_accumulate_q(const DeviceQrFactors& factors, const WebgpuDeviceContext& ctx) {
  const std::uint64_t m = factors.m;
  const std::uint64_t n = factors.n;
  auto layout = nusk::layout2_c_contiguous({m, m});
  if (!layout) return fail(layout_rejected_error(layout.error()));
  auto q = webgpu_fill_identity(ctx, *layout);
  if (!q) return q;
  if (std::min(m, n) == 0) return q;
  DRAVENT_INVARIANT(factors.qr.packed.size() == m * n);
  if (auto r = dravent_core::domain::decomposition::blocked::blocked_qr_form_q<WebgpuBlockedBackend>(
          ctx, *q, factors.qr.packed, factors.qr.heads.span(), factors.qr.betas.span(), m, n, kQrBlock);
      !r)
    return fail(std::move(r.error()));
  return q;
}

}  // namespace dravent_wgpu::application::decomposition
