#include "dravent_wgpu/application/matrix_properties.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "dravent_core/domain/rank_elimination.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "nusk/iter.hpp"

namespace dravent_wgpu::application {

using namespace dravent_core::domain;

namespace {

// Row-major values of the view: the read-back itself when it already is that.
base::HostVector<float> row_major(base::HostVector<float> data, const nusk::Layout2& layout) {
  const auto [m, n] = layout.shape;
  if (layout.offset == 0 && nusk::layout2_is_c_contiguous(layout)) {
    data.resize(m * n);
    return data;
  }
  base::HostVector<float> gathered;
  gathered.reserve(m * n);
  // The layout fits the buffer, so every index below lies inside `data`.
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      gathered.push_back(data[static_cast<std::uint64_t>(static_cast<std::int64_t>(layout.offset) +
                                                         static_cast<std::int64_t>(i) * layout.strides[0] +
                                                         static_cast<std::int64_t>(j) * layout.strides[1])]);
  return gathered;
}

// The determinant's running product as mantissa · 2^exponent, so that no partial
// product overflows or underflows on its way to a representable result. While the
// plain f32 product would stay normal, every step rounds exactly as it would.
struct Pow2Product {
  float mantissa = 1.0f;
  std::int64_t exponent = 0;

  void multiply(float factor) {
    if (!std::isfinite(factor) || !std::isfinite(mantissa)) {
      mantissa *= factor;  // ±inf from an infinite entry stays ±inf
      return;
    }
    int e = 0;
    mantissa *= std::frexp(factor, &e);
    exponent += e;
    mantissa = std::frexp(mantissa, &e);
    exponent += e;
  }
  // mantissa · 2^(exponent + extra), rounded once; ±inf or ±0 beyond the f32 range.
  float value(std::int64_t extra) const {
    const std::int64_t e = std::clamp<std::int64_t>(exponent + extra, -400, 400);
    return std::ldexp(mantissa, static_cast<int>(e));
  }
};

// Entries from 2^64 up can overflow the elimination (a − b·f near the f32 maximum).
// Such a matrix is eliminated as A·2^-shift: powers of two change no significand bit of
// a normal result, the pivot comparisons are unchanged, and det(A) is
// 2^(shift·n) · det(A·2^-shift). The rank's elimination puts the largest finite
// magnitude in [1, 2), so nothing can overflow; entries that leave the normal range
// under it lie far below any rank threshold. The determinant's comes as near that as
// keeps the smallest non-zero magnitude normal, so that no pivot loses a bit. Below
// 2^64 nothing moves.
int elimination_shift(std::span<const float> a, float finite_max, bool for_rank) {
  if (!(finite_max >= 0x1p64f)) return 0;
  if (for_rank) return std::ilogb(finite_max);
  float finite_min = finite_max;
  for (float v : a)
    if (std::isfinite(v) && v != 0.0f) finite_min = std::min(finite_min, std::fabs(v));
  return std::max(0, std::min(std::ilogb(finite_max), std::ilogb(finite_min) + 126));
}

}  // namespace

HostRankAndDeterminant host_rank_and_determinant(std::span<float> a, std::uint64_t m, std::uint64_t n,
                                                 float tolerance) {
  if (m == 0 || n == 0 || a.empty()) return {0, 0.0f};
  // A NaN would be passed over by the pivot search and the maximum alike, turning the
  // answer into a finite number that ignores it.
  for (float v : a)
    if (std::isnan(v)) return {std::nullopt, std::numeric_limits<float>::quiet_NaN()};
  float amax = 0.0f;
  float finite_max = 0.0f;
  for (float v : a) {
    amax = std::max(amax, std::fabs(v));
    if (std::isfinite(v)) finite_max = std::max(finite_max, std::fabs(v));
  }
  if (amax <= 0.0f) return {0, 0.0f};
  const bool infinite = finite_max != amax;
  // A positive tolerance asks for the rank, which means nothing with an infinite entry:
  // no elimination is run for it.
  if (tolerance > 0.0f && infinite) return {0, std::numeric_limits<float>::quiet_NaN(), true};
  const int shift = elimination_shift(a, finite_max, tolerance > 0.0f);
  if (shift != 0)
    for (float& v : a) v = std::ldexp(v, -shift);
  const float scaled_max = std::ldexp(finite_max, -shift);
  auto at = [&](std::uint64_t r, std::uint64_t c) -> float& { return a[r * n + c]; };
  Pow2Product product;
  if (tolerance > 0.0f) {
    // The rank pivots completely (rank_elimination.hpp, the same code as the CUDA
    // kernel's); the pivots end on the diagonal, so a full-rank square matrix still gets
    // its determinant.
    const auto eliminated = eliminate_for_rank<std::uint64_t>(a.data(), m, n, scaled_max, tolerance);
    if (m != n || eliminated.rank != m) return {eliminated.rank, 0.0f};
    for (std::uint64_t k = 0; k < n; ++k) product.multiply(at(k, k));
    const float sign = eliminated.odd_exchanges ? -1.0f : 1.0f;
    return {m, sign * product.value(static_cast<std::int64_t>(shift) * static_cast<std::int64_t>(n))};
  }
  // The determinant accepts every non-zero pivot and pivots by rows, column by column.
  std::uint64_t rank = 0;
  float sign = 1.0f;
  bool nan_met = false;
  for (std::uint64_t j = 0; j < n && rank < m; ++j) {
    // First entry of largest magnitude; NaN (from inf - inf) is never chosen.
    std::uint64_t p = m;
    float best = -1.0f;
    for (std::uint64_t q = rank; q < m; ++q) {
      const float v = std::fabs(at(q, j));
      // A NaN here comes from inf − inf or 0 · inf; passing over it would turn the
      // determinant into a finite number that ignores the infinity.
      if (std::isnan(v)) nan_met = true;
      if (v > best) {
        best = v;
        p = q;
      }
    }
    if (p == m || best <= 0.0f) continue;
    if (p != rank) {
      for (std::uint64_t c = 0; c < n; ++c) std::swap(at(p, c), at(rank, c));
      sign = -sign;
    }
    const float pivot = at(rank, j);
    if (m == n) product.multiply(pivot);
    for (std::uint64_t q = 0; q < m; ++q) {
      if (q == rank) continue;
      const float f = at(q, j) / pivot;
      for (std::uint64_t c = j; c < n; ++c) at(q, c) -= at(rank, c) * f;
    }
    ++rank;
  }
  if (nan_met) return {rank, std::numeric_limits<float>::quiet_NaN(), infinite};
  if (m == n && rank == m)
    return {m, sign * product.value(static_cast<std::int64_t>(shift) * static_cast<std::int64_t>(n)), infinite};
  return {rank, 0.0f, infinite};
}

AccelResult<MatrixProperties> webgpu_matrix_properties(const WebgpuDeviceContext& ctx, const WgpuMatrix& a,
                                                       float tolerance) {
  const auto [m, n] = a.layout.shape;
  if (m == 0 || n == 0)
    return fail(Dispatch{fmt::format("matrix rank is undefined for empty matrix with shape {}",
                                     base::format_list(std::span<const std::uint64_t>(a.layout.shape)))});
  if (!std::isfinite(tolerance) || tolerance < 0.0f)
    return fail(Dispatch{
        fmt::format("matrix rank tolerance must be finite and non-negative, got {}", base::plain_float(tolerance))});
  if (auto r = operations::require_same_device(ctx, a.buffer, "matrix properties input"); !r)
    return fail(std::move(r.error()));
  if (auto r = nusk::check_layout_in_storage(a.layout, a.buffer.len); !r) return fail(layout_rejected_error(r.error()));

  // The whole backing buffer, not only the view.
  auto data = infrastructure::download_buffer_f32(ctx, a.buffer);
  if (!data) return fail(std::move(data.error()));
  base::HostVector<float> values = row_major(std::move(*data), a.layout);
  const HostRankAndDeterminant host = host_rank_and_determinant(values, m, n, tolerance);
  auto determinant = infrastructure::upload_f32_padded(ctx, std::span<const float>(&host.determinant, 1));
  if (!determinant) return fail(std::move(determinant.error()));
  return MatrixProperties{host.rank, std::move(*determinant), host.infinite};
}

AccelResult<std::uint64_t> webgpu_matrix_rank(const WebgpuDeviceContext& ctx, const WgpuMatrix& a) {
  auto properties = webgpu_matrix_properties(ctx, a, kRankTolerance);
  if (!properties) return fail(std::move(properties.error()));
  if (!properties->rank) return fail(Dispatch{"matrix rank is undefined for a matrix containing NaN"});
  if (properties->infinite)
    return fail(Dispatch{"matrix rank is undefined for a matrix containing an infinite entry"});
  return *properties->rank;
}

AccelResult<WgpuBuffer> webgpu_determinant(const WebgpuDeviceContext& ctx, const WgpuMatrix& a) {
  auto properties = webgpu_matrix_properties(ctx, a, kDeterminantTolerance);
  if (!properties) return fail(std::move(properties.error()));
  return std::move(properties->determinant);
}

}  // namespace dravent_wgpu::application
