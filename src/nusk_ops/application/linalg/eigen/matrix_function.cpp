/*
 * Computes exp(A) for a square f32 matrix and supplies the dense operations it is assembled from.
 * Each array operation reads its input views and returns new storage, using a flat loop where the
 * views are contiguous runs and a per-element walk where they are not. The exponential follows a
 * fixed sequence: reject unusable input, shrink A by 2^-s until its norm is small, evaluate a
 * rational approximation, then square the result s times to undo the shrinking. Failures of the
 * products and of the inversion return to the caller as errors, while a shape whose element count
 * overflows goes to base::stop.
 */
#include "nusk_ops/application/linalg/eigen/matrix_function.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/stop.hpp"
#include "nusk/view.hpp"
#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/factor/lu.hpp"
#include "nusk_ops/application/matrix/matmul_into_view.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

constexpr const char* kResultOverflow = "matrix exponential: a result entry exceeds the scalar range";
// Output rows per band of the dense product.
constexpr std::uint64_t kProductBlock = 32;

// The view's elements as one storage run, when it is C-contiguous.
std::optional<std::span<const float>> contiguous_run(const nusk::ArrayView& v) {
  if (!nusk::layout2_is_c_contiguous(v.layout)) return std::nullopt;
  const std::uint64_t count = v.layout.shape[0] * v.layout.shape[1];
  // An empty view yields an engaged, empty run before its offset is looked at, so callers take the
  // flat path and their loops do nothing.
  if (count == 0) return std::span<const float>{};
  // Comparing by subtraction keeps offset + count from wrapping. A run that would pass the end of
  // storage gives nullopt, which sends the caller to its element-by-element path.
  if (v.layout.offset > v.storage_len || v.storage_len - v.layout.offset < count) return std::nullopt;
  return std::span<const float>(v.data + v.layout.offset, count);
}

// Zero-filled row-major storage of rows·cols values; a count beyond the addressable
// range stops with `what`.
std::vector<float> zeroed(std::uint64_t rows, std::uint64_t cols, const char* what) {
  std::uint64_t count = 0;
  // Without the check, 2^32 rows by 2^32 columns would wrap to a count of 0 and pair a huge shape
  // with an empty vector.
  if (__builtin_mul_overflow(rows, cols, &count)) base::stop(what);
  nusk::require_float_capacity(count);
  return std::vector<float>(count, 0.0f);
}

// One f32 operation per element pair, over flat runs when both views are contiguous,
// else through the row-major element walk; the result has a's shape.
template <typename Op, typename Collect>
nusk::OwnedArray2 elementwise(const nusk::ArrayView& a, const nusk::ArrayView& b, Op op, Collect collect,
                              const char* what) {
  std::vector<float> out;
  const auto ra = contiguous_run(a);
  const auto rb = contiguous_run(b);
  // Flat indices pair the right elements only when both runs are in row-major order, so a single
  // strided operand sends both through the iterators.
  if (ra && rb) {
    const std::size_t len = std::min(ra->size(), rb->size());
    out.resize(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = op((*ra)[i], (*rb)[i]);
  } else {
    out = collect(nusk::element_iter2_new(a), nusk::element_iter2_new(b));
  }
  return wrap_row_major(std::move(out), a.layout.shape[0], a.layout.shape[1], what);
}

bool view_all_finite(const nusk::ArrayView& a) {
  // The run is tested at once when there is one; the walk below stops at the first NaN or
  // infinity.
  if (const auto run = contiguous_run(a)) return all_finite(*run);
  nusk::ElementIter it = nusk::element_iter2_new(a);
  while (const auto v = nusk::element_iter2_next(it))
    if (!std::isfinite(*v)) return false;
  return true;
}

// The owned array must outlive the view. A temporary passed here lasts until the end of the full
// expression, which covers nested calls such as dense_sum(view(term(...)), ...).
nusk::ArrayView view(const nusk::OwnedArray2& m) { return nusk::array2_view(m); }

// c·M for an f64 Padé coefficient rounded to f32 at its use.
nusk::OwnedArray2 term(double c, const nusk::OwnedArray2& m) { return dense_scaled(view(m), static_cast<float>(c)); }

}  // namespace

nusk::OwnedArray2 dense_identity(std::uint64_t n) {
  std::vector<float> data = zeroed(n, n, "identity square storage matches shape");
  // Diagonal entries lie n + 1 apart in row-major storage: for n = 3 they are at 0, 4 and 8.
  for (std::uint64_t i = 0; i < n; ++i) data[i * (n + 1)] = 1.0f;
  return wrap_row_major(std::move(data), n, n, "identity square storage matches shape");
}

nusk::OwnedArray2 dense_scaled(const nusk::ArrayView& a, float t) {
  std::vector<float> out;
  if (const auto run = contiguous_run(a)) {
    out.resize(run->size());
    for (std::size_t i = 0; i < run->size(); ++i) out[i] = (*run)[i] * t;
  } else {
    out = nusk::collect_view_mapped(nusk::element_iter2_new(a), t);
  }
  return wrap_row_major(std::move(out), a.layout.shape[0], a.layout.shape[1], "scaled storage matches shape");
}

nusk::OwnedArray2 dense_sum(const nusk::ArrayView& a, const nusk::ArrayView& b) {
  return elementwise(
      a, b, [](float x, float y) { return x + y; },
      [](nusk::ElementIter x, nusk::ElementIter y) { return nusk::collect_zip_add(std::move(x), std::move(y)); },
      "sum storage matches shape");
}

nusk::OwnedArray2 dense_difference(const nusk::ArrayView& a, const nusk::ArrayView& b) {
  return elementwise(
      a, b, [](float x, float y) { return x - y; },
      [](nusk::ElementIter x, nusk::ElementIter y) { return nusk::collect_zip_sub(std::move(x), std::move(y)); },
      "difference storage matches shape");
}

nusk::Result<nusk::OwnedArray2> dense_product(const nusk::ArrayView& a, const nusk::ArrayView& b) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t p = b.layout.shape[1];
  nusk::OwnedArray2 out = wrap_row_major(zeroed(m, p, "product storage matches shape"), m, p,
                                         "product storage matches shape");
  // The product is written through a mutable view straight into out, so out has to be allocated
  // with its final [m, p] shape first; on an error it is simply dropped.
  if (auto r = matrix::matmul_into_view(a, b, nusk::array2_view_mut(out), kProductBlock); !r)
    return nusk::fail(std::move(r.error()));
  return out;
}

float dense_inf_norm(const nusk::ArrayView& a) {
  const auto [rows, cols] = a.layout.shape;
  if (rows == 0 || cols == 0) return 0.0f;
  const auto run = contiguous_run(a);
  float best = 0.0f;
  for (std::uint64_t i = 0; i < rows; ++i) {
    float sum = 0.0f;
    for (std::uint64_t j = 0; j < cols; ++j) {
      float x;
      if (run) {
        x = (*run)[i * cols + j];
      } else {
        // Without a run, each index pair is translated through the strides. The loops stay within
        // the shape, so a failed translation means a broken layout and stops instead of returning
        // an error.
        auto at = nusk::layout2_physical_offset(a.layout.shape, a.layout.strides, a.layout.offset, {i, j});
        if (!at) base::stop_with("in bounds", at.error());
        x = a.data[*at];
      }
      sum = sum + std::fabs(x);
    }
    if (sum > best) best = sum;
  }
  return best;
}

nusk::Result<nusk::OwnedArray2> matrix_exponential(const nusk::ArrayView& a) {
  auto order = require_square(a.layout.shape[0], a.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  const std::uint64_t n = *order;
  if (!view_all_finite(a)) return nusk::fail(storage_error("matrix exponential requires finite entries"));
  if (n == 0) return wrap_row_major({}, 0, 0, "empty shape matches empty vec");

  // Halve the norm until it is at most 1/2; a finite norm needs at most 129 halvings,
  // so reaching 1024 means it overflowed to +∞.
  float norm = dense_inf_norm(a);
  std::int32_t s = 0;
  // A norm of 3 goes 1.5, 0.75, 0.375 and leaves s = 3; a norm already at or below 0.5 leaves s =
  // 0, so no squaring follows.
  while (norm > 0.5f) {
    norm = norm * 0.5f;
    if (++s >= 1024) return nusk::fail(storage_error("matrix exponential scaling exponent overflow"));
  }
  // Even at s = 129 the factor 2^-s is exactly representable as an f32 subnormal, so the
  // conversion from double does not round it.
  const nusk::OwnedArray2 x = dense_scaled(a, static_cast<float>(std::pow(2.0, -s)));
  auto product = [](const nusk::OwnedArray2& l, const nusk::OwnedArray2& r) { return dense_product(view(l), view(r)); };

  // Diagonal (6, 6) Padé coefficients: c_k = c_{k−1}·(7 − k) / (k·(13 − k)).
  double c[7];
  c[0] = 1.0;
  // The first steps give c1 = 6/12 = 1/2, c2 = (1/2)·5/(2·11) = 5/44 and c3 = (5/44)·4/(3·10) =
  // 1/66.
  for (int k = 1; k <= 6; ++k) c[k] = (c[k - 1] * ((6 - k) + 1)) / (k * ((12 - k) + 1));

  // Numerator N = V + U and denominator D = V − U of the approximant at X, with the
  // even part V = c0·I + c2·X² + c4·X⁴ + c6·X⁶ and U = X·(c1·I + c3·X² + c5·X⁴).
  using Parts = std::pair<nusk::OwnedArray2, nusk::OwnedArray2>;
  // Splitting into even and odd powers lets N and D share all their matrix products: three for the
  // powers of X and one for U. The lambda also frees the powers and partial sums before the
  // inversion starts.
  const nusk::Result<Parts> parts = [&]() -> nusk::Result<Parts> {
    const nusk::OwnedArray2 identity = dense_identity(n);
    auto x2 = product(x, x);
    if (!x2) return nusk::fail(std::move(x2.error()));
    auto x4 = product(*x2, *x2);
    if (!x4) return nusk::fail(std::move(x4.error()));
    auto x6 = product(*x2, *x4);
    if (!x6) return nusk::fail(std::move(x6.error()));
    nusk::OwnedArray2 even = dense_sum(view(term(c[0], identity)), view(term(c[2], *x2)));
    // dense_sum finishes a new array before the assignment replaces even, so reading even as an
    // operand here is sound.
    even = dense_sum(view(even), view(term(c[4], *x4)));
    even = dense_sum(view(even), view(term(c[6], *x6)));
    nusk::OwnedArray2 odd = dense_sum(view(term(c[1], identity)), view(term(c[3], *x2)));
    odd = dense_sum(view(odd), view(term(c[5], *x4)));
    auto u = product(x, odd);
    if (!u) return nusk::fail(std::move(u.error()));
    return Parts{dense_sum(view(even), view(*u)), dense_difference(view(even), view(*u))};
  }();
  if (!parts) return nusk::fail(parts.error());
  const auto& [numer, denom] = *parts;
  // The approximant is D⁻¹·N. Scaling has brought the norm of X to about 1/2 or less, which keeps
  // D close to the identity and so well conditioned for the inversion.
  auto denom_inv = factor::lu_factor_inverse(view(denom));
  if (!denom_inv) return nusk::fail(std::move(denom_inv.error()));
  auto r = product(*denom_inv, numer);
  if (!r) return nusk::fail(std::move(r.error()));
  // exp(A) = exp(A/2^s)^(2^s), so s squarings restore the original scale: with s = 3, r becomes
  // r², r⁴ and r⁸. Each product is a new array, so r can be replaced once it has been read twice.
  for (std::int32_t i = 0; i < s; ++i) {
    auto sq = product(*r, *r);
    if (!sq) return nusk::fail(std::move(sq.error()));
    r = std::move(sq);
  }
  // Once an entry leaves the f32 range no later product brings it back.
  if (!all_finite(r->data)) return nusk::fail(nusk::Overflow{kResultOverflow});
  return std::move(*r);
}

}  // namespace nusk_ops::application::linalg::eigen
