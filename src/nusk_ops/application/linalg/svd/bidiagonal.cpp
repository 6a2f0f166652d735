#include "nusk_ops/application/linalg/svd/bidiagonal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/householder.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::application::linalg::svd {
namespace {

using domain::scalar::axpy_slice;

constexpr const char* kNonFinite = "bidiagonalization input contains a non-finite value";
// Row and column segments up to this length are gathered without touching the heap.
constexpr std::size_t kInlineSegment = 128;
constexpr std::size_t kBatch = 16;

std::vector<float> identity(std::uint64_t n) {
  std::vector<float> q(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) q[i * n + i] = 1.0f;
  return q;
}

// Reflectors waiting for one accumulator, each stored at the accumulator's full width
// with zeros ahead of its first position, so every update of a row is one contiguous
// dot product and one contiguous axpy. Delaying them keeps their order, so the result
// is that of applying each at once.
class ReflectorBatch {
 public:
  explicit ReflectorBatch(std::uint64_t dim) : dim_(dim), vectors_(kBatch * dim, 0.0f) {}

  // Appends v (occupying positions first … first + v.size() − 1) and flushes into q
  // when the batch is full.
  void push(std::uint64_t first, std::span<const float> v, float beta, std::span<float> q) {
    float* slot = vectors_.data() + count_ * dim_;
    std::fill_n(slot, first, 0.0f);
    std::copy(v.begin(), v.end(), slot + first);
    betas_[count_++] = beta;
    if (count_ == kBatch) flush(q);
  }

  // q ← q·(I − β·w·wᵀ) for each pending (w, β) in append order, row by row.
  void flush(std::span<float> q) {
    for (std::size_t i = 0; i < count_; ++i) {
      const std::span<const float> w(vectors_.data() + i * dim_, dim_);
      for (std::uint64_t j = 0; j < dim_; ++j) {
        const std::span<float> row = q.subspan(j * dim_, dim_);
        const float d = pairwise_dot(row, w);
        axpy_slice(0.0f - d * betas_[i], w, row);
      }
    }
    count_ = 0;
  }

 private:
  std::uint64_t dim_;
  std::vector<float> vectors_;
  std::array<float, kBatch> betas_{};
  std::size_t count_ = 0;
};

// The alternating reduction of the row-major copy `a` (m × n, m ≥ n) in place. Each left
// reflector goes to `left(k, h)`, each right one to `right(k + 1, g)`, in the order they
// are made; the residue outside the two bands is cleared at the end.
template <typename Left, typename Right>
void reduce_in_place(std::vector<float>& a, std::uint64_t m, std::uint64_t n, Left&& left, Right&& right) {
  std::vector<float> work;
  work.reserve(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    SmallVec<float, kInlineSegment> col(m - k);
    for (std::uint64_t i = k; i < m; ++i) col[i - k] = a[i * n + k];
    if (auto gen = householder_generate(col.span())) {
      const HouseholderReflector& h = gen->reflector;
      householder_apply_left(h, a, n, k, k, n, work);
      left(k, h);
    }
    if (k + 1 < n) {
      SmallVec<float, kInlineSegment> row(n - k - 1);
      for (std::uint64_t j = k + 1; j < n; ++j) row[j - k - 1] = a[k * n + j];
      if (auto gen = householder_generate(row.span())) {
        const HouseholderReflector& g = gen->reflector;
        householder_apply_right(g, a, n, k, m, k + 1);
        right(k + 1, g);
      }
    }
  }
  // The reflectors leave rounding residue outside the two bands.
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      if (j < i || j > i + 1) a[i * n + j] = 0.0f;
}

// Copies the view after the checks both reductions share.
nusk::Result<std::vector<float>> checked_copy(const nusk::ArrayView& view, std::uint64_t m, std::uint64_t n) {
  if (view.layout.shape[0] != m || view.layout.shape[1] != n || m < n)
    base::stop("invariant: a bidiagonal reduction gets a tall view of its stated shape");
  std::vector<float> a = row_major_copy(view);
  if (!all_finite(a)) return nusk::fail(storage_error(kNonFinite));
  return a;
}

}  // namespace

// s[j·m + i] = A(i, j).
std::vector<float> column_major_copy(const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  std::vector<float> s(nusk::shape_element_count(a.layout.shape), 0.0f);
  if (s.empty()) return s;
  if (nusk::layout2_is_c_contiguous(a.layout) && a.layout.offset <= a.storage_len &&
      s.size() <= a.storage_len - a.layout.offset) {
    for (std::uint64_t i = 0; i < m; ++i) {
      const float* row = a.data + a.layout.offset + i * n;
      for (std::uint64_t j = 0; j < n; ++j) s[j * m + i] = row[j];
    }
    return s;
  }
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      auto off = nusk::layout_physical_offset(a.layout, {i, j});
      if (!off) base::stop_with("in bounds", off.error());
      if (*off >= a.storage_len) base::stop("in bounds");
      s[j * m + i] = a.data[*off];
    }
  return s;
}

nusk::Result<BidiagonalMatrices> bidiagonalize_householder(const nusk::ArrayView& view, std::uint64_t m,
                                                           std::uint64_t n) {
  // U is m × m even for an empty operand; an order whose square leaves 64 bits has
  // no such factor (and would wrap the identity's size).
  std::uint64_t u_count = 0;
  if (__builtin_mul_overflow(m, m, &u_count)) return nusk::fail(nusk::Overflow{"layout shape product"});
  auto a = checked_copy(view, m, n);
  if (!a) return nusk::fail(std::move(a.error()));

  std::vector<float> u = identity(m);
  std::vector<float> v = identity(n);
  ReflectorBatch u_batch(m);
  ReflectorBatch v_batch(n);
  reduce_in_place(
      *a, m, n, [&](std::uint64_t k, const HouseholderReflector& h) { u_batch.push(k, h.v, h.beta, u); },
      [&](std::uint64_t k, const HouseholderReflector& g) { v_batch.push(k, g.v, g.beta, v); });
  u_batch.flush(u);
  v_batch.flush(v);
  return BidiagonalMatrices{std::move(u), std::move(*a), std::move(v)};
}

namespace {

// rows ← rows·H_k for k = n−1 … 0 over the n × m row-major `ut`, H_k = I − β_k·w·wᵀ
// with w = vector(k) on positions k … m−1 (β_k = 0: no reflector). With `unit_rows`
// row r starts as e_r: every row above k is then still a unit row on positions k …
// m−1, which H_k leaves alone, so only rows k … n−1 are visited.
template <typename Vector>
void apply_backward(std::vector<float>& ut, std::uint64_t m, std::uint64_t n, bool unit_rows, Vector vector,
                    std::span<const float> beta) {
  for (std::uint64_t k = n; k-- > 0;) {
    if (beta[k] == 0.0f) continue;
    const std::span<const float> w(vector(k), m - k);
    for (std::uint64_t r = unit_rows ? k : 0; r < n; ++r) {
      const std::span<float> row(ut.data() + r * m + k, m - k);
      const float d = pairwise_dot(row, w);
      axpy_slice(0.0f - d * beta[k], w, row);
    }
  }
}

// The thin reduction of the row-major copy `a` (m × n, m ≥ n, checked by the caller).
ThinBidiagonal reduce_thin(std::vector<float> a, std::uint64_t m, std::uint64_t n) {
  // Left reflector k is kept at offset k·m − k(k−1)/2 (positions k … m−1 of its
  // column), so all n of them take at most m·n values.
  std::vector<float> left;
  left.reserve(n * m - n * (n - (n > 0 ? 1 : 0)) / 2);
  std::vector<std::uint64_t> left_at(n, 0);
  std::vector<float> left_beta(n, 0.0f);
  std::vector<float> v = identity(n);
  ReflectorBatch v_batch(n);
  reduce_in_place(
      a, m, n,
      [&](std::uint64_t k, const HouseholderReflector& h) {
        left_at[k] = left.size();
        left_beta[k] = h.beta;
        left.insert(left.end(), h.v.begin(), h.v.end());
      },
      [&](std::uint64_t k, const HouseholderReflector& g) { v_batch.push(k, g.v, g.beta, v); });
  v_batch.flush(v);

  BidiagonalBands bands{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  for (std::uint64_t i = 0; i < n; ++i) {
    bands.d[i] = a[i * n + i];
    if (i + 1 < n) bands.e[i] = a[i * n + i + 1];
  }
  std::vector<float>().swap(a);

  // Uᵀ's first n rows are Eᵀ·H_{n−1}·…·H₀ (E the first n columns of the identity),
  // formed from the left.
  std::vector<float> ut(n * m, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) ut[i * m + i] = 1.0f;
  apply_backward(ut, m, n, true, [&](std::uint64_t k) { return left.data() + left_at[k]; }, left_beta);
  return ThinBidiagonal{std::move(ut), std::move(bands), std::move(v), {}, {}};
}

// Householder QR of a column-major copy (m × n): each reflector is generated in its
// own column and applied down whole contiguous columns. The reflector vectors stay in
// the copy (column k from row k on), R is returned row-major [n, n], and beta[k] = 0
// marks a column that needed none.
struct ColumnQr {
  std::vector<float> s;
  std::vector<float> beta;
  std::vector<float> r;
};

ColumnQr column_qr(std::vector<float> s, std::uint64_t m, std::uint64_t n) {
  std::vector<float> beta(n, 0.0f), r(n * n, 0.0f);
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::span<float> col(s.data() + k * m + k, m - k);
    if (auto gen = householder_generate(col)) {
      const HouseholderReflector& h = gen->reflector;
      for (std::uint64_t j = k + 1; j < n; ++j) {
        const std::span<float> cj(s.data() + j * m + k, m - k);
        const float d = pairwise_dot(cj, h.v);
        axpy_slice(0.0f - d * h.beta, h.v, cj);
      }
      r[k * n + k] = gen->alpha;
      std::copy(h.v.begin(), h.v.end(), col.begin());
      beta[k] = h.beta;
    } else {
      r[k * n + k] = col[0];
    }
    for (std::uint64_t j = k + 1; j < n; ++j) r[k * n + j] = s[j * m + k];
  }
  return ColumnQr{std::move(s), std::move(beta), std::move(r)};
}

}  // namespace

nusk::Result<ThinBidiagonal> bidiagonalize_thin(const nusk::ArrayView& view, std::uint64_t m, std::uint64_t n) {
  if (m < 2 * n) {
    auto a = checked_copy(view, m, n);
    if (!a) return nusk::fail(std::move(a.error()));
    return reduce_thin(std::move(*a), m, n);
  }
  if (view.layout.shape[0] != m || view.layout.shape[1] != n)
    base::stop("invariant: a bidiagonal reduction gets a tall view of its stated shape");
  std::vector<float> s = column_major_copy(view);
  if (!all_finite(s)) return nusk::fail(storage_error(kNonFinite));

  // Far taller than wide: A = Q·R first, so the reduction's right reflectors work on
  // the n × n R instead of all m rows; then U = Q·[U_R; 0].
  ColumnQr qr = column_qr(std::move(s), m, n);
  ThinBidiagonal small = reduce_thin(std::move(qr.r), n, n);
  small.q_reflectors = std::move(qr.s);
  small.q_beta = std::move(qr.beta);
  return small;
}

std::vector<float> thin_left_rows(ThinBidiagonal& f, std::uint64_t m, std::uint64_t n) {
  if (f.q_beta.empty()) return std::move(f.ut);
  if (f.ut.size() != n * n || f.q_reflectors.size() != m * n || f.q_beta.size() != n)
    base::stop("invariant: a QR-first reduction holds U_R and Q's reflectors");
  // Uᵀ's first n rows are [U_Rᵀ 0]·H_{n−1}·…·H₀, formed from the left.
  std::vector<float> ut(n * m, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) std::copy_n(f.ut.data() + i * n, n, ut.data() + i * m);
  apply_backward(ut, m, n, false, [&](std::uint64_t k) { return f.q_reflectors.data() + k * m + k; }, f.q_beta);
  std::vector<float>().swap(f.ut);
  std::vector<float>().swap(f.q_reflectors);
  f.q_beta.clear();
  return ut;
}

nusk::Result<BidiagonalFactors> bidiagonal_decompose(const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  if (m < n) return nusk::fail(nusk::ShapeMismatch{{m, n}, {n, n}});
  auto red = bidiagonalize_householder(a, m, n);
  if (!red) return nusk::fail(std::move(red.error()));
  nusk::OwnedArray2 u = wrap_row_major(std::move(red->u), m, m, "U shape matches storage");
  nusk::OwnedArray2 b = wrap_row_major(std::move(red->b), m, n, "B shape matches storage");
  nusk::OwnedArray2 v = wrap_row_major(std::move(red->v), n, n, "V shape matches storage");
  return BidiagonalFactors{std::move(u), std::move(b), std::move(v)};
}

}  // namespace nusk_ops::application::linalg::svd
