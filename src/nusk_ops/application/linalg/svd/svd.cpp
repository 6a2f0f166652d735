#include "nusk_ops/application/linalg/svd/svd.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal_values.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal_bisection.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal_qr.hpp"

namespace nusk_ops::application::linalg::svd {
namespace {

constexpr const char* kNonFinite = "SVD input contains a non-finite value";
constexpr const char* kScaledBackOverflow = "singular value exceeds the scalar range";

// A C-contiguous view whose elements all lie in its storage from the offset on.
bool dense_in_storage(const nusk::ArrayView& a, std::uint64_t count) {
  return nusk::layout2_is_c_contiguous(a.layout) && a.layout.offset <= a.storage_len &&
         count <= a.storage_len - a.layout.offset;
}

// The checks and the scaling gate shared by both entries: nothing when A needs no scaling,
// else the gate's copy A·2^-k.
nusk::Result<std::optional<ScaledCopy>> checked_gate(const nusk::ArrayView& a) {
  if (auto ok = svd_check_finite(a); !ok) return nusk::fail(std::move(ok.error()));
  return scaling_gate_svd(a, 2, a.layout.shape[0], a.layout.shape[1]);
}

// Whether the gate's move A·2^-k (k > 0) takes a whole row or column of A below f32's normal
// range, where its entries lose bits or vanish. Moving a matrix whose largest entry lies beyond
// the window down leaves the f32 copy only 2^-126 … 2^64 or so: a diagonal or bidiagonal
// entry below 2^(k-126), a singular value of its own, and the small lines of a graded matrix,
// which hold its small values, would be rounded away before any reduction ran. A smaller
// entry beside a larger one of its row and of its column moves the values by less than the
// copy's rounding, as in float32 LAPACK, and keeps the copy (and its cost).
bool scaling_loses_a_line(const nusk::ArrayView& a, std::int32_t k) {
  if (k <= 0) return false;  // a move up is exact: the gate keeps the largest entry finite
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  std::vector<float> row_max(m, 0.0f), col_max(n, 0.0f);
  const auto take = [&](std::uint64_t i, std::uint64_t j, float x) {
    row_max[i] = std::max(row_max[i], std::fabs(x));
    col_max[j] = std::max(col_max[j], std::fabs(x));
  };
  if (dense_in_storage(a, m * n)) {
    const float* x = a.data + a.layout.offset;
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < n; ++j) take(i, j, x[i * n + j]);
  } else {
    nusk::ElementIter it = nusk::element_iter2_new(a);
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < n; ++j)
        if (auto x = nusk::element_iter2_next(it)) take(i, j, *x);
  }
  const float floor = std::ldexp(machine_constants().safmin, k);
  const auto lost = [floor](float x) { return x != 0.0f && x < floor; };
  return std::any_of(row_max.begin(), row_max.end(), lost) || std::any_of(col_max.begin(), col_max.end(), lost);
}

// The values of bands in double (an f32 reduction's, exactly, or the double reduction's), each
// to high relative accuracy by bisection, times 2^-exponent and rounded once into f32, in
// descending order.
std::vector<float> values_of_bands(std::span<const double> d, std::span<const double> e, std::int32_t exponent) {
  std::vector<float> s = bidiagonal_values_f32(d, e, exponent);
  if (s.size() >= 2) singular_value_sort(s);
  return s;
}

}  // namespace

nusk::Result<void> svd_check_finite(const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  if (m == 0 || n == 0) return nusk::fail(nusk::ShapeMismatch{{m, n}, {std::max<std::uint64_t>(m, 1), std::max<std::uint64_t>(n, 1)}});
  const std::uint64_t count = nusk::shape_element_count(a.layout.shape);
  if (dense_in_storage(a, count)) {
    if (!all_finite({a.data + a.layout.offset, count})) return nusk::fail(storage_error(kNonFinite));
    return {};
  }
  nusk::ElementIter it = nusk::element_iter2_new(a);
  while (auto x = nusk::element_iter2_next(it))
    if (!std::isfinite(*x)) return nusk::fail(storage_error(kNonFinite));
  return {};
}

nusk::Result<SvdFactors> svd_decompose(const nusk::ArrayView& a) {
  auto gate = checked_gate(a);
  if (!gate) return nusk::fail(std::move(gate.error()));
  if (!*gate) return svd_orient(a);
  std::int32_t k = (*gate)->k;
  auto f = svd_orient(nusk::array2_view((*gate)->array));
  if (!f) return f;
  std::vector<float>().swap((*gate)->array.data);
  if (scaling_loses_a_line(a, k)) {
    // U and V of the scaled copy stay orthogonal, and its values above the lines it lost hold
    // to its rounding; the values come from A itself as `svd_singular_values` gives them, the
    // small ones the copy lost included.
    auto s = svd_values_path(a, true);
    if (!s) return nusk::fail(std::move(s.error()));
    f->s = std::move(*s);
    k = 0;
  }
  if (auto ok = scale_by_pow2_checked(f->s, k, kScaledBackOverflow); !ok) return nusk::fail(std::move(ok.error()));
  return f;
}

nusk::Result<std::vector<float>> svd_singular_values(const nusk::ArrayView& a) {
  auto gate = checked_gate(a);
  if (!gate) return nusk::fail(std::move(gate.error()));
  if (!*gate) return svd_values_path(a);
  // A matrix whose copy would lose a line is reduced unscaled in double, whose range holds
  // every f32 entry, its squares and their sums; its values round once into f32.
  if (scaling_loses_a_line(a, (*gate)->k)) return svd_values_path(a, true);
  auto s = svd_values_path(nusk::array2_view((*gate)->array));
  if (!s) return s;
  // Each value rounded once into f32: +inf beyond the range, subnormal or zero below it,
  // as float32 LAPACK gives them.
  for (float& v : *s) v = std::ldexp(v, (*gate)->k);
  return s;
}

nusk::Result<SvdFactors> svd_orient(const nusk::ArrayView& a) {
  if (a.layout.shape[0] >= a.layout.shape[1]) return svd_vectors_path(a);
  auto t = transpose_to_owned(a);
  if (!t) return nusk::fail(std::move(t.error()));
  auto f = svd_vectors_path(nusk::array2_view(*t));
  if (!f) return f;
  // Aᵀ = U′·diag(s)·V′ᵀ gives A = V′·diag(s)·U′ᵀ.
  std::swap(f->u, f->v);
  return f;
}

nusk::Result<SvdFactors> svd_vectors_path(const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  if (m < n) return nusk::fail(nusk::ShapeMismatch{{m, n}, {n, n}});
  auto f = bidiagonalize_thin(a, m, n);
  if (!f) return nusk::fail(std::move(f.error()));
  // Transposed, so that every rotation updates two contiguous rows; only the first n
  // columns of U take part, so its transpose comes as n rows (of n values while U is
  // still U_R of the QR-first form).
  const std::uint64_t len = thin_row_length(*f, m, n);
  std::vector<float> vt = transpose_square(f->v, n);
  std::vector<float>().swap(f->v);
  std::vector<float>& d = f->bands.d;
  std::vector<float>& e = f->bands.e;
  // S comes from the bands as the reduction left them, by the values path's bisection, and
  // the iteration serves the vectors: its values carried up to 130 units of 2^-23·σ_max on
  // Gaussian matrices of order 300 (float32 LAPACK's about 6), the bands' about 2. The
  // iteration's values and these are those of the same B within its rounding, paired in
  // descending order; the backward error ‖A − U·S·Vᵀ‖ came out smaller with them too.
  const std::vector<double> d0(d.begin(), d.end()), e0(e.begin(), e.end());
  auto sweeps = bidiagonal_qr_vectors(d, e, n, SingularVectorRows{f->ut, vt, len, n});
  if (!sweeps) return nusk::fail(std::move(sweeps.error()));

  for (std::uint64_t i = 0; i < n; ++i) {
    if (d[i] < 0.0f) {
      d[i] = -d[i];
      for (std::uint64_t r = 0; r < len; ++r) f->ut[i * len + r] = -f->ut[i * len + r];
    }
  }
  const std::vector<float> ut = thin_left_rows(*f, m, n);
  std::vector<std::uint64_t> p(n);
  std::iota(p.begin(), p.end(), std::uint64_t{0});
  singular_index_sort(p, d);

  std::vector<float> s = values_of_bands(d0, e0, 0), u_out(m * n, 0.0f), v_out(n * n, 0.0f);
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t r = 0; r < m; ++r) u_out[r * n + c] = ut[p[c] * m + r];
    for (std::uint64_t r = 0; r < n; ++r) v_out[r * n + c] = vt[p[c] * n + r];
  }
  return SvdFactors{std::move(s), wrap_row_major(std::move(u_out), m, n, "U shape matches storage"),
                    wrap_row_major(std::move(v_out), n, n, "V shape matches storage")};
}

nusk::Result<std::vector<float>> svd_values_path(const nusk::ArrayView& a, bool in_double) {
  nusk::Result<ValuesBands> bands = [&]() -> nusk::Result<ValuesBands> {
    if (a.layout.shape[0] >= a.layout.shape[1]) return bidiagonalize_values(a, in_double);
    auto t = transpose_to_owned(a);
    if (!t) return nusk::fail(std::move(t.error()));
    return bidiagonalize_values(nusk::array2_view(*t), in_double);
  }();
  if (!bands) return nusk::fail(std::move(bands.error()));
  if (bands->wide) return values_of_bands(bands->wide->d, bands->wide->e, 0);
  // The f32 bands' values come by the same bisection, on the bands as they are (exact in
  // double): f32's QR iteration on them left the larger values of a Gaussian matrix of order
  // 300 up to 1.6e-5 of the largest off, 13 to 30 times float32 LAPACK's error, where the
  // bands themselves hold them to about 6e-8; the bisection also costs less than that
  // iteration (a quarter of it at order 1000, a fifth at 2000) and cannot fail to converge.
  const std::vector<double> d(bands->bands.d.begin(), bands->bands.d.end());
  const std::vector<double> e(bands->bands.e.begin(), bands->bands.e.end());
  return values_of_bands(d, e, bands->exponent);
}

nusk::Result<nusk::OwnedArray2> transpose_to_owned(const nusk::ArrayView& a) {
  const std::uint64_t r = a.layout.shape[0];
  const std::uint64_t c = a.layout.shape[1];
  const std::uint64_t count = nusk::shape_element_count(a.layout.shape);
  std::vector<float> t(count, 0.0f);
  if (dense_in_storage(a, count)) {
    const float* src = a.data + a.layout.offset;
    for (std::uint64_t i = 0; i < r; ++i)
      for (std::uint64_t j = 0; j < c; ++j) t[i + j * r] = src[i * c + j];
  } else {
    for (std::uint64_t i = 0; i < r; ++i)
      for (std::uint64_t j = 0; j < c; ++j) {
        auto off = nusk::layout_physical_offset(a.layout, {i, j});
        if (!off) return nusk::fail(std::move(off.error()));
        if (*off >= a.storage_len)
          return nusk::fail(storage_error("physical offset " + std::to_string(*off) +
                                          " exceeds backing slice length " + std::to_string(a.storage_len)));
        t[i + j * r] = a.data[*off];
      }
  }
  return nusk::array2_from_shape_vec({c, r}, std::move(t));
}

std::vector<float> transpose_square(std::span<const float> x, std::uint64_t n) {
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(n, n, &count) || x.size() < count)
    base::stop("invariant: a square transpose reads n² values");
  std::vector<float> y(count, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) y[i + j * n] = x[i * n + j];
  return y;
}

void singular_value_sort(std::span<float> values) {
  if (values.size() < 2) return;
  // Every value takes part in some comparison of a sort of two or more, so a NaN
  // anywhere would meet one.
  if (std::any_of(values.begin(), values.end(), [](float x) { return std::isnan(x); }))
    base::stop("singular values are finite (not NaN)");
  std::stable_sort(values.begin(), values.end(), [](float x, float y) { return y < x; });
}

void singular_index_sort(std::span<std::uint64_t> indices, std::span<const float> values) {
  for (std::uint64_t i : indices)
    if (i >= values.size()) base::stop("invariant: a singular value index lies inside the values");
  if (indices.size() < 2) return;
  if (std::any_of(indices.begin(), indices.end(), [&](std::uint64_t i) { return std::isnan(values[i]); }))
    base::stop("singular values are finite");
  std::stable_sort(indices.begin(), indices.end(),
                   [&](std::uint64_t x, std::uint64_t y) { return values[y] < values[x]; });
}

}  // namespace nusk_ops::application::linalg::svd
