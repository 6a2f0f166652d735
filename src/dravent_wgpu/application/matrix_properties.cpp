#include "dravent_wgpu/application/matrix_properties.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "nusk/iter.hpp"
#include "nusk_ops/application/linalg/det/determinant.hpp"

namespace dravent_wgpu::application {

using namespace dravent_core::domain;
namespace linalg = nusk_ops::application::linalg;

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
// 2^(shift·n) · det(A·2^-shift). The shift comes as near putting the largest finite
// magnitude in [1, 2) as keeps the smallest non-zero magnitude normal, so that no pivot
// loses a bit. A matrix whose entries all lie below 2^-64 is shifted up the same way: its
// pivots and the differences they come from would otherwise fall among the subnormals and
// lose their bits, even their sign, to the underflow (a well-conditioned matrix of
// subnormal entries then meets a zero pivot). Between the two nothing moves.
int elimination_shift(std::span<const float> a, float finite_max) {
  if (finite_max < 0x1p-64f) return finite_max > 0.0f ? std::ilogb(finite_max) : 0;
  if (!(finite_max >= 0x1p64f)) return 0;
  float finite_min = finite_max;
  for (float v : a)
    if (std::isfinite(v) && v != 0.0f) finite_min = std::min(finite_min, std::fabs(v));
  return std::max(0, std::min(std::ilogb(finite_max), std::ilogb(finite_min) + 126));
}

// v·2^-k in two steps of at most 2^±75 each (as the CUDA kernel forms it), for any k
// an f32 binade can need.
float scale_pow2(float v, int k) { return std::ldexp(std::ldexp(v, -(k / 2)), -(k - k / 2)); }

// row[c] −= u[c]·f for c in [begin, end), each entry rounded as the scalar loop rounds it
// (a product, then a difference: no contraction), four lanes at a time.
[[gnu::optimize("tree-vectorize")]] void subtract_multiple(float* __restrict row, const float* __restrict u, float f,
                                                           std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t c = begin; c < end; ++c) row[c] -= u[c] * f;
}

struct Elimination {
  std::uint64_t rank = 0;
  float sign = 1.0f;
  bool nan_met = false;
  Pow2Product product;
  std::vector<float> pivots;  // of a square matrix, column by column
};

// A row still to be pivoted whose largest magnitude has reached kRowCeiling is scaled by
// kRowStep (exactly, unless an entry becomes subnormal). With every such row below the
// ceiling and the pivot the largest magnitude of its column, |a − b·f| ≤ |a| + |b| stays
// below 2^127: elimination growth (up to 2^(n−1)) never overflows.
constexpr float kRowCeiling = 0x1p126f;
constexpr float kRowStep = 0x1p-63f;
constexpr std::int64_t kRowStepExponent = 63;

// Gauss–Jordan elimination pivoting by rows, column by column, of the m × n row-major
// `a` in place: a pivot counts when its magnitude exceeds `threshold`. With `rescale`,
// rows below the pivot that reach kRowCeiling are scaled down, and the exponents taken
// out are added to the product's.
Elimination eliminate(std::span<float> a, std::uint64_t m, std::uint64_t n, float threshold, bool rescale = false) {
  auto at = [&](std::uint64_t r, std::uint64_t c) -> float& { return a[r * n + c]; };
  Elimination e;
  if (m == n) e.pivots.reserve(n);
  for (std::uint64_t j = 0; j < n && e.rank < m; ++j) {
    // First entry of largest magnitude; NaN (from inf - inf) is never chosen.
    std::uint64_t p = m;
    float best = -1.0f;
    for (std::uint64_t q = e.rank; q < m; ++q) {
      const float v = std::fabs(at(q, j));
      // A NaN here comes from inf − inf or 0 · inf; passing over it would turn the
      // determinant into a finite number that ignores the infinity.
      if (std::isnan(v)) e.nan_met = true;
      if (v > best) {
        best = v;
        p = q;
      }
    }
    if (p == m || best <= threshold) continue;
    if (p != e.rank) {
      for (std::uint64_t c = 0; c < n; ++c) std::swap(at(p, c), at(e.rank, c));
      e.sign = -e.sign;
    }
    const float pivot = at(e.rank, j);
    if (m == n) {
      e.product.multiply(pivot);
      e.pivots.push_back(pivot);
    }
    for (std::uint64_t q = 0; q < m; ++q) {
      if (q == e.rank) continue;
      const float f = at(q, j) / pivot;
      subtract_multiple(&at(q, 0), &at(e.rank, 0), f, j, n);
      if (rescale && q > e.rank) {
        float row_max = 0.0f;
        for (std::uint64_t c = j; c < n; ++c) row_max = std::max(row_max, std::fabs(at(q, c)));
        if (row_max >= kRowCeiling) {
          for (std::uint64_t c = j; c < n; ++c) at(q, c) *= kRowStep;
          e.product.exponent += kRowStepExponent;
        }
      }
    }
    ++e.rank;
  }
  return e;
}

// Brings every non-zero row of the finite m × n `a` to a largest magnitude in [1, 2)
// by a power of two; the sum of the exponents taken out, det(A) being 2^sum times the
// determinant of the result. The largest entry of the result is returned in `largest`.
std::int64_t equilibrate_rows(std::span<float> a, std::uint64_t m, std::uint64_t n, float& largest) {
  std::int64_t sum = 0;
  largest = 0.0f;
  for (std::uint64_t r = 0; r < m; ++r) {
    const std::span<float> row = a.subspan(r * n, n);
    float row_max = 0.0f;
    for (float v : row) row_max = std::max(row_max, std::fabs(v));
    if (row_max == 0.0f) continue;
    const int k = std::ilogb(row_max);
    for (float& v : row) v = scale_pow2(v, k);
    sum += k;
    largest = std::max(largest, scale_pow2(row_max, k));
  }
  return sum;
}

// The largest magnitude of each column of the finite n × n row-major `a`.
std::vector<float> column_maxima(std::span<const float> a, std::uint64_t n) {
  std::vector<float> largest(n, 0.0f);
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < n; ++c) largest[c] = std::max(largest[c], std::fabs(a[r * n + c]));
  return largest;
}

// Whether an elimination of order n met a pivot at the level of its own rounding: below
// n·2^-16 of the largest magnitude in its column of the matrix eliminated (`columns`, the
// pivots being that matrix's times 2^-shift). An exactly singular matrix's last pivot is
// its rounding alone, up to some 30·n·2^-24 of its column on integer products of orders
// 256 to 2000; a Gaussian matrix's smallest lies near its column's scale.
bool pivot_at_rounding(const std::vector<float>& pivots, const std::vector<float>& columns, int shift,
                       std::uint64_t n) {
  const double level = static_cast<double>(n) * 0x1p-16;
  for (std::uint64_t j = 0; j < pivots.size() && j < columns.size(); ++j)
    if (std::ldexp(std::fabs(static_cast<double>(pivots[j])), shift) < level * columns[j]) return true;
  return false;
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
  const int shift = elimination_shift(a, finite_max);
  // Any finite matrix may overflow its elimination, from a range the shift cannot cover
  // or from growth alone (up to 2^(n−1) with pivots chosen by rows): a − b·f beyond the
  // f32 maximum, then inf − inf. It keeps its values for a second elimination, and for
  // the extended one of an answer beyond the range.
  std::vector<float> original;
  if (!infinite) original.assign(a.begin(), a.end());
  // Where the answer is decided again, an integer matrix may be singular, which the
  // eliminations modulo primes prove: for integer data they may start now, beside the f32
  // elimination, and are stopped where its answer stands. (Declared after `original`, which
  // they read, so that they stop first.)
  std::optional<linalg::det::SingularityProof> early;
  if (!original.empty() && m == n) early.emplace(original, n);
  if (shift != 0)
    for (float& v : a) v = std::ldexp(v, -shift);
  Elimination e = eliminate(a, m, n, std::ldexp(finite_max, -shift) * tolerance);
  std::int64_t exponent = static_cast<std::int64_t>(shift) * static_cast<std::int64_t>(n);
  // The columns the pivots are measured against, of the matrix eliminated last (the
  // original's are found only if an answer is decided again).
  std::vector<float> columns;
  int pivot_shift = shift;
  if (!original.empty() && (e.nan_met || !std::isfinite(e.product.mantissa))) {
    // Every row's largest magnitude in [1, 2), and rows that grow to the ceiling scaled
    // down on the way, so no entry a pivot is taken from can overflow; det(A) is 2^(sum
    // of the row exponents) times the determinant of the rows eliminated, ±inf when that
    // lies beyond f32.
    float largest = 0.0f;
    std::vector<float> rows = original;
    exponent = equilibrate_rows(rows, m, n, largest);
    if (m == n) columns = column_maxima(rows, n);
    pivot_shift = 0;
    e = eliminate(rows, m, n, largest * tolerance, true);
  }
  if (e.nan_met) return {e.rank, std::numeric_limits<float>::quiet_NaN(), infinite};
  if (m == n && e.rank == m) {
    const float det = e.sign * e.product.value(exponent);
    // Beyond the range the f32 sign is a guess once κ·n·2^-24 nears 1: such an answer
    // is decided again from the same entries in extended precision. A finite one stays.
    if (!original.empty() && (std::isinf(det) || det == 0.0f)) {
      if (columns.empty()) columns = column_maxima(original, n);
      const bool suspect = pivot_at_rounding(e.pivots, columns, pivot_shift, n);
      if (const auto wide = linalg::det::extended_determinant(original, n, &*early, suspect))
        return {m, *wide, infinite};
    }
    return {m, det, infinite};
  }
  return {e.rank, 0.0f, infinite};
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

AccelResult<WgpuBuffer> webgpu_determinant(const WebgpuDeviceContext& ctx, const WgpuMatrix& a) {
  auto properties = webgpu_matrix_properties(ctx, a, kDeterminantTolerance);
  if (!properties) return fail(std::move(properties.error()));
  return std::move(properties->determinant);
}

}  // namespace dravent_wgpu::application
