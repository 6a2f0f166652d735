// Forming Q of a QR factorisation on the device: an identity fill, then passes that
// apply the reflectors to it, last first, one workgroup per column of Q; each pass
// takes as many reflectors as the invocation trip bound allows.
#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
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

std::vector<QReflector> interleave_reflector_pairs(std::span<const float> heads, std::span<const float> betas,
                                                   std::uint64_t k) {
  DRAVENT_INVARIANT(heads.size() >= k && betas.size() >= k);
  std::vector<QReflector> pairs(k);
  for (std::uint64_t j = 0; j < k; ++j) pairs[j] = QReflector{heads[j], betas[j]};
  return pairs;
}

AccelResult<WgpuBuffer> webgpu_qr_accumulate_q(const DeviceQrFactors& factors, const WebgpuDeviceContext& ctx) {
  const std::uint64_t m = factors.m;
  const std::uint64_t n = factors.n;
  auto layout = nusk::layout2_c_contiguous({m, m});
  if (!layout) return fail(layout_rejected_error(layout.error()));
  auto q = webgpu_fill_identity(ctx, *layout);
  if (!q) return q;
  const std::uint64_t k = std::min(m, n);
  if (k == 0) return q;
  DRAVENT_INVARIANT(factors.qr.packed.size() == m * n);

  auto packed = infrastructure::upload_f32(ctx, factors.qr.packed);
  if (!packed) return fail(std::move(packed.error()));
  const std::vector<QReflector> pairs = interleave_reflector_pairs(factors.qr.heads.span(), factors.qr.betas.span(), k);
  std::vector<infrastructure::F32Pair> image(pairs.size());
  std::transform(pairs.begin(), pairs.end(), image.begin(),
                 [](const QReflector& p) { return std::bit_cast<infrastructure::F32Pair>(p); });
  auto table = infrastructure::alloc_storage_pairs(ctx, k);
  if (!table) return fail(std::move(table.error()));
  if (auto r = infrastructure::write_buffer_pairs(ctx, *table, 0, image); !r) return fail(std::move(r.error()));

  auto narrowed = narrow_fields<Dispatch>(
      NamedFields<3>{{{"Q accumulation m", m}, {"Q accumulation n", n}, {"Q accumulation reflector_count", k}}});
  if (!narrowed) return fail(std::move(narrowed.error()));
  const auto& v = *narrowed;
  // Reflector j runs over the m − j rows below its head; the groups run last first.
  std::vector<std::uint64_t> trips(k);
  for (std::uint64_t j = 0; j < k; ++j) trips[j] = reflector_trips(m - j);
  auto groups = reflector_groups(trips, kQAccumulateLabel);
  if (!groups) return fail(std::move(groups.error()));
  const SharedPipeline pipeline =
      q_accumulate_pipeline(ctx, f32_key(kernel_ids::kQAccumulate, kWorkgroupSize), kQAccumulateLabel);
  auto grid = operations::fold_on_device(ctx, v[0]);
  if (!grid) return fail(std::move(grid.error()));
  for (auto group = groups->rbegin(); group != groups->rend(); ++group) {
    auto uniform = operations::leased_uniform(ctx, record_bytes(QMeta{v[0], v[1], group->last, group->first}),
                                              kQAccumulateLabel);
    if (!uniform) return fail(std::move(uniform.error()));
    const std::array<BindEntry, 4> entries{bind(0, *packed), bind(1, *q), bind(2, *table),
                                           bind(3, infrastructure::lease_buffer(*uniform))};
    if (auto r = submit_pass(ctx, *pipeline, PassLabels{kQAccumulateLabel, kQAccumulateLabel, kQAccumulateLabel},
                             entries, grid->x, grid->y);
        !r)
      return fail(std::move(r.error()));
  }
  return q;
}

}  // namespace dravent_wgpu::application::decomposition
