#include "nusk_ops/application/linalg/svd/bidiagonal.hpp"

#include <algorithm>
#include <array>
#include <immintrin.h>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/householder.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "nusk_ops/domain/scalar/fallback.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"
#include "pavik_simd_core/simd.hpp"
#include "pavik_simd_core/tiling/gemv.hpp"
#include "pavik_simd_core/tiling/gemv_transpose.hpp"
#include "platform/float_environment.hpp"

namespace nusk_ops::application::linalg::svd {
namespace {

using domain::scalar::axpy_slice;

constexpr const char* kNonFinite = "bidiagonalization input contains a non-finite value";
// Row and column segments up to this length are gathered without touching the heap.
constexpr std::size_t kInlineSegment = 128;
constexpr std::size_t kBatch = 16;
// The values-only reduction flushes its trailing updates only when no non-zero entry
// lies below this.
constexpr float kFlushFloor = 0x1p-100f;
// The values-only reduction raises its copy until its smallest square over its largest
// entry is at least 2^kRaisedFloor (as far as the range allows).
constexpr std::int32_t kRaisedFloor = -100;
// The values-only reduction stops where every entry it has still to reduce (a row's part
// right of its diagonal and the rows below) lies at or below 2^kNegligibleExponent of the
// smallest non-zero entry of the data.
constexpr std::int32_t kNegligibleExponent = -53;
// The double reduction, the QR steps and the f32 reduction of R after them update their
// trailing block once every kPanel steps while it spans more than kPanelsAbove rows and
// columns, and after every step below: there the block fits the cache, and the step-by-step
// updates keep the exact cancellation of rows that are multiples of each other by powers of
// two (a triangle with zeros on its diagonal kept its exact zero values only so), which the
// panel's sums of pending products do not.
constexpr std::uint64_t kPanel = 32;
constexpr std::uint64_t kPanelsAbove = 128;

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

namespace tiling = pavik_simd_core::tiling;
using GemvKernel = std::uint8_t (*)(std::span<const float>, std::span<const float>, std::span<float>, std::uint64_t,
                                    std::uint64_t, std::uint64_t);
using GemvFit = std::uint8_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t);

// The SIMD kernel of the processor's path, if it has one and the kernel does the work;
// otherwise the caller's scalar loops run, on operands the kernel family's fit test
// accepts (valid operands always fit).
bool simd_gemv_done(GemvKernel avx512, GemvKernel avx2_fma, GemvFit fits, std::span<const float> p,
                    std::span<const float> x, std::span<float> y, std::uint64_t rows, std::uint64_t cols,
                    std::uint64_t stride) {
  std::uint8_t done = tiling::kGemvNotDone;
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: done = avx512(p, x, y, rows, cols, stride); break;
    case pavik_simd_core::SimdPath::avx2_fma: done = avx2_fma(p, x, y, rows, cols, stride); break;
    case pavik_simd_core::SimdPath::portable: break;
  }
  if (done == tiling::kGemvDone) return true;
  if (fits(p.size(), x.size(), y.size(), rows, cols, stride) != tiling::kGemvDone)
    base::stop("invariant: GEMV operands fit their block");
  return false;
}

// y += P·x over the row-major block P (rows × cols, row stride `stride`), the columns
// in the blocked pairwise order. The scalar form keeps four fused sums per row inside
// a block, over the columns of each residue mod 4.
void gemv_block_add(std::span<const float> p, std::span<const float> x, std::span<float> y, std::uint64_t rows,
                    std::uint64_t cols, std::uint64_t stride) {
  if (simd_gemv_done(&tiling::gemv_avx512, &tiling::gemv_avx2_fma, &tiling::gemv_operands_fit, p, x, y, rows, cols,
                     stride))
    return;
  for (std::uint64_t j = 0; j < rows; ++j) {
    const float* row = p.data() + j * stride;
    std::array<float, 4> q{0.0f, 0.0f, 0.0f, 0.0f};
    for (std::uint64_t c = 0; c < cols; ++c) q[c % 4] = std::fmaf(row[c], x[c], q[c % 4]);
    y[j] = (((q[0] + q[1]) + q[2]) + q[3]) + y[j];
  }
}

void gemv_add(std::span<const float> p, std::span<const float> x, std::span<float> y, std::uint64_t rows,
              std::uint64_t cols, std::uint64_t stride, std::vector<float>& scratch) {
  pairwise_rows(cols, y.first(rows), scratch, [&](std::uint64_t c0, std::uint64_t c1, std::span<float> acc) {
    gemv_block_add(p.subspan(c0), x.subspan(c0, c1 - c0), acc, rows, c1 - c0, stride);
  });
}

// y += Pᵀ·x: one fused chain per output entry over the rows of a block in order, the
// blocks in the pairwise order; the same bits on every path.
void gemv_transpose_add(std::span<const float> p, std::span<const float> x, std::span<float> y,
                        std::uint64_t rows, std::uint64_t cols, std::uint64_t stride, std::vector<float>& scratch) {
  pairwise_rows(rows, y.first(cols), scratch, [&](std::uint64_t r0, std::uint64_t r1, std::span<float> acc) {
    const std::span<const float> block = p.subspan(r0 * stride);
    const std::span<const float> xb = x.subspan(r0, r1 - r0);
    if (simd_gemv_done(&tiling::gemv_transpose_avx512, &tiling::gemv_transpose_avx2_fma,
                       &tiling::gemv_transpose_operands_fit, block, xb, acc, r1 - r0, cols, stride))
      return;
    for (std::uint64_t j = 0; j < r1 - r0; ++j) {
      const float* row = block.data() + j * stride;
      for (std::uint64_t i = 0; i < cols; ++i) acc[i] = std::fmaf(row[i], xb[j], acc[i]);
    }
  });
}

void rank1_add(std::span<const float> x, std::span<const float> y, std::span<float> p, std::uint64_t stride,
               std::uint64_t rows, std::uint64_t cols) {
  if (!domain::scalar::rank1_update(x, y, p, stride, rows, cols))
    base::stop("invariant: a rank-1 update fits its block");
}

// The two products in double. Their rounding lies some 2^29 below the f32 data's, so no
// blocked order is needed: a dot product keeps eight chains (so its additions overlap), the
// other is a plain axpy loop. The AVX2 forms (any processor with AVX2
// and FMA) fuse their products; the paths may differ in the last bits of double, far
// below what reaches f32.
void gemv_add_body(const double* p, const double* x, double* y, std::uint64_t rows, std::uint64_t cols,
                   std::uint64_t stride) {
  for (std::uint64_t j = 0; j < rows; ++j) {
    const double* row = p + j * stride;
    std::array<double, 8> acc{};
    std::uint64_t c = 0;
    for (; c + 8 <= cols; c += 8)
      for (std::uint64_t l = 0; l < 8; ++l) acc[l] += row[c + l] * x[c + l];
    for (; c < cols; ++c) acc[0] += row[c] * x[c];
    y[j] += ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  }
}

void gemv_transpose_add_body(const double* p, const double* x, double* y, std::uint64_t rows, std::uint64_t cols,
                             std::uint64_t stride) {
  for (std::uint64_t j = 0; j < rows; ++j) {
    const double* row = p + j * stride;
    const double xj = x[j];
    for (std::uint64_t i = 0; i < cols; ++i) y[i] += row[i] * xj;
  }
}

PAVIK_TARGET_AVX2_FMA void gemv_add_avx2(const double* p, const double* x, double* y, std::uint64_t rows,
                                         std::uint64_t cols, std::uint64_t stride) {
  constexpr std::uint64_t kRows = 4;
  for (std::uint64_t j0 = 0; j0 < rows; j0 += kRows) {
    const std::uint64_t nr = std::min(kRows, rows - j0);
    std::array<const double*, kRows> row{};
    // Past the last row the last is read again, its sums left unused.
    for (std::uint64_t l = 0; l < kRows; ++l) row[l] = p + (j0 + std::min(l, nr - 1)) * stride;
    // The accumulators named one by one, so that they stay in registers.
    __m256d p0 = _mm256_setzero_pd(), q0 = p0, p1 = p0, q1 = p0, p2 = p0, q2 = p0, p3 = p0, q3 = p0;
    std::uint64_t c = 0;
    for (; c + 8 <= cols; c += 8) {
      const __m256d x0 = _mm256_loadu_pd(x + c), x1 = _mm256_loadu_pd(x + c + 4);
      p0 = _mm256_fmadd_pd(_mm256_loadu_pd(row[0] + c), x0, p0);
      q0 = _mm256_fmadd_pd(_mm256_loadu_pd(row[0] + c + 4), x1, q0);
      p1 = _mm256_fmadd_pd(_mm256_loadu_pd(row[1] + c), x0, p1);
      q1 = _mm256_fmadd_pd(_mm256_loadu_pd(row[1] + c + 4), x1, q1);
      p2 = _mm256_fmadd_pd(_mm256_loadu_pd(row[2] + c), x0, p2);
      q2 = _mm256_fmadd_pd(_mm256_loadu_pd(row[2] + c + 4), x1, q2);
      p3 = _mm256_fmadd_pd(_mm256_loadu_pd(row[3] + c), x0, p3);
      q3 = _mm256_fmadd_pd(_mm256_loadu_pd(row[3] + c + 4), x1, q3);
    }
    const __m256d acc0[kRows] = {p0, p1, p2, p3}, acc1[kRows] = {q0, q1, q2, q3};
    for (std::uint64_t l = 0; l < nr; ++l) {
      alignas(32) std::array<double, 8> lanes;
      _mm256_store_pd(lanes.data(), acc0[l]);
      _mm256_store_pd(lanes.data() + 4, acc1[l]);
      for (std::uint64_t t = c; t < cols; ++t) lanes[0] = std::fma(row[l][t], x[t], lanes[0]);
      y[j0 + l] += ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
    }
  }
}

// Four rows of P at a time, y read and written once for the four: each entry's chain of fused
// products in the order of the rows, as one row at a time makes it. Rows whose x is zero add
// nothing and are skipped (a fused product with zero leaves every finite sum as it is).
PAVIK_TARGET_AVX2_FMA void gemv_transpose_add_avx2(const double* p, const double* x, double* y, std::uint64_t rows,
                                                   std::uint64_t cols, std::uint64_t stride) {
  std::uint64_t j = 0;
  while (j < rows) {
    std::array<const double*, 4> row{};
    std::array<double, 4> xs{};
    std::uint64_t count = 0;
    for (; j < rows && count < 4; ++j)
      if (x[j] != 0.0) {
        row[count] = p + j * stride;
        xs[count++] = x[j];
      }
    if (count == 4) {
      const __m256d x0 = _mm256_set1_pd(xs[0]), x1 = _mm256_set1_pd(xs[1]), x2 = _mm256_set1_pd(xs[2]),
                    x3 = _mm256_set1_pd(xs[3]);
      std::uint64_t i = 0;
      for (; i + 4 <= cols; i += 4) {
        __m256d acc = _mm256_loadu_pd(y + i);
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(row[0] + i), x0, acc);
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(row[1] + i), x1, acc);
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(row[2] + i), x2, acc);
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(row[3] + i), x3, acc);
        _mm256_storeu_pd(y + i, acc);
      }
      for (; i < cols; ++i)
        for (std::uint64_t l = 0; l < 4; ++l) y[i] = std::fma(row[l][i], xs[l], y[i]);
      continue;
    }
    for (std::uint64_t l = 0; l < count; ++l) {
      const __m256d xl = _mm256_set1_pd(xs[l]);
      std::uint64_t i = 0;
      for (; i + 4 <= cols; i += 4)
        _mm256_storeu_pd(y + i, _mm256_fmadd_pd(_mm256_loadu_pd(row[l] + i), xl, _mm256_loadu_pd(y + i)));
      for (; i < cols; ++i) y[i] = std::fma(row[l][i], xs[l], y[i]);
    }
  }
}

bool wide_avx2() { return pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable; }

void gemv_add(std::span<const double> p, std::span<const double> x, std::span<double> y, std::uint64_t rows,
              std::uint64_t cols, std::uint64_t stride, std::vector<double>&) {
  if (wide_avx2())
    gemv_add_avx2(p.data(), x.data(), y.data(), rows, cols, stride);
  else
    gemv_add_body(p.data(), x.data(), y.data(), rows, cols, stride);
}

void gemv_transpose_add(std::span<const double> p, std::span<const double> x, std::span<double> y,
                        std::uint64_t rows, std::uint64_t cols, std::uint64_t stride, std::vector<double>&) {
  if (wide_avx2())
    gemv_transpose_add_avx2(p.data(), x.data(), y.data(), rows, cols, stride);
  else
    gemv_transpose_add_body(p.data(), x.data(), y.data(), rows, cols, stride);
}

// C(r, j) −= Σ_t A(r, t)·B(j, t) for r < rows, j < cols: a panel's trailing update, the
// matrix-matrix product that replaces its steps' rank-2 updates. A is column-major (rows × q,
// column t at t·rows), B packed by columns of C (B(j, t) at j·q + t), C column-major with
// stride ldc. Rows go in blocks whose part of A stays in the second-level cache while every
// column of C passes; the AVX2 form keeps eight rows of four columns in registers, each
// entry's products summed in order of t, then subtracted.
constexpr std::uint64_t kUpdateRows = 256;

void panel_update_body(double* c, std::uint64_t ldc, const double* a, const double* b, std::uint64_t q,
                       std::uint64_t rows, std::uint64_t cols) {
  for (std::uint64_t j = 0; j < cols; ++j)
    for (std::uint64_t r = 0; r < rows; ++r) {
      double acc = 0.0;
      for (std::uint64_t t = 0; t < q; ++t) acc = std::fma(a[t * rows + r], b[j * q + t], acc);
      c[j * ldc + r] -= acc;
    }
}

PAVIK_TARGET_AVX2_FMA void panel_update_avx2(double* c, std::uint64_t ldc, const double* a, const double* b,
                                             std::uint64_t q, std::uint64_t rows, std::uint64_t cols) {
  // Each block of rows of A packed eight rows by eight rows, t within them, so that a tile's
  // loads run contiguously (zeros past the last row).
  std::vector<double> packed(kUpdateRows * q);
  for (std::uint64_t r0 = 0; r0 < rows; r0 += kUpdateRows) {
    const std::uint64_t r1 = std::min(rows, r0 + kUpdateRows);
    const std::uint64_t tiles = (r1 - r0 + 7) / 8;
    for (std::uint64_t g = 0; g < tiles; ++g)
      for (std::uint64_t t = 0; t < q; ++t)
        for (std::uint64_t l = 0; l < 8; ++l) {
          const std::uint64_t r = r0 + g * 8 + l;
          packed[(g * q + t) * 8 + l] = r < r1 ? a[t * rows + r] : 0.0;
        }
    std::uint64_t j = 0;
    for (; j + 4 <= cols; j += 4) {
      const double* bj = b + j * q;
      for (std::uint64_t g = 0; g < tiles; ++g) {
        const double* ag = packed.data() + g * q * 8;
        // Eight accumulators named one by one, so that they stay in registers.
        __m256d c00 = _mm256_setzero_pd(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00,
                c31 = c00;
        const double* b0 = bj;
        const double* b1 = bj + q;
        const double* b2 = bj + 2 * q;
        const double* b3 = bj + 3 * q;
        for (std::uint64_t t = 0; t < q; ++t) {
          const __m256d a0 = _mm256_loadu_pd(ag + t * 8), a1 = _mm256_loadu_pd(ag + t * 8 + 4);
          __m256d bb = _mm256_broadcast_sd(b0 + t);
          c00 = _mm256_fmadd_pd(a0, bb, c00);
          c01 = _mm256_fmadd_pd(a1, bb, c01);
          bb = _mm256_broadcast_sd(b1 + t);
          c10 = _mm256_fmadd_pd(a0, bb, c10);
          c11 = _mm256_fmadd_pd(a1, bb, c11);
          bb = _mm256_broadcast_sd(b2 + t);
          c20 = _mm256_fmadd_pd(a0, bb, c20);
          c21 = _mm256_fmadd_pd(a1, bb, c21);
          bb = _mm256_broadcast_sd(b3 + t);
          c30 = _mm256_fmadd_pd(a0, bb, c30);
          c31 = _mm256_fmadd_pd(a1, bb, c31);
        }
        const __m256d acc[4][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}};
        const std::uint64_t r = r0 + g * 8;
        if (r + 8 <= r1) {
          for (std::uint64_t l = 0; l < 4; ++l) {
            double* cj = c + (j + l) * ldc + r;
            _mm256_storeu_pd(cj, _mm256_sub_pd(_mm256_loadu_pd(cj), acc[l][0]));
            _mm256_storeu_pd(cj + 4, _mm256_sub_pd(_mm256_loadu_pd(cj + 4), acc[l][1]));
          }
        } else {
          for (std::uint64_t l = 0; l < 4; ++l) {
            alignas(32) std::array<double, 8> lanes;
            _mm256_store_pd(lanes.data(), acc[l][0]);
            _mm256_store_pd(lanes.data() + 4, acc[l][1]);
            for (std::uint64_t i = r; i < r1; ++i) c[(j + l) * ldc + i] -= lanes[i - r];
          }
        }
      }
    }
    for (; j < cols; ++j)
      for (std::uint64_t r = r0; r < r1; ++r) {
        double acc = 0.0;
        for (std::uint64_t t = 0; t < q; ++t) acc = std::fma(a[t * rows + r], b[j * q + t], acc);
        c[j * ldc + r] -= acc;
      }
  }
}

void panel_update(double* c, std::uint64_t ldc, const double* a, const double* b, std::uint64_t q,
                  std::uint64_t rows, std::uint64_t cols) {
  if (wide_avx2())
    panel_update_avx2(c, ldc, a, b, q, rows, cols);
  else
    panel_update_body(c, ldc, a, b, q, rows, cols);
}

// The same update in f32 by the f32 vector kernels: for each block of rows and each column of
// C, C(r, j) += Σ_t A(r, t)·(−B(j, t)), one fused chain per entry over t in order (Aᵀ's rows
// are A's columns), the block's part of A staying in the cache while the columns pass.
void panel_update(float* c, std::uint64_t ldc, const float* a, const float* b, std::uint64_t q, std::uint64_t rows,
                  std::uint64_t cols) {
  std::vector<float> minus(q), scratch;
  const std::span<const float> whole(a, q * rows);
  for (std::uint64_t r0 = 0; r0 < rows; r0 += kUpdateRows) {
    const std::uint64_t r1 = std::min(rows, r0 + kUpdateRows);
    for (std::uint64_t j = 0; j < cols; ++j) {
      for (std::uint64_t t = 0; t < q; ++t) minus[t] = 0.0f - b[j * q + t];
      gemv_transpose_add(whole.subspan(r0), minus, std::span<float>(c + j * ldc + r0, r1 - r0), q, r1 - r0, rows,
                         scratch);
    }
  }
}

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

nusk::Result<BidiagonalBands> bidiagonalize_colmajor_checked(const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  if (m < n) return nusk::fail(nusk::ShapeMismatch{{m, n}, {n, n}});
  return bidiagonalize_colmajor(a);
}

namespace {
// Inside [lower, upper] no square underflows and a sum of m squares cannot overflow,
// so the in-place generator scales only outside it.
template <typename T>
struct ReductionWindow {
  T lower;
  T upper;
};
// The spacing of the numbers just above 1, the smallest normal and the largest finite value.
template <typename T>
struct Constants {
  T eps;
  T safmin;
  T maxf;
};
template <typename T>
Constants<T> constants_of() {
  if constexpr (std::is_same_v<T, float>) {
    const MachineConstants& mc = machine_constants();
    return {mc.eps, mc.safmin, mc.maxf};
  } else {
    return {0x1p-52, std::numeric_limits<double>::min(), std::numeric_limits<double>::max()};
  }
}
template <typename T>
ReductionWindow<T> reduction_window(std::uint64_t m) {
  const auto mc = constants_of<T>();
  const T root_min = std::sqrt(mc.safmin);
  const T root_max = std::sqrt(std::ldexp(mc.maxf, -static_cast<int>(ceil_log2(m))));
  return {root_min * mc.eps + root_min, root_max * (-mc.eps) + root_max};
}

// The values-only reduction of the column-major m × n copy `s` in place, its bands into
// d and e (n values each).
template <typename T>
void reduce_colmajor(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                     ReductionWindow<T> window, std::vector<T>& d, std::vector<T>& e, bool flush, T negligible);
// The same reduction in double (which never flushes), its trailing block updated once a panel.
void reduce_colmajor(std::vector<double>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                     ReductionWindow<double> window, std::vector<double>& d, std::vector<double>& e, bool flush,
                     double negligible);
// The same reduction with its trailing block updated once a panel of `panel` steps (in f32
// with `flush`, the block updates flush results below 2^-126, as the rank-1 updates do).
template <typename T>
void reduce_colmajor_panels(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                            ReductionWindow<T> window, std::vector<T>& d, std::vector<T>& e, bool flush,
                            T negligible, std::uint64_t panel);
// Where a matrix's non-zero entries lie: on the diagonal and one band beside it, on both
// bands beside it (counted around the matrix: a tridiagonal band with corner entries, a
// periodic one), on one side of the diagonal (its rows and columns in some order), or
// anywhere else.
enum class Band { bidiagonal, tridiagonal, periodic, triangle, wider };
template <typename T>
Band band_pattern(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows);
template <typename T>
Band structure(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows);
struct LineMagnitudes {
  std::vector<float> row_max;  // each row's largest magnitude
  std::vector<float> col_max;  // each column's
  float smallest;              // the smallest non-zero magnitude (infinity for none)
};
LineMagnitudes line_magnitudes(const std::vector<float>& s, std::uint64_t m, std::uint64_t n);
bool graded_beyond_rounding(const std::vector<float>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                            std::span<const float> row_max, std::span<const float> col_max);
bool decreasing_within_rounding(std::span<const float> v);
std::vector<double> copy_in_decreasing_order(const std::vector<float>& s, std::uint64_t m, std::uint64_t n,
                                             std::uint64_t rows, std::span<const float> row_max,
                                             std::span<const float> col_max);
bool decreasing(std::span<const float> row_max, std::span<const float> col_max);
bool graded_on_one_side(std::span<const float> row_max, std::span<const float> col_max);
template <typename T>
void transpose_leading_square(std::vector<T>& s, std::uint64_t m, std::uint64_t n);
void chase_tridiagonal(std::vector<double>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                       std::vector<double>& d, std::vector<double>& e);
template <typename T>
void orient_columns_graded(std::vector<T>& s, std::uint64_t n);
// QR with column pivoting, the trailing block updated once a panel of `panel` steps.
template <typename T>
std::uint64_t pivoted_qr(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                         ReductionWindow<T> window, bool flush, T negligible, std::uint64_t panel = kPanel);

// The reduction of a graded band or triangle (in double) or a graded dense matrix (in
// f32). One whose rows or columns are out of decreasing order (increasing, saw-tooth,
// shuffled: `in_order` false) is first brought to a triangle by QR with column pivoting,
// A·P = Q·R, and Rᵀ once more, Rᵀ·P₂ = Q₂·R₂; the alternating reduction then runs on R₂.
// It takes each left reflector's column as the previous right reflector left it, a
// combination of the columns weighted by one row's entries; where that row's entries do
// not follow its columns' scales, a column far larger than the rest arrives late and its
// reflectors mix its rounding into the small rows and columns already reduced (a band
// graded in saw-tooth to 2^-149 lost its small values entirely, a shuffled triangle some
// of them). Column pivoting takes the largest remaining column first at each step; the
// rows of R then fall with its diagonal, and the second QR, pivoting the columns of Rᵀ
// (R's rows), leaves R₂ graded in decreasing order on both sides, the order the
// alternating reduction keeps. A square matrix whose rows carry more of the grading than
// its columns is transposed first, so that the first pivoting acts on the side that
// carries it. Transposes, swaps and reflections leave the singular values as they are. The
// direct reduction stays for a bidiagonal, which needs no reflector at all, for lines in
// decreasing order, and for a triangle graded on both sides alike (D₁·B·D₂, neither side
// carrying twice the other's grading): there the QR steps, which order only one side at a
// time, lost small values of triangles of ones that the direct reduction's own pivoting of
// rows and columns keeps. On a band each column's largest entry is that of a neighbouring
// row, so the two sides always look alike, and the QR steps are taken whatever the sides;
// a periodic band takes them in any order (its first step, on a few entries a column,
// costs little, and R₂ is reduced as a triangle rather than the whole square its corners
// would fill). A dense matrix in f32 takes one QR step; in double its lines come here already
// in decreasing order (bidiagonalize_values).
template <typename T>
void reduce_graded(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows, const LineMagnitudes& lines,
                   bool in_order, Band band, ReductionWindow<T> window, bool flush, T negligible, std::vector<T>& d,
                   std::vector<T>& e) {
  const std::span<const float> row_max = std::span<const float>(lines.row_max).first(rows);
  if (!in_order || band == Band::periodic) {
    if (band == Band::tridiagonal || band == Band::periodic ||
        (band != Band::bidiagonal && graded_on_one_side(row_max, lines.col_max))) {
      if (m == n) orient_columns_graded(s, n);
      // R's rows past the first QR's steps are zero, so Rᵀ's columns past them are, and
      // R₂ lies in the leading square of that order.
      const std::uint64_t rank = pivoted_qr(s, m, n, rows, window, flush, negligible);
      if (band == Band::wider) {
        // A dense matrix: R itself falls along its rows and its columns (column pivoting
        // keeps |r_kk| ≥ |r_kj|, the diagonal falling), and the reduction of R keeps what
        // the second step would, at three quarters of the cost. Its rows past `rank` (where
        // the QR steps ended on a negligible residue) are zero and stay so, so the reduction
        // leaves them out. R is as large as the matrix wherever rounding leaves it of full
        // rank, and its reduction in panels reads the block twice a step where the
        // step-by-step one reads it twice and writes it twice.
        reduce_colmajor_panels(s, m, n, rank, window, d, e, flush, negligible, kPanel);
        return;
      }
      transpose_leading_square(s, m, n);
      pivoted_qr(s, m, rank, n, window, flush, negligible);
      reduce_colmajor(s, m, rank, rank, window, d, e, flush, negligible);
      return;
    }
  }
  reduce_colmajor(s, m, n, rows, window, d, e, flush, negligible);
}
}  // namespace

BidiagonalBands bidiagonalize_colmajor(const nusk::ArrayView& a) {
  ValuesBands v = bidiagonalize_values(a);
  if (v.wide) {
    const auto narrow = [](const std::vector<double>& x) { return std::vector<float>(x.begin(), x.end()); };
    return BidiagonalBands{narrow(v.wide->d), narrow(v.wide->e)};
  }
  for (float& x : v.bands.d) x = std::ldexp(x, -v.exponent);
  for (float& x : v.bands.e) x = std::ldexp(x, -v.exponent);
  return std::move(v.bands);
}

ValuesBands bidiagonalize_values(const nusk::ArrayView& a, bool in_double) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  if (m < n) base::stop("invariant: a bidiagonal reduction gets a tall view of its stated shape");
  std::vector<float> s = column_major_copy(a);
  // On a matrix of copies (a constant matrix, a repeated column or row) every trailing
  // block the reduction leaves is again of rank one, rounding residue that shrinks by
  // about 2^-23 a step until it reaches the subnormals; there it stops shrinking (its
  // rounding is absolute) and each of the O(m·n) updates of every later step takes a
  // microcode assist tens of times slower than normal arithmetic. So the rank-1 updates
  // flush results below 2^-126 to zero, and the residue ends in exact zeros whose columns
  // need no reflector, when every non-zero entry is at least kFlushFloor: a flushed
  // result then lies below 2^-26 of every entry, under the rounding of each value the
  // data hold. The products with the reflectors, the norms and the reflectors are formed
  // in gradual arithmetic (flushed, the many small terms of a product near 2^-126 would
  // leave the residue there, its reflections no longer exact), and so is everything for
  // a matrix holding a smaller entry. The decision is the data's, made before the copy
  // is raised below: a graded matrix reaching below kFlushFloor is never flushed.
  const LineMagnitudes lines = line_magnitudes(s, m, n);
  const float largest = n == 0 ? 0.0f : *std::max_element(lines.col_max.begin(), lines.col_max.end());
  const float smallest = lines.smallest;
  const bool flush = !(smallest < kFlushFloor);
  // Rows below the last one holding a non-zero entry stay zero through every reflector
  // (their parts of the reflectors are zero), so the reduction leaves them out: a tall
  // triangular or zero-padded matrix costs what its top block does. Zeros add nothing
  // to any sum, so the bands are those of the whole matrix.
  std::uint64_t rows = n;
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = m; i-- > rows;)
      if (s[j * m + i] != 0.0f) {
        rows = i + 1;
        break;
      }
  const bool finite = largest != 0.0f && std::isfinite(largest);
  ValuesBands out;
  // A band or a triangle graded beyond the rounding of its largest entry is reduced in
  // double. In f32 each reflector's rounding, 2^-24 of the lines it combines, reaches the
  // small values the grading holds wherever a large line arrives after small ones, and
  // how far it reaches depends on the order of the lines: orders that no permutation
  // straightens (a triangle graded on both sides, a wide triangle reduced as its tall
  // transpose) kept tens to hundreds of times float32 LAPACK's error. In double the same
  // steps leave each value within the f32 rounding of its own scale, and the values come
  // from the double bands by bisection (bidiagonal_bisection.hpp). The rule is the
  // pattern's, wherever the band lies and in whatever order the triangle's lines come (a
  // band with corner entries or a periodic one, a triangle with its rows or columns
  // permuted), not the entries': a band whose corners held a single entry kept the f32
  // path and lost its small values. A tridiagonal band in order costs O(n²) by rotations;
  // the rest, reduced as dense with its trailing block updated once a panel of steps (the
  // double copy outgrows the cache at order 2000), about 0.85 to 1.15 times the f32
  // reduction of a Gaussian matrix of order 1000 or 2000. A dense graded matrix keeps the
  // f32 path and its vector kernels, its own pivoting of rows and columns at each step,
  // unless the caller asks for double (a matrix its scaled copy would lose entries of:
  // svd.cpp), which reduces it with its lines in decreasing order.
  const std::span<const float> row_max = std::span<const float>(lines.row_max).first(rows);
  const bool graded = finite && graded_beyond_rounding(s, m, n, rows, row_max, lines.col_max);
  const Band band = graded ? structure(s, m, n, rows) : Band::wider;
  if (finite && (in_double || (graded && band != Band::wider))) {
    bool in_order = decreasing_within_rounding(row_max) && decreasing_within_rounding(lines.col_max);
    // A dense matrix has no pattern for a permutation to scramble: its rows and columns are
    // put in decreasing order of their largest entries, where the double reduction's rounding,
    // 2^-53 of a line, stays below f32's of every later one, instead of taking a QR step with
    // column pivoting first. The step read the whole block once more per column, half again the
    // cost of the reduction. Full-rank matrices graded over 2^120 … 2^-100 come out within
    // 2^-24 of themselves either way (mostly the same bits); integer products of half rank,
    // whose small values rounding sets, up to about 16 units of 2^-24 here against 6 there.
    std::vector<double> w;
    if (band == Band::wider && !in_order) {
      w = copy_in_decreasing_order(s, m, n, rows, row_max, lines.col_max);
      in_order = true;
    } else {
      w.assign(s.begin(), s.end());
    }
    std::vector<float>().swap(s);
    WideBands b{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    if (band == Band::tridiagonal && in_order)
      chase_tridiagonal(w, m, n, rows, b.d, b.e);
    else
      reduce_graded(w, m, n, rows, lines, in_order, band, reduction_window<double>(m), false,
                    std::ldexp(static_cast<double>(smallest), kNegligibleExponent), b.d, b.e);
    out.wide = std::move(b);
    return out;
  }
  // A graded matrix's small entries times its reflectors' small components fall below
  // the normal range at its own scale, where they lose their bits. So the reduction runs
  // on the copy raised by a power of two, enough that the square of its smallest non-zero
  // entry over its largest stays at least kRaisedFloor, and at most so far that its
  // largest entry stays inside the window in which the reflectors need no scaling. Bands
  // and values are scaled back once, exactly unless they are themselves subnormal. A
  // matrix without such a spread (Gaussian, copies, the structured families) keeps its
  // scale, and with it the steps its flushed residue takes to vanish. A matrix holding an
  // infinity is not raised (its bands come out non-finite).
  const ReductionWindow<float> window = reduction_window<float>(m);
  std::int32_t exponent = 0;
  if (finite) {
    const std::int32_t wanted = std::ilogb(largest) - 2 * std::ilogb(smallest) + kRaisedFloor;
    const std::int32_t p = std::min(wanted, std::ilogb(window.upper) - std::ilogb(largest));
    if (p > 0) {
      exponent = p;
      for (float& v : s) v = times_pow2(v, p);
    }
  }
  // A remaining block whose every entry lies at or below 2^-53 of the data's smallest
  // non-zero entry holds no value the data hold: replacing it by zeros moves each singular
  // value by at most its Frobenius norm, 2^-53·√(m·n) of that entry, below the rounding
  // of the smallest entry for any m·n under 2^60. A rank-deficient matrix's residue
  // shrinks to such a level long before its reduction ends, and its later steps would
  // otherwise run on entries near and below 2^-126, in gradual arithmetic and tens of
  // times slower. Where that entry (after the raise) lies below 2^-96 the level underflows
  // to zero, and the reduction stops only on a block of exact zeros.
  const float negligible = std::isfinite(smallest) ? std::ldexp(smallest, exponent + kNegligibleExponent) : 0.0f;
  std::vector<float> d(n, 0.0f), e(n, 0.0f);
  reduce_graded(s, m, n, rows, lines, !graded || decreasing(row_max, lines.col_max), band, window,
                flush, negligible, d, e);
  out.bands = BidiagonalBands{std::move(d), std::move(e)};
  out.exponent = exponent;
  return out;
}

namespace {

// The right reflector of row k, taking z (the row right of its diagonal entry dk, its
// largest entry first) to a multiple of its first unit vector. An entry z[j] below rounding
// of the row's band entries (|z[j]| ≤ eps/len · max(|dk|, |z[0]|)) that is also below
// rounding of its own column's entries underneath (eps/len · max of A(k+1…, k+1+j)) is
// rounding residue of earlier steps, and is set to zero rather than reflected: a reflector
// made from residue mixes the columns by noise, which on a graded matrix whose columns hold
// its small values loses them. Setting it to zero moves row k by less than its rounding and
// column k+1+j by less than its own, so each singular value moves by a few units of its
// rounding on a row- or column-graded matrix alike. An entry that its column's entries
// underneath do not dwarf (a graded column's only entry, or one of a small column) is data
// and is kept. No reflector remains when every entry past the first is zero.
template <typename T, typename ColumnLargest>
BasicInPlaceReflector<T> right_reflector(std::span<T> z, T dk, T lower, T upper, ColumnLargest column_largest) {
  const std::size_t len = z.size();
  if (len > 1) {
    const T rounding = constants_of<T>().eps / static_cast<T>(len);
    const T level = std::max(std::fabs(z[0]), std::fabs(dk)) * rounding;
    T off = T(0);
    for (std::size_t j = 1; j < len; ++j) off = std::max(off, std::fabs(z[j]));
    if (off <= level) {
      bool kept = false;
      for (std::size_t j = 1; j < len; ++j) {
        if (z[j] == T(0)) continue;
        if (std::fabs(z[j]) <= column_largest(j) * rounding)
          z[j] = T(0);
        else
          kept = true;
      }
      if (!kept) return {T(0), z[0]};
    }
  }
  return householder_generate_in_place(z, lower, upper);
}

// Whether every entry of the block A(k…rows−1, k+1…n−1) of the column-major copy (row k
// right of its diagonal entry and the rows below) lies at or below `negligible` (a NaN
// never does), read column by column up to the first that does not; `read` counts the
// entries read.
template <typename T>
bool negligible_block(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                      std::uint64_t k, T negligible, std::uint64_t& read) {
  for (std::uint64_t j = k + 1; j < n; ++j) {
    const T* c = s.data() + j * m;
    for (std::uint64_t i = k; i < rows; ++i)
      if (!(std::fabs(c[i]) <= negligible)) {
        read = (j - k - 1) * (rows - k) + (i - k + 1);
        return false;
      }
  }
  read = (n - k - 1) * (rows - k);
  return true;
}

// Householder steps keep a graded matrix's small singular values when each reflector is
// made from a vector whose largest entry comes first: a small row above a larger one in the
// column a left reflector is made from is otherwise mixed with that row's rounding, and a
// small column left of a larger one in the row a right reflector is made from with that
// column's. So before each left reflector the row holding the column's largest entry is
// swapped into place (rows k … rows−1 are zero left of column k, so the swap keeps the
// reduced part), and before each right reflector the column holding the row's largest entry
// (columns k+1 … n−1 are zero above row k). Swaps of rows and columns leave the singular
// values as they are, and no entry changes; a matrix already in that order (a diagonal, a
// bidiagonal, a triangle with its large lines first) has none, and a bidiagonal makes no
// reflector at all, so its bands are its own entries.
//
// The row (k … rows−1) holding column k's entry of largest magnitude, the first such.
template <typename T>
std::uint64_t largest_below(const std::vector<T>& s, std::uint64_t m, std::uint64_t k, std::uint64_t rows) {
  const T* c = s.data() + k * m;
  std::uint64_t p = k;
  T big = std::fabs(c[k]);
  for (std::uint64_t i = k + 1; i < rows; ++i)
    if (std::fabs(c[i]) > big) {
      big = std::fabs(c[i]);
      p = i;
    }
  return p;
}

// Moves z's entry of largest magnitude (the first such) to the front, swapping it with
// z[0]; returns where it was.
template <typename T>
std::uint64_t largest_first(std::span<T> z) {
  std::uint64_t p = 0;
  for (std::uint64_t j = 1; j < z.size(); ++j)
    if (std::fabs(z[j]) > std::fabs(z[p])) p = j;
  std::swap(z[0], z[p]);
  return p;
}

// The pattern of the column-major copy's first `rows` rows.
template <typename T>
Band band_pattern(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows) {
  bool above = false, below = false, far = false;
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (s[j * m + i] == T(0) || i == j) continue;
      (j > i ? above : below) = true;
      far = far || (j > i + 1 || i > j + 1);
      if (far && above && below) return Band::wider;
    }
  if (far) return Band::triangle;
  return above && below ? Band::tridiagonal : Band::bidiagonal;
}

// Whether every non-zero entry of the column-major copy's first `rows` rows lies on the
// diagonal or next to it counted around the matrix, (j − i) mod n ∈ {n − 1, 0, 1}: a
// tridiagonal band with entries in its corners, or a periodic one. Square only, and of
// order 4 or more (below that every square matrix would count).
template <typename T>
bool cyclic_tridiagonal(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows) {
  if (rows > n || n < 4) return false;
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (s[j * m + i] == T(0)) continue;
      const std::uint64_t offset = (j + n - i) % n;
      if (offset > 1 && offset + 1 < n) return false;
    }
  return true;
}

// Whether the rows and columns of the column-major copy's first `rows` rows can be ordered so
// that it is triangular (exact zeros on its diagonal allowed): lines are taken off while a
// remaining row or column holds at most one non-zero entry among the remaining lines of the
// other side, with that entry's line. A row so taken goes last, a column first, so the
// entries left behind in the other line lie on one side of the diagonal. Each line's count
// and the sum of its entries' indices across (the index itself once one is left) are kept.
template <typename T>
bool permuted_triangle(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows) {
  std::vector<std::uint64_t> count(rows + n, 0), sum(rows + n, 0), ready;
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < rows; ++i)
      if (s[j * m + i] != T(0)) {
        ++count[i];
        sum[i] += j;
        ++count[rows + j];
        sum[rows + j] += i;
      }
  for (std::uint64_t l = 0; l < rows + n; ++l)
    if (count[l] <= 1) ready.push_back(l);
  std::vector<bool> gone(rows + n, false);
  std::uint64_t rows_left = rows, cols_left = n;
  // Takes line l off, updating the counts of the lines of the other side it crosses.
  const auto take = [&](std::uint64_t l) {
    gone[l] = true;
    const bool row = l < rows;
    --(row ? rows_left : cols_left);
    const std::uint64_t across = row ? n : rows;
    for (std::uint64_t x = 0; x < across; ++x) {
      const std::uint64_t other = row ? rows + x : x;
      if (gone[other] || s[row ? x * m + l : (l - rows) * m + x] == T(0)) continue;
      --count[other];
      sum[other] -= row ? l : l - rows;
      if (count[other] <= 1) ready.push_back(other);
    }
  };
  while (rows_left > 0 && cols_left > 0 && !ready.empty()) {
    const std::uint64_t l = ready.back();
    ready.pop_back();
    if (gone[l]) continue;
    const bool single = count[l] == 1;
    const std::uint64_t partner = l < rows ? rows + sum[l] : sum[l];
    take(l);
    if (single && !gone[partner]) take(partner);
  }
  return rows_left == 0 || cols_left == 0;
}

template <typename T>
Band structure(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows) {
  const Band band = band_pattern(s, m, n, rows);
  if (band != Band::wider) return band;
  if (cyclic_tridiagonal(s, m, n, rows)) return Band::periodic;
  if (permuted_triangle(s, m, n, rows)) return Band::triangle;
  return Band::wider;
}

// The binary exponents spanned by the non-zero entries of `v` (0 for none).
template <typename T>
std::int32_t exponent_spread(std::span<const T> v) {
  T lo = std::numeric_limits<T>::infinity(), hi = T(0);
  for (T x : v)
    if (x != T(0)) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  return hi == T(0) ? 0 : std::ilogb(hi) - std::ilogb(lo);
}

// One pass over the column-major copy (m × n), in loops the compiler turns into vector
// maxima and minima: each column's extremes gathered in eight lanes, the rows' maxima
// updated element by element. A NaN takes part in none of them.
LineMagnitudes line_magnitudes(const std::vector<float>& s, std::uint64_t m, std::uint64_t n) {
  LineMagnitudes out{std::vector<float>(m, 0.0f), std::vector<float>(n, 0.0f), 0.0f};
  constexpr float kNone = std::numeric_limits<float>::infinity();
  std::array<float, 8> low;
  low.fill(kNone);
  float* const rm = out.row_max.data();
  for (std::uint64_t j = 0; j < n; ++j) {
    const float* const c = s.data() + j * m;
    std::array<float, 8> high{};
    std::uint64_t i = 0;
    for (; i + 8 <= m; i += 8)
#pragma GCC unroll 8
      for (std::uint64_t l = 0; l < 8; ++l) {
        const float v = std::fabs(c[i + l]);
        rm[i + l] = v > rm[i + l] ? v : rm[i + l];
        high[l] = v > high[l] ? v : high[l];
        const float w = v != 0.0f ? v : kNone;
        low[l] = w < low[l] ? w : low[l];
      }
    for (; i < m; ++i) {
      const float v = std::fabs(c[i]);
      rm[i] = v > rm[i] ? v : rm[i];
      high[0] = v > high[0] ? v : high[0];
      const float w = v != 0.0f ? v : kNone;
      low[0] = w < low[0] ? w : low[0];
    }
    out.col_max[j] = *std::max_element(high.begin(), high.end());
  }
  out.smallest = *std::min_element(low.begin(), low.end());
  return out;
}

// How far the lines' largest entries `v` lie below the largest of them, in binary exponents
// summed over the non-zero lines: the grading a side of the matrix carries. Two sides can
// span the same range (a lower triangle's last column holds only its last row's entry)
// while one has most of its lines far down and the other only a few.
std::int64_t grading_mass(std::span<const float> v) {
  const float top = v.empty() ? 0.0f : *std::max_element(v.begin(), v.end());
  if (top == 0.0f) return 0;
  std::int64_t sum = 0;
  for (float x : v)
    if (x != 0.0f) sum += std::ilogb(top) - std::ilogb(x);
  return sum;
}

// The binary exponents the lines of the other side still span once each line of one side
// is divided by its largest magnitude `first` (rows when `rows_first`): with the first side's
// own spread, the grading D₁·B·D₂ a matrix carries when D₁ is read off that side first.
std::int32_t spread_after(const std::vector<float>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                          std::span<const float> first, bool rows_first) {
  std::vector<double> unit(first.size());
  for (std::size_t l = 0; l < first.size(); ++l)
    unit[l] = first[l] == 0.0f ? 0.0 : std::ldexp(1.0, -std::ilogb(first[l]));
  std::vector<double> other(rows_first ? n : rows, 0.0);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < rows; ++i) {
      const double v = std::fabs(static_cast<double>(s[j * m + i])) * unit[rows_first ? i : j];
      double& o = other[rows_first ? j : i];
      o = v > o ? v : o;
    }
  return exponent_spread(std::span<const double>(other));
}

// Whether the matrix is graded beyond the rounding of its largest line: the grading of
// D₁·B·D₂ with D₁ read off the rows' largest magnitudes and D₂ off what the columns then
// span, or the other way round, the smaller of the two, spans more than 2^24. A matrix
// graded on one side by 2^20 (whose lines of the other side, on a band or a triangle,
// span the same 2^20 through their neighbours) counts 20, one graded by 2^20 on each side
// 40. Only a matrix whose two spreads of the lines' largest magnitudes add up to more than
// 2^24 is read again (a Gaussian matrix, the structured families are not).
bool graded_beyond_rounding(const std::vector<float>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                            std::span<const float> row_max, std::span<const float> col_max) {
  constexpr std::int32_t kRounding = 24;
  const std::int32_t by_rows = exponent_spread(row_max), by_cols = exponent_spread(col_max);
  if (by_rows + by_cols <= kRounding) return false;
  return by_rows + spread_after(s, m, n, rows, row_max, true) > kRounding &&
         by_cols + spread_after(s, m, n, rows, col_max, false) > kRounding;
}

// Whether no line's largest magnitude `v` exceeds an earlier line's by more than 2^24: in
// double, a line that large arriving after a smaller one mixes 2^-53 of itself, at most
// 2^-29 of the smaller line, into it, below the f32 rounding of what that line holds.
// Whether the rows and the columns are in decreasing order of their largest magnitudes.
bool decreasing(std::span<const float> row_max, std::span<const float> col_max) {
  return std::is_sorted(row_max.rbegin(), row_max.rend()) && std::is_sorted(col_max.rbegin(), col_max.rend());
}

bool decreasing_within_rounding(std::span<const float> v) {
  float least = std::numeric_limits<float>::infinity();
  for (float x : v) {
    if (x == 0.0f) continue;
    if (static_cast<double>(x) > std::ldexp(static_cast<double>(least), 24)) return false;
    least = std::min(least, x);
  }
  return true;
}


// The column-major m × n copy in double with its first `rows` rows and its columns each put
// in decreasing order of their largest magnitudes (`row_max`, `col_max`; equal ones keep
// their order). The rows from `rows` on hold only zeros and stay so.
std::vector<double> copy_in_decreasing_order(const std::vector<float>& s, std::uint64_t m, std::uint64_t n,
                                             std::uint64_t rows, std::span<const float> row_max,
                                             std::span<const float> col_max) {
  const auto order = [](std::span<const float> v) {
    std::vector<std::uint64_t> o(v.size());
    std::iota(o.begin(), o.end(), std::uint64_t{0});
    std::stable_sort(o.begin(), o.end(), [&](std::uint64_t a, std::uint64_t b) { return v[a] > v[b]; });
    return o;
  };
  const std::vector<std::uint64_t> r = order(row_max.first(rows)), c = order(col_max.first(n));
  std::vector<double> w(m * n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    const float* from = s.data() + c[j] * m;
    double* to = w.data() + j * m;
    for (std::uint64_t i = 0; i < rows; ++i) to[i] = from[r[i]];
  }
  return w;
}

// Whether one side (the rows or the columns) carries more than twice the grading of the
// other.
bool graded_on_one_side(std::span<const float> row_max, std::span<const float> col_max) {
  const std::int64_t rows = grading_mass(row_max);
  const std::int64_t cols = grading_mass(col_max);
  return std::max(rows, cols) > 2 * std::min(rows, cols);
}

// The plane rotation [c s; −s c] taking (a, b) to (r, 0); the identity for b = 0.
struct PlaneRotation {
  double c;
  double s;
};
PlaneRotation rotation_zeroing(double a, double b) {
  if (b == 0.0) return {1.0, 0.0};
  const double r = std::hypot(a, b);
  return {a / r, b / r};
}

// Rows i and k ← the rotation of the pair, over columns c0 … c1−1 of the column-major copy.
void rotate_rows(std::vector<double>& s, std::uint64_t m, std::uint64_t i, std::uint64_t k, PlaneRotation g,
                 std::uint64_t c0, std::uint64_t c1) {
  for (std::uint64_t j = c0; j < c1; ++j) {
    const double x = s[j * m + i], y = s[j * m + k];
    s[j * m + i] = g.c * x + g.s * y;
    s[j * m + k] = g.c * y - g.s * x;
  }
}

// Columns j and k ← the rotation of the pair, over rows r0 … r1−1.
void rotate_columns(std::vector<double>& s, std::uint64_t m, std::uint64_t j, std::uint64_t k, PlaneRotation g,
                    std::uint64_t r0, std::uint64_t r1) {
  double* x = s.data() + j * m;
  double* y = s.data() + k * m;
  for (std::uint64_t i = r0; i < r1; ++i) {
    const double a = x[i], b = y[i];
    x[i] = g.c * a + g.s * b;
    y[i] = g.c * b - g.s * a;
  }
}

// The bidiagonal of a tridiagonal band (the column-major copy's first `rows` ≤ n + 1 rows)
// by plane rotations, each touching a few entries, so the band costs O(n²) rather than a
// dense reduction's O(n³): rotations of neighbouring rows first take out the subdiagonal
// (R upper triangular with two superdiagonals); then for each row the entry two right of
// its diagonal goes by a rotation of the two columns before it, whose bulge below the
// diagonal goes by a rotation of the two rows, whose bulge three right of the diagonal goes
// the same way down the band. A rotation's rounding lies within 2^-53 of each line it
// makes, on the side it mixes (rows from the left, columns from the right), so lines
// graded in decreasing order keep their small values as the Householder steps do. The
// rotations never leave the band and its two bulges, so only they are touched.
void chase_tridiagonal(std::vector<double>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                       std::vector<double>& d, std::vector<double>& e) {
  const auto at = [&](std::uint64_t i, std::uint64_t j) -> double& { return s[j * m + i]; };
  for (std::uint64_t i = 0; i < n && i + 1 < rows; ++i) {
    const PlaneRotation g = rotation_zeroing(at(i, i), at(i + 1, i));
    if (g.s == 0.0) continue;
    rotate_rows(s, m, i, i + 1, g, i, std::min(n, i + 3));
    at(i + 1, i) = 0.0;
  }
  for (std::uint64_t i = 0; i + 2 < n; ++i)
    for (std::uint64_t row = i, col = i + 2; col < n; row = col - 1, col += 2) {
      const PlaneRotation right = rotation_zeroing(at(row, col - 1), at(row, col));
      if (right.s != 0.0) {
        rotate_columns(s, m, col - 1, col, right, row, col + 1);
        at(row, col) = 0.0;
      }
      const PlaneRotation left = rotation_zeroing(at(col - 1, col - 1), at(col, col - 1));
      if (left.s == 0.0) break;  // no bulge moves down: the band below is as it was
      rotate_rows(s, m, col - 1, col, left, col - 1, std::min(n, col + 3));
      at(col, col - 1) = 0.0;
    }
  for (std::uint64_t i = 0; i < n; ++i) {
    d[i] = at(i, i);
    if (i + 1 < n) e[i] = at(i, i + 1);
  }
}

// Transposes the leading n × n block of the column-major copy (m rows) in place.
template <typename T>
void transpose_leading_square(std::vector<T>& s, std::uint64_t m, std::uint64_t n) {
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = j + 1; i < n; ++i) std::swap(s[j * m + i], s[i * m + j]);
}

// Transposes the square column-major copy (n × n) in place when its rows carry more of
// its grading than its columns do.
template <typename T>
void orient_columns_graded(std::vector<T>& s, std::uint64_t n) {
  std::vector<float> row_max(n, 0.0f), col_max(n, 0.0f);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < n; ++i) {
      const float v = static_cast<float>(std::fabs(s[j * n + i]));
      row_max[i] = std::max(row_max[i], v);
      col_max[j] = std::max(col_max[j], v);
    }
  if (grading_mass(row_max) > grading_mass(col_max)) transpose_leading_square(s, n, n);
}

// H·P for a reflector whose vector u (len entries, P's columns `rest`, stride m) holds few
// non-zero entries, as a band's columns do: only those rows are read and written, so a QR
// step of a band costs O(n) rather than O(n²). False (nothing done) when more than one in
// eight entries is non-zero. Not used by the f32 reduction, whose vector kernels' blocked
// order fixes its bits.
template <typename T>
bool sparse_left_update(std::span<T> p, std::span<const T> u, std::uint64_t len, std::uint64_t rest,
                        std::uint64_t m, T tau) {
  std::vector<std::uint64_t> at;
  for (std::uint64_t i = 0; i < len; ++i)
    if (u[i] != T(0)) {
      if (8 * (at.size() + 1) > len) return false;
      at.push_back(i);
    }
  for (std::uint64_t j = 0; j < rest; ++j) {
    T* c = p.data() + j * m;
    T dot = T(0);
    for (std::uint64_t i : at) dot += c[i] * u[i];
    if (dot == T(0)) continue;
    const T f = T(0) - dot * tau;
    for (std::uint64_t i : at) c[i] += f * u[i];
  }
  return true;
}

// Step k of a reduction of the column-major copy's first `rows` rows from the left: the row
// holding column k's largest entry (rows k … rows−1) swapped into place, the reflector H
// generated in place in column k, and A(k…, k+1…) ← H·A(k…, k+1…) (row j of P is column
// k+1+j of A from row k down), its rank-1 update flushing results below 2^-126 when
// `flush`. The reflector's vector is left in u (u[0] = 1); w and scratch are work space.
// The first half of step k: the pivot row swapped into place (and the same entries of
// `pending`, a vector over the rows k … rows−1 still to be added to the columns, when given)
// and the reflector generated, its vector in u.
template <typename T>
BasicInPlaceReflector<T> left_generate(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                                       std::uint64_t k, ReductionWindow<T> window, std::vector<T>& u,
                                       T* pending = nullptr) {
  if (const std::uint64_t p = largest_below(s, m, k, rows); p != k) {
    for (std::uint64_t j = k; j < n; ++j) std::swap(s[j * m + k], s[j * m + p]);
    if (pending != nullptr) std::swap(pending[0], pending[p - k]);
  }
  const BasicInPlaceReflector<T> left =
      householder_generate_in_place(std::span<T>(s).subspan(k * m + k, rows - k), window.lower, window.upper);
  u[0] = T(1);
  for (std::uint64_t i = 1; i < rows - k; ++i) u[i] = s[k * m + k + i];
  return left;
}

template <typename T>
BasicInPlaceReflector<T> left_step(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                                   std::uint64_t k, ReductionWindow<T> window, bool flush, std::vector<T>& u,
                                   std::vector<T>& w, std::vector<T>& scratch) {
  const std::span<T> sv(s);
  const BasicInPlaceReflector<T> left = left_generate(s, m, n, rows, k, window, u);
  const std::uint64_t rest = n - k - 1;
  if (!(left.tau == T(0)) && rest > 0) {
    const std::span<T> p = sv.subspan((k + 1) * m + k);
    if constexpr (std::is_same_v<T, double>)
      if (sparse_left_update(p, std::span<const T>(u), rows - k, rest, m, left.tau)) return left;
    std::fill_n(w.begin(), rest, T(0));
    gemv_add(p, u, w, rest, rows - k, m, scratch);
    for (std::uint64_t j = 0; j < rest; ++j) w[j] = T(0) - w[j] * left.tau;
    const platform::FlushSubnormalResults guard(flush);
    rank1_add(std::span<const T>(w).first(rest), std::span<const T>(u).first(rows - k), p, m, rest, rows - k);
  }
  return left;
}

// The squares of the columns' norms over rows `from` … rows−1, kept in double (where no
// square of a float over- or underflows) for the QR steps' column pivoting.
template <typename T>
double column_norm2(const std::vector<T>& s, std::uint64_t m, std::uint64_t j, std::uint64_t from,
                    std::uint64_t rows) {
  double sum = 0.0;
  for (std::uint64_t i = from; i < rows; ++i) sum += static_cast<double>(s[j * m + i]) * s[j * m + i];
  return sum;
}

// Swaps the column of largest norm among k … n−1 into place k (the first such), with its
// norm and its last sum; returns where it was.
template <typename T>
std::uint64_t pivot_column(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                           std::uint64_t k, std::vector<double>& norm2, std::vector<double>& summed) {
  std::uint64_t pc = k;
  for (std::uint64_t j = k + 1; j < n; ++j)
    if (norm2[j] > norm2[pc]) pc = j;
  if (pc != k) {
    const auto at = [&](std::uint64_t i) { return static_cast<std::ptrdiff_t>(i); };
    std::swap_ranges(s.begin() + at(k * m), s.begin() + at(k * m + rows), s.begin() + at(pc * m));
    std::swap(norm2[k], norm2[pc]);
    std::swap(summed[k], summed[pc]);
  }
  return pc;
}

template <typename T>
void reduce_colmajor(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                     ReductionWindow<T> window, std::vector<T>& d, std::vector<T>& e, bool flush, T negligible) {
  const T lower = window.lower;
  const T upper = window.upper;

  std::vector<T> u(m, T(0)), z(n, T(0)), w(n, T(0)), y(m, T(0)), scratch;
  const std::span<T> sv(s);
  // A check that read more than the block's first two columns and failed is not repeated
  // for the next kRecheck steps: a block small but for its last columns costs one more
  // read of the block every kRecheck steps, beside the four reads of each step's products.
  constexpr std::uint64_t kRecheck = 8;
  std::uint64_t next_check = 0;
  // Past `rows` (fewer than n only for an R whose later rows are zero) the bands stay zero.
  for (std::uint64_t k = 0; k < n && k < rows; ++k) {
    const BasicInPlaceReflector<T> left = left_step(s, m, n, rows, k, window, flush, u, w, scratch);
    d[k] = left.beta;

    const std::uint64_t rest = n - k - 1;  // columns right of the diagonal
    if (rest == 0) continue;
    // Once row k's part right of the diagonal and the rows below are negligible, e[k] and
    // the bands below stay zero: the bidiagonal then ends in a clean split at d[k] rather
    // than in a zero diagonal entry beneath a non-zero e[k − 1], which its iteration would
    // have to chase out with rotations that round the values above.
    if (k >= next_check) {
      std::uint64_t read = 0;
      if (negligible_block(s, m, n, rows, k, negligible, read)) return;
      if (read > 2 * (rows - k)) next_check = k + kRecheck;
    }

    for (std::uint64_t j = 0; j < rest; ++j) z[j] = s[(k + 1 + j) * m + k];
    if (const std::uint64_t p = largest_first(std::span<T>(z).first(rest)); p != 0)
      std::swap_ranges(s.begin() + static_cast<std::ptrdiff_t>((k + 1) * m + k),
                       s.begin() + static_cast<std::ptrdiff_t>((k + 1) * m + rows),
                       s.begin() + static_cast<std::ptrdiff_t>((k + 1 + p) * m + k));
    const BasicInPlaceReflector<T> right =
        right_reflector(std::span<T>(z).first(rest), d[k], lower, upper, [&](std::size_t j) {
          const T* c = s.data() + (k + 1 + j) * m;
          T big = T(0);
          for (std::uint64_t i = k + 1; i < rows; ++i) big = std::max(big, std::fabs(c[i]));
          return big;
        });
    e[k] = right.beta;
    z[0] = T(1);
    if (!(right.tau == T(0)) && k + 1 < rows) {
      // Row j of P₂ is column k+1+j of A from row k+1 down: A(k+1…, k+1…) ← A(k+1…, k+1…)·G.
      const std::uint64_t below = rows - k - 1;
      const std::span<T> p2 = sv.subspan((k + 1) * m + k + 1);
      std::fill_n(y.begin(), below, T(0));
      gemv_transpose_add(p2, z, y, rest, below, m, scratch);
      for (std::uint64_t j = 0; j < rest; ++j) w[j] = T(0) - z[j] * right.tau;
      const platform::FlushSubnormalResults guard(flush);
      rank1_add(std::span<const T>(w).first(rest), std::span<const T>(y).first(below), p2, m, rest, below);
    }
  }
}

// The pending part of a panel of the double reduction: the trailing block's true entries are
// S(r, c) − Σ_t V(r, t)·Y(c, t) − Σ_t X(r, t)·U(c, t) over the nv left pairs (V the left
// reflectors' vectors, Y = τ·Aᵀ·v their products with the block as it stood) and the nx right
// pairs (U the right reflectors' vectors, X = τ·A·u). V and X are m × width, Y and U n × width,
// column-major; a pair's column holds values only from its step's row (V, X) or column (Y, U)
// on, which are all any later step reads.
template <typename T>
struct PendingPanel {
  std::uint64_t m, n, width;
  std::vector<T> v, x, y, u;
  std::uint64_t nv = 0, nx = 0;
  std::vector<T> coef, dots, work, scratch;  // work space
  bool flush_results = false;                // f32 only: the block update flushes results below 2^-126

  // A matrix too narrow or too short for any panel (a tall one of a few columns) keeps room
  // for one pair of each kind only.
  PendingPanel(std::uint64_t m_, std::uint64_t n_, std::uint64_t rows, std::uint64_t panel)
      : m(m_), n(n_), width(n_ > kPanelsAbove + 1 && rows > kPanelsAbove + 1 ? std::max<std::uint64_t>(panel, 1) : 1),
        v(m * width, T(0)), x(m * width, T(0)), y(n * width, T(0)), u(n * width, T(0)) {}
  T* vc(std::uint64_t t) { return v.data() + t * m; }
  T* xc(std::uint64_t t) { return x.data() + t * m; }
  T* yc(std::uint64_t t) { return y.data() + t * n; }
  T* uc(std::uint64_t t) { return u.data() + t * n; }
  // Whether the panel ends after step k: at its width, or at every step once the block left
  // after it spans kPanelsAbove rows or columns or fewer.
  bool ends(std::uint64_t k, std::uint64_t rows) const {
    const bool small = rows - k - 1 <= kPanelsAbove || n - k - 1 <= kPanelsAbove;
    return nv >= (small ? 1 : width) || nx >= (small ? 1 : width);
  }

  // Entry (r, c) of the trailing block with the pending pairs applied.
  T entry(const std::vector<T>& s, std::uint64_t r, std::uint64_t c) const {
    T a = s[c * m + r];
    for (std::uint64_t t = 0; t < nv; ++t) a -= v[t * m + r] * y[t * n + c];
    for (std::uint64_t t = 0; t < nx; ++t) a -= x[t * m + r] * u[t * n + c];
    return a;
  }

  // out[i] += Σ_t coef[t]·L(i, t) over i in [from, to) and the pending pairs, L the left
  // factors (V, then X) or the right ones (Y, then U); coef holds nv + nx values.
  void combine(bool left, const T* coef, T* out, std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    const std::uint64_t stride = left ? m : n;
    const std::vector<T>& first = left ? v : y;
    const std::vector<T>& second = left ? x : u;
    if (nv > 0)
      gemv_transpose_add(std::span<const T>(first).subspan(from), std::span<const T>(coef, nv),
                         std::span<T>(out + from, to - from), nv, to - from, stride, scratch);
    if (nx > 0)
      gemv_transpose_add(std::span<const T>(second).subspan(from), std::span<const T>(coef + nv, nx),
                         std::span<T>(out + from, to - from), nx, to - from, stride, scratch);
  }

  // dots[t] = Σ_i L(i, t)·q[i] over i in [from, to), L as in `combine`.
  void products(bool left, const T* q, std::uint64_t from, std::uint64_t to) {
    dots.assign(nv + nx, T(0));
    if (from >= to) return;
    const std::uint64_t stride = left ? m : n;
    const std::vector<T>& first = left ? v : y;
    const std::vector<T>& second = left ? x : u;
    if (nv > 0)
      gemv_add(std::span<const T>(first).subspan(from), std::span<const T>(q + from, to - from),
               std::span<T>(dots.data(), nv), nv, to - from, stride, scratch);
    if (nx > 0)
      gemv_add(std::span<const T>(second).subspan(from), std::span<const T>(q + from, to - from),
               std::span<T>(dots.data() + nv, nx), nx, to - from, stride, scratch);
  }

  // Column c, rows r0 … rows−1, brought up to date.
  void update_column(std::vector<T>& s, std::uint64_t c, std::uint64_t r0, std::uint64_t rows) {
    coef.resize(nv + nx);
    for (std::uint64_t t = 0; t < nv; ++t) coef[t] = -y[t * n + c];
    for (std::uint64_t t = 0; t < nx; ++t) coef[nv + t] = -u[t * n + c];
    combine(true, coef.data(), s.data() + c * m, r0, rows);
  }

  // Step k's left reflector: column k brought up to date, the row holding its largest entry
  // (rows k … rows−1) swapped into place with the pending pairs' rows, the reflector generated
  // in place in the column.
  BasicInPlaceReflector<T> left_reflector(std::vector<T>& s, std::uint64_t k, std::uint64_t rows,
                                               ReductionWindow<T> window) {
    update_column(s, k, k, rows);
    if (const std::uint64_t p = largest_below(s, m, k, rows); p != k) {
      for (std::uint64_t j = k; j < n; ++j) std::swap(s[j * m + k], s[j * m + p]);
      for (std::uint64_t t = 0; t < nv; ++t) std::swap(v[t * m + k], v[t * m + p]);
      for (std::uint64_t t = 0; t < nx; ++t) std::swap(x[t * m + k], x[t * m + p]);
    }
    return householder_generate_in_place(std::span<T>(s).subspan(k * m + k, rows - k), window.lower,
                                         window.upper);
  }

  // Row r, columns c0 … n−1, brought up to date: the pairs' parts summed first, so that each
  // entry (one a column, far apart) is written once.
  void update_row(std::vector<T>& s, std::uint64_t r, std::uint64_t c0) {
    coef.resize(nv + nx);
    for (std::uint64_t t = 0; t < nv; ++t) coef[t] = v[t * m + r];
    for (std::uint64_t t = 0; t < nx; ++t) coef[nv + t] = x[t * m + r];
    work.assign(n, T(0));
    combine(false, coef.data(), work.data(), c0, n);
    for (std::uint64_t j = c0; j < n; ++j) s[j * m + r] -= work[j];
  }

  // The pending pairs' part of a product with the block taken off: p −= Y·(Vᵀ·q) + U·(Xᵀ·q)
  // over columns c0 … n−1 for Aᵀ·q (q over rows r0 … rows−1, `transposed`), or p −= V·(Yᵀ·q)
  // + X·(Uᵀ·q) over rows r0 … rows−1 for A·q (q over columns c0 … n−1).
  void take_off(const T* q, T* p, std::uint64_t r0, std::uint64_t rows, std::uint64_t c0,
                bool transposed) {
    if (transposed)
      products(true, q, r0, rows);
    else
      products(false, q, c0, n);
    for (T& d : dots) d = -d;
    if (transposed)
      combine(false, dots.data(), p, c0, n);
    else
      combine(true, dots.data(), p, r0, rows);
  }

  // Applies every pending pair to rows r0 … rows−1 of columns c0 … n−1 in one matrix product
  // and empties the panel.
  void flush(std::vector<T>& s, std::uint64_t rows, std::uint64_t r0, std::uint64_t c0, std::vector<T>& pa,
             std::vector<T>& pb) {
    const std::uint64_t q = nv + nx;
    if (q == 0 || r0 >= rows || c0 >= n) {
      nv = nx = 0;
      return;
    }
    const std::uint64_t r = rows - r0, c = n - c0;
    pa.resize(r * q);
    pb.resize(c * q);
    for (std::uint64_t t = 0; t < q; ++t) {
      const T* src = (t < nv ? vc(t) : xc(t - nv)) + r0;
      std::copy_n(src, r, pa.data() + t * r);
      const T* col = (t < nv ? yc(t) : uc(t - nv)) + c0;
      for (std::uint64_t j = 0; j < c; ++j) pb[j * q + t] = col[j];
    }
    const platform::FlushSubnormalResults guard(flush_results);
    panel_update(s.data() + c0 * m + r0, m, pa.data(), pb.data(), q, r, c);
    nv = nx = 0;
  }
};

// The reduction in panels (every double one, and the f32 one of R after a QR step) makes the
// same steps as the step-by-step one (pivot rows and columns, the same reflectors) with the
// trailing block updated once a panel of `panel` steps instead of after each: every step
// updates only its own column and row from the pending pairs and adds its two products with
// the block (the only passes over it a step makes, reads without writes), and at the panel's
// end two matrix products bring the block up to date. A double copy outgrows the cache at
// order 2000, where the rank-2 update of every step made the reduction stream the block from
// memory twice, read and written, per step. Row and column swaps take the pending pairs' rows
// along. The residue rule of the right reflectors and a negligible block test that reads
// beyond the block's first entries end the panel early, to read the block itself.
template <typename T>
void reduce_colmajor_panels(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                            ReductionWindow<T> window, std::vector<T>& d, std::vector<T>& e, bool flush,
                            T negligible, std::uint64_t panel) {
  PendingPanel<T> pp(m, n, rows, panel);
  pp.flush_results = std::is_same_v<T, float> && flush;
  std::vector<T> z(n, T(0)), pa, pb, scratch;
  std::vector<std::uint64_t> at;
  constexpr std::uint64_t kRecheck = 8;
  std::uint64_t next_check = 0;
  for (std::uint64_t k = 0; k < n && k < rows; ++k) {
    const std::uint64_t len = rows - k;
    const std::uint64_t rest = n - k - 1;
    T* col = s.data() + k * m;
    const BasicInPlaceReflector<T> left = pp.left_reflector(s, k, rows, window);
    d[k] = left.beta;
    if (rest == 0) break;
    if (!(left.tau == 0.0)) {
      // Y(:, nv) = τ·(Aᵀ·v) over columns k+1 …, A as the pending pairs leave it.
      T* v = pp.vc(pp.nv);
      v[k] = T(1);
      std::copy(col + k + 1, col + rows, v + k + 1);
      T* y = pp.yc(pp.nv);
      std::fill_n(y + k + 1, rest, T(0));
      at.clear();
      for (std::uint64_t i = k; i < rows && 8 * at.size() <= len; ++i)
        if (v[i] != T(0)) at.push_back(i);
      if (8 * at.size() <= len) {
        // Few non-zero entries (a band's column): only their rows are read.
        for (std::uint64_t j = 0; j < rest; ++j) {
          const T* c = s.data() + (k + 1 + j) * m;
          T sum = T(0);
          for (std::uint64_t i : at) sum += c[i] * v[i];
          y[k + 1 + j] = sum;
        }
      } else {
        gemv_add(std::span<const T>(s).subspan((k + 1) * m + k), std::span<const T>(v + k, len),
                 std::span<T>(y + k + 1, rest), rest, len, m, scratch);
      }
      pp.take_off(v, y, k, rows, k + 1, true);
      for (std::uint64_t j = k + 1; j < n; ++j) y[j] *= left.tau;
      ++pp.nv;
    }
    // Row k brought up to date (the left reflector of this step included).
    pp.update_row(s, k, k + 1);
    if (k >= next_check) {
      // Once row k's part right of the diagonal and the rows below are negligible, e[k] and
      // the bands below stay zero (see the f32 reduction). The block's first entries are read
      // as the pending pairs make them; past them the panel ends and the block is read.
      const std::uint64_t quick = std::min(rest * len, 2 * len);
      std::uint64_t read = 0;
      bool small = true;
      for (std::uint64_t q = 0; q < quick && small; ++q) {
        const std::uint64_t j = k + 1 + q / len, i = k + q % len;
        if (!(std::fabs(i == k ? s[j * m + i] : pp.entry(s, i, j)) <= negligible)) {
          read = q + 1;
          small = false;
        }
      }
      if (small) {
        pp.flush(s, rows, k + 1, k + 1, pa, pb);
        if (negligible_block(s, m, n, rows, k, negligible, read)) return;
      }
      if (read > 2 * len) next_check = k + kRecheck;
    }
    for (std::uint64_t j = 0; j < rest; ++j) z[j] = s[(k + 1 + j) * m + k];
    if (const std::uint64_t q = largest_first(std::span<T>(z).first(rest)); q != 0) {
      std::swap_ranges(s.begin() + static_cast<std::ptrdiff_t>((k + 1) * m + k),
                       s.begin() + static_cast<std::ptrdiff_t>((k + 1) * m + rows),
                       s.begin() + static_cast<std::ptrdiff_t>((k + 1 + q) * m + k));
      for (std::uint64_t t = 0; t < pp.nv; ++t) std::swap(pp.yc(t)[k + 1], pp.yc(t)[k + 1 + q]);
      for (std::uint64_t t = 0; t < pp.nx; ++t) std::swap(pp.uc(t)[k + 1], pp.uc(t)[k + 1 + q]);
    }
    const BasicInPlaceReflector<T> right =
        right_reflector(std::span<T>(z).first(rest), d[k], window.lower, window.upper, [&](std::size_t j) {
          pp.flush(s, rows, k + 1, k + 1, pa, pb);
          const T* c = s.data() + (k + 1 + j) * m;
          T big = T(0);
          for (std::uint64_t i = k + 1; i < rows; ++i) big = std::max(big, std::fabs(c[i]));
          return big;
        });
    e[k] = right.beta;
    if (!(right.tau == 0.0) && k + 1 < rows) {
      // X(:, nx) = τ·(A·u) over rows k+1 …, A as the pending pairs leave it.
      const std::uint64_t below = rows - k - 1;
      T* u = pp.uc(pp.nx);
      u[k + 1] = T(1);
      std::copy(z.begin() + 1, z.begin() + static_cast<std::ptrdiff_t>(rest), u + k + 2);
      T* x = pp.xc(pp.nx);
      std::fill_n(x + k + 1, below, T(0));
      gemv_transpose_add(std::span<const T>(s).subspan((k + 1) * m + k + 1),
                         std::span<const T>(u + k + 1, rest),
                         std::span<T>(x + k + 1, below), rest, below, m, scratch);
      pp.take_off(u, x, k + 1, rows, k + 1, false);
      for (std::uint64_t i = k + 1; i < rows; ++i) x[i] *= right.tau;
      ++pp.nx;
    }
    if (pp.ends(k, rows)) pp.flush(s, rows, k + 1, k + 1, pa, pb);
  }
}

void reduce_colmajor(std::vector<double>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                     ReductionWindow<double> window, std::vector<double>& d, std::vector<double>& e, bool,
                     double negligible) {
  reduce_colmajor_panels(s, m, n, rows, window, d, e, false, negligible, kPanel);
}

// Householder QR of the column-major copy's first `rows` rows in place, bringing before each
// step the column of largest norm (over the rows still to reduce) to the front, and the row
// holding that column's largest entry to the top. R is left in rows 0 … n−1 with zeros below
// its diagonal. The norms' squares are kept in double, where no square of a float over- or
// underflows, and each step takes its row's square off them (the reflections keep a column's
// norm over the rows still to reduce); a square that has fallen below 2^-30 of its value when
// last summed is summed again, so that cancellation never decides a pivot. Once every
// remaining column's norm is at most `negligible` (so is each of its entries: the level at
// which the direct reduction stops too) the block still to reduce is cleared and the steps
// stop, as they would on the residue a matrix of low rank leaves; returns the number of steps
// taken, R's rows that may be non-zero.
//
// The trailing block is updated once a panel of `panel` steps rather than after each (whose
// product and rank-1 update streamed the block from memory three times a step at order 2000):
// each step brings its column and its row of R up to date from the pending pairs (Y holding
// τ·Aᵀ·v) and makes one product with the block, and the panel's end one matrix product brings
// the block up to date. A reflector with few non-zero entries (a band's column) is applied at
// once to the rows it touches, the panel first brought up to date, so a band's steps keep
// costing O(n) each; and a norm that has to be summed again ends the panel first, to read the
// column itself. In f32 with `flush` the block updates flush results below 2^-126, as the f32
// reduction's rank-1 updates do; double never flushes.
template <typename T>
std::uint64_t pivoted_qr(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                         ReductionWindow<T> window, bool flush, T negligible, std::uint64_t panel) {
  PendingPanel<T> pp(m, n, rows, panel);
  pp.flush_results = std::is_same_v<T, float> && flush;
  std::vector<T> u(m, T(0)), pa, pb, scratch;
  std::vector<double> norm2(n, 0.0), summed(n, 0.0);
  std::vector<std::uint64_t> again;
  const auto at = [&](std::uint64_t i) { return static_cast<std::ptrdiff_t>(i); };
  for (std::uint64_t j = 0; j < n; ++j) norm2[j] = summed[j] = column_norm2(s, m, j, 0, rows);
  const double level = static_cast<double>(negligible) * static_cast<double>(negligible);
  for (std::uint64_t k = 0; k < n && k < rows; ++k) {
    if (const std::uint64_t pc = pivot_column(s, m, n, rows, k, norm2, summed); pc != k)
      for (std::uint64_t t = 0; t < pp.nv; ++t) std::swap(pp.yc(t)[k], pp.yc(t)[pc]);
    const std::uint64_t len = rows - k;
    const std::uint64_t rest = n - k - 1;
    T* col = s.data() + k * m;
    const BasicInPlaceReflector<T> left = pp.left_reflector(s, k, rows, window);
    if (!(left.tau == T(0)) && rest > 0) {
      u[0] = T(1);
      std::copy(col + k + 1, col + rows, u.begin() + 1);
      const auto nonzero = static_cast<std::uint64_t>(
          std::count_if(u.begin(), u.begin() + at(len), [](T x) { return x != T(0); }));
      const std::span<T> block = std::span<T>(s).subspan((k + 1) * m + k);
      if (8 * nonzero <= len) {
        pp.flush(s, rows, k, k + 1, pa, pb);
        const platform::FlushSubnormalResults guard(pp.flush_results);
        sparse_left_update(block, std::span<const T>(u), len, rest, m, left.tau);
      } else {
        T* v = pp.vc(pp.nv);
        std::copy_n(u.begin(), len, v + k);
        T* y = pp.yc(pp.nv);
        std::fill_n(y + k + 1, rest, T(0));
        gemv_add(block, std::span<const T>(v + k, len), std::span<T>(y + k + 1, rest), rest, len, m, scratch);
        pp.take_off(v, y, k, rows, k + 1, true);
        for (std::uint64_t j = k + 1; j < n; ++j) y[j] *= left.tau;
        ++pp.nv;
      }
    }
    col[k] = left.beta;
    std::fill(col + k + 1, col + rows, T(0));
    // Row k of R brought up to date.
    pp.update_row(s, k, k + 1);
    // A downdated square above 2^-30 of its last sum is within 2^-20 of the true one, and
    // one below it is summed again, so the test below never keeps a non-negligible column.
    again.clear();
    for (std::uint64_t j = k + 1; j < n; ++j) {
      norm2[j] -= static_cast<double>(s[j * m + k]) * static_cast<double>(s[j * m + k]);
      if (!(norm2[j] > summed[j] * 0x1p-30)) again.push_back(j);
    }
    if (!again.empty()) pp.flush(s, rows, k + 1, k + 1, pa, pb);
    for (std::uint64_t j : again) norm2[j] = summed[j] = column_norm2(s, m, j, k + 1, rows);
    bool rest_negligible = true;
    for (std::uint64_t j = k + 1; j < n && rest_negligible; ++j) rest_negligible = norm2[j] <= level;
    if (rest_negligible && k + 1 < n) {
      for (std::uint64_t j = k + 1; j < n; ++j) std::fill_n(s.begin() + at(j * m + k + 1), rows - k - 1, T(0));
      return k + 1;
    }
    if (pp.ends(k, rows)) pp.flush(s, rows, k + 1, k + 1, pa, pb);
  }
  return n;
}

}  // namespace

WideBands bidiagonal_bands_in_double(std::vector<double> s, std::uint64_t m, std::uint64_t n, std::uint64_t panel) {
  if (m < n || s.size() != m * n) base::stop("invariant: a bidiagonal reduction gets a tall copy of its stated shape");
  WideBands b{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  reduce_colmajor_panels(s, m, n, m, reduction_window<double>(m), b.d, b.e, false, 0.0, panel);
  return b;
}

BidiagonalBands pivoted_qr_bands_in_f32(std::vector<float> s, std::uint64_t m, std::uint64_t n, std::uint64_t panel) {
  if (m < n || s.size() != m * n) base::stop("invariant: a bidiagonal reduction gets a tall copy of its stated shape");
  BidiagonalBands b{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  const ReductionWindow<float> window = reduction_window<float>(m);
  pivoted_qr(s, m, n, m, window, false, 0.0f, panel);
  reduce_colmajor_panels(s, m, n, n, window, b.d, b.e, false, 0.0f, panel);
  return b;
}

}  // namespace nusk_ops::application::linalg::svd
