#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"

#include <bit>
#include <cmath>
#include <utility>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "nusk/view.hpp"
#include "pavik_simd_core/tiling/gemm.hpp"

namespace nusk_ops::application::linalg {

nusk::Result<std::uint64_t> require_square(std::uint64_t rows, std::uint64_t cols) {
  if (rows != cols) return nusk::fail(nusk::ShapeMismatch{{rows, cols}, {rows, rows}});
  return rows;
}

nusk::Result<SquareInput> square_input(const nusk::ArrayView& view, const char* non_finite_text) {
  auto order = require_square(view.layout.shape[0], view.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  SquareInput in{*order, row_major_copy(view), 0.0f};
  auto max_abs = finite_max_abs(in.a, non_finite_text);
  if (!max_abs) return nusk::fail(std::move(max_abs.error()));
  in.max_abs = *max_abs;
  return in;
}

void gemm_accumulate(std::span<const float> a, std::span<const float> b, std::span<float> c, std::uint64_t m,
                     std::uint64_t n, std::uint64_t k) {
  const bool done = pavik_simd_core::tiling::gemm_f32(a, b, c, m, n, k);
  DRAVENT_INVARIANT(done);
}

std::vector<float> row_major_copy(const nusk::ArrayView& view) { return nusk::view_to_owned(view).data; }

nusk::NuskError storage_error(std::string reason) { return nusk::StorageError{std::move(reason)}; }

bool all_finite(std::span<const float> values) {
  // Exponent bits all ones: ±∞ or NaN. A branch-free sweep the compiler can vectorise.
  std::uint32_t bad = 0;
  for (float v : values)
    bad |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(v) & 0x7F800000u) == 0x7F800000u);
  return bad == 0;
}

nusk::Result<float> finite_max_abs(std::span<const float> values, const char* non_finite_text) {
  // On magnitude bits, finite values order like their integer patterns, and every
  // pattern from the infinity's up is ±∞ or NaN: one branch-free integer maximum
  // answers both questions.
  std::uint32_t top = 0;
  for (float v : values) top = std::max(top, std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu);
  if (top >= 0x7F800000u) return nusk::fail(storage_error(non_finite_text));
  return std::bit_cast<float>(top);
}

float frobenius_in_units_of(std::span<const float> w, float mu) {
  return std::sqrt(pairwise_sum(w.size(), [&](std::uint64_t t) {
    const float r = w[t] / mu;
    return r * r;
  }));
}

std::optional<IndexPair> first_asymmetric_pair(std::span<const float> w, std::uint64_t n) {
  const std::span<const float> all = w.first(n * n);
  float mu = 0.0f;
  for (float x : all) mu = std::max(mu, std::fabs(x));
  if (mu == 0.0f) return std::nullopt;
  // 2^e ≤ mu < 2^(e+1): the power-of-two move keeps every comparison of normal values
  // exactly what it is unscaled. A product with a power of two is rounded once, as
  // ldexp is; below 2^-126 the move takes two exact steps up.
  const std::int32_t e = float_exponent(mu);
  const float s1 = e < -126 ? 0x1p126f : std::ldexp(1.0f, -e);
  const float s2 = e < -126 ? std::ldexp(1.0f, -e - 126) : 1.0f;
  auto unit = [&](float x) { return x * s1 * s2; };
  const float delta = static_cast<float>(n + 2) * 0x1p-23f * (unit(mu) * frobenius_in_units_of(all, mu));
  // A branch-free pass over square tiles (each reads its rows and its mirrored rows
  // while they are in cache) answers whether any pair fails; only then does the ordered
  // walk look for the first one.
  constexpr std::uint64_t kTile = 32;
  bool any = false;
  for (std::uint64_t i0 = 0; i0 < n && !any; i0 += kTile)
    for (std::uint64_t k0 = i0; k0 < n && !any; k0 += kTile) {
      const std::uint64_t i1 = std::min(i0 + kTile, n);
      const std::uint64_t k1 = std::min(k0 + kTile, n);
      for (std::uint64_t k = k0; k < k1; ++k)
        for (std::uint64_t i = i0; i < std::min(i1, k); ++i)
          any |= std::fabs(unit(w[i * n + k]) - unit(w[k * n + i])) > delta;
    }
  if (!any) return std::nullopt;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t k = i + 1; k < n; ++k)
      if (std::fabs(unit(w[i * n + k]) - unit(w[k * n + i])) > delta) return IndexPair{i, k};
  return std::nullopt;
}

void swap_rows(std::span<float> a, std::uint64_t cols, std::uint64_t i, std::uint64_t j) {
  if (i == j) return;
  float* ri = a.data() + i * cols;
  std::swap_ranges(ri, ri + cols, a.data() + j * cols);
}

void swap_columns(std::span<float> a, std::uint64_t rows, std::uint64_t cols, std::uint64_t i, std::uint64_t j) {
  if (i == j) return;
  for (std::uint64_t r = 0; r < rows; ++r) std::swap(a[r * cols + i], a[r * cols + j]);
}

nusk::OwnedArray2 wrap_row_major(std::vector<float> data, std::uint64_t rows, std::uint64_t cols,
                                 const char* what) {
  auto owned = nusk::array2_from_shape_vec({rows, cols}, std::move(data));
  if (!owned) base::stop_with(what, owned.error());
  return std::move(*owned);
}

}  // namespace nusk_ops::application::linalg
