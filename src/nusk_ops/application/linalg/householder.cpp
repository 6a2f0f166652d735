#include "nusk_ops/application/linalg/householder.hpp"

#include <algorithm>
#include <cmath>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::application::linalg {
namespace {

using domain::scalar::axpy_slice;

// Largest magnitude, NaN entries passed over (they never compare greater).
template <typename T>
T max_magnitude(std::span<const T> x) {
  T m = T(0);
  for (T v : x)
    if (std::fabs(v) > m) m = std::fabs(v);
  return m;
}

// The exponent that moves a row or column whose largest magnitude is m to below 2^64:
// there vᵀ·x (‖v‖ < 4·√len in a reflector's prescaled units) and the update formed from
// it stay finite for any length below 2^60, and what underflows lies more than 2^-189
// below m, far under the transformation's rounding of that row or column.
int safe_shift(float m) {
  if (!(m >= 0x1p64f) || std::isinf(m)) return 0;
  return std::ilogb(m) - 63;
}

// Σ v[i]², each square rounded before it is added, in the blocked pairwise order.
float sum_of_squares(std::span<const float> v) { return pairwise_sum_of_squares(v.data(), 1, v.size()); }

// Stops unless every row segment [(r0 + i)·stride + c0, … + width) for i < rows lies
// inside a storage of `len` elements.
void require_block(std::uint64_t len, std::uint64_t stride, std::uint64_t r0, std::uint64_t rows,
                   std::uint64_t c0, std::uint64_t width) {
  if (rows == 0 || width == 0) return;
  std::uint64_t last_row, start, end;
  const bool overflow = __builtin_add_overflow(r0, rows - 1, &last_row) ||
                        __builtin_mul_overflow(last_row, stride, &start) ||
                        __builtin_add_overflow(start, c0, &start) || __builtin_add_overflow(start, width, &end);
  if (overflow || end > len) base::stop("invariant: a reflector block lies inside its matrix storage");
}

}  // namespace

std::optional<GeneratedReflector> householder_generate(std::span<const float> x) {
  if (x.size() <= 1) return std::nullopt;
  bool tail_zero = true;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (!(x[i] == 0.0f)) tail_zero = false;
  if (tail_zero) return std::nullopt;

  std::vector<float> v(x.begin(), x.end());
  const float m = max_magnitude<float>(v);
  if (m == 0.0f) return std::nullopt;
  const int c = std::isinf(m) ? 0 : std::ilogb(m);
  for (float& e : v) e = std::ldexp(e, -c);

  const float norm = std::sqrt(sum_of_squares(v));
  const float alpha = v[0] < 0.0f ? norm : -norm;
  v[0] = v[0] - alpha;
  const float beta = 2.0f / sum_of_squares(v);
  return GeneratedReflector{HouseholderReflector{std::move(v), beta}, std::ldexp(alpha, c)};
}

void householder_apply_left(const HouseholderReflector& h, std::span<float> a, std::uint64_t stride,
                            std::uint64_t p, std::uint64_t c0, std::uint64_t c1, std::vector<float>& work) {
  if (c0 >= c1) return;
  const std::uint64_t width = c1 - c0;
  const std::size_t len = h.v.size();
  require_block(a.size(), stride, p, len, c0, width);
  auto row = [&](std::size_t i) { return a.subspan((p + i) * stride + c0, width); };
  // w = vᵀ·A over the rows in blocks: the first `width` values of `work` are w, the
  // rest hold the partials of the blocks that wait.
  work.assign(width + pairwise_rows_scratch(len, width), 0.0f);
  const std::span<float> w(work.data(), width);
  pairwise_rows(len, w, std::span<float>(work).subspan(width),
                [&](std::uint64_t r0, std::uint64_t r1, std::span<float> acc) {
                  for (std::uint64_t i = r0; i < r1; ++i) axpy_slice(h.v[i], row(i), acc);
                });
  for (float& x : w) x = x * h.beta;
  if (all_finite(w)) {
    for (std::size_t i = 0; i < len; ++i) axpy_slice(0.0f - h.v[i], w, row(i));
    return;
  }
  // vᵀ·a_j overflowed for some column j (|vᵀ·a_j| ≤ ‖v‖·‖a_j‖ may pass the maximum
  // while H·a_j, of norm ‖a_j‖, does not). Those columns are moved down by a power of
  // two, transformed by the same arithmetic and moved back: the result is the plain
  // one's as if the exponent range had no top, and the other columns are untouched.
  // The exponents wait in `work` after w, where the partials were.
  work.resize(std::max<std::size_t>(work.size(), 2 * width));
  const std::span<float> wm(work.data(), width), shift(work.data() + width, width);
  for (std::uint64_t j = 0; j < width; ++j) {
    shift[j] = 0.0f;
    if (std::isfinite(wm[j])) continue;
    float m = 0.0f;
    for (std::size_t i = 0; i < len; ++i) m = std::max(m, std::fabs(row(i)[j]));
    const int t = safe_shift(m);
    shift[j] = static_cast<float>(t);
    for (std::size_t i = 0; i < len; ++i) row(i)[j] = std::ldexp(row(i)[j], -t);
    // The fused chains and block order of the plain pass, on the moved column.
    const float d = pairwise_blocks(len, [&](std::uint64_t b0, std::uint64_t b1) {
      float acc = 0.0f;
      for (std::uint64_t i = b0; i < b1; ++i) acc = std::fma(h.v[i], row(i)[j], acc);
      return acc;
    });
    wm[j] = d * h.beta;
  }
  for (std::size_t i = 0; i < len; ++i) axpy_slice(0.0f - h.v[i], wm, row(i));
  for (std::uint64_t j = 0; j < width; ++j)
    if (const int t = static_cast<int>(shift[j]); t != 0)
      for (std::size_t i = 0; i < len; ++i) row(i)[j] = std::ldexp(row(i)[j], t);
}

void householder_apply_right(const HouseholderReflector& h, std::span<float> a, std::uint64_t stride,
                             std::uint64_t r0, std::uint64_t r1, std::uint64_t c0) {
  if (r0 >= r1) return;
  const std::size_t len = h.v.size();
  require_block(a.size(), stride, r0, r1 - r0, c0, len);
  for (std::uint64_t r = r0; r < r1; ++r) {
    std::span<float> seg = a.subspan(r * stride + c0, len);
    const float d = pairwise_dot(seg, h.v);
    const float scaled = d * h.beta;
    if (std::isfinite(scaled)) {
      axpy_slice(0.0f - scaled, h.v, seg);
      continue;
    }
    // The row's x·v overflowed: as in the left application, the row is moved down by a
    // power of two, transformed and moved back.
    const int t = safe_shift(max_magnitude<float>(seg));
    for (float& x : seg) x = std::ldexp(x, -t);
    const float moved = pairwise_dot(seg, h.v) * h.beta;
    axpy_slice(0.0f - moved, h.v, seg);
    for (float& x : seg) x = std::ldexp(x, t);
  }
}

namespace {
template <typename T>
int prescale_for(T m, T lower, T upper) {
  if (m != T(0) && std::isfinite(m) && !(lower <= m && m <= upper)) return std::ilogb(m);
  return 0;
}
}  // namespace

int prescale_exponent(float m, float lower, float upper) { return prescale_for(m, lower, upper); }

std::optional<ColumnReflector> householder_column_generate(float* x, std::uint64_t stride, std::uint64_t count) {
  DRAVENT_INVARIANT(count >= 1);
  auto at = [&](std::uint64_t i) -> float& { return x[i * stride]; };
  // One pass finds the largest magnitude along with the sum of squares, which stands
  // unless the column needs prescaling.
  float m = 0.0f;
  float s = pairwise_sum(count, [&](std::uint64_t i) {
    const float e = at(i);
    if (std::fabs(e) > m) m = std::fabs(e);
    const float sq = e * e;
    return sq;
  });
  // Squares of the window's ends stay normal and far below the f32 maximum, even
  // summed over 2^40 rows.
  const int d = prescale_exponent(m, 0x1p-60f, 0x1p40f);
  if (d != 0) {
    for (std::uint64_t i = 0; i < count; ++i) at(i) = std::ldexp(at(i), -d);
    s = pairwise_sum_of_squares(x, stride, count);
  }
  if (s == 0.0f) return std::nullopt;
  const float x0 = at(0);
  const float alpha = x0 > 0.0f ? -std::sqrt(s) : std::sqrt(s);
  const float head = x0 - alpha;
  // v = (1, tail / head): |head| ≥ ‖x‖, so |v|² ≤ 2 at any scale of the column and
  // vᵀ·a never exceeds √2·‖a‖. Unnormalised, v ≈ √(2·count)·max|x| would make vᵀ·a
  // overflow long before R does. tau = 2 / (vᵀ·v) = −head / alpha, in [1, 2].
  const float inv = 1.0f / head;  // |head| ≥ 2^-60: no overflow
  for (std::uint64_t i = 1; i < count; ++i) at(i) = at(i) * inv;
  at(0) = std::ldexp(alpha, d);
  return ColumnReflector{1.0f, (0.0f - head) / alpha, at(0)};
}

namespace {

template <typename T>
BasicInPlaceReflector<T> generate_in_place(std::span<T> x, T lower, T upper) {
  const std::size_t n = x.size();
  if (n == 0) return {T(0), T(0)};
  if (n == 1) return {T(0), x[0]};
  const int d = prescale_for(max_magnitude(std::span<const T>(x)), lower, upper);

  const T a = times_pow2(x[0], -d);
  const auto square = [&](std::uint64_t i) {
    const T e = times_pow2(x[i + 1], -d);
    const T sq = e * e;
    return sq;
  };
  T sigma = T(0);
  if constexpr (std::is_same_v<T, float>) {
    sigma = pairwise_sum(n - 1, square);
  } else {
    for (std::uint64_t i = 0; i + 1 < n; ++i) sigma += square(i);
  }
  if (sigma == T(0)) return {T(0), x[0]};

  const T aa = a * a;
  const T nu = std::sqrt(aa + sigma);
  const T b = a <= T(0) ? nu : T(0) - nu;
  if constexpr (std::is_same_v<T, float>) {
    const T h = T(1) / (a - b);
    for (std::size_t i = 1; i < n; ++i) x[i] = times_pow2(x[i], -d) * h;
  } else {
    // Divided rather than multiplied by a rounded reciprocal: an entry a power of two below
    // the head (a line that is an exact multiple of another, as lines graded by powers of
    // two are) then gives an exact vector entry, and the reflector leaves exact zeros where
    // the lines cancel, not the head line's rounding, which may lie far above the values
    // the smaller lines hold.
    const T head = a - b;
    for (std::size_t i = 1; i < n; ++i) x[i] = times_pow2(x[i], -d) / head;
  }
  const T tau = (b - a) / b;
  const T beta = times_pow2(b, d);
  x[0] = beta;
  return {tau, beta};
}

}  // namespace

InPlaceReflector householder_generate_in_place(std::span<float> x, float lower, float upper) {
  return generate_in_place(x, lower, upper);
}

BasicInPlaceReflector<double> householder_generate_in_place(std::span<double> x, double lower, double upper) {
  return generate_in_place(x, lower, upper);
}

}  // namespace nusk_ops::application::linalg
