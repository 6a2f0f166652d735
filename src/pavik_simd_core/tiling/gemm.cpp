/*
 * Adds the product A·B to C in place for row-major float matrices: A is m × k, B is k × n, C is m
 * × n. `gemm_f32` picks an instruction path, and each path runs the one driver `run_gemm`, which
 * checks the sizes, plans the tiling, covers the full panels with tiles and leaves the remaining
 * columns to an edge kernel. A kernel loads its part of C, adds a[i,p]·b[p,j] by fused
 * multiply-add for p = 0 … k − 1 and stores it back. An element of C belongs to one tile or edge
 * chunk alone, so tile shape, packing and loop order do not alter its sequence of roundings.
 */
#include "pavik_simd_core/tiling/gemm.hpp"

#include <cmath>
#include <cstring>

#include "pavik_simd_core/vec/aligned.hpp"

namespace pavik_simd_core::tiling {

// Spans longer than needed are accepted. The products are checked for overflow because a wrapped
// one would look small: m = k = 2^32 gives 2^64, which wraps to 0 and would let an empty A pass.
bool gemm_operands_fit(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t c_len, std::uint64_t m,
                       std::uint64_t n, std::uint64_t k) {
  std::uint64_t mk = 0, nk = 0, mn = 0;
  if (__builtin_mul_overflow(m, k, &mk) || __builtin_mul_overflow(n, k, &nk) || __builtin_mul_overflow(m, n, &mn))
    return false;
  return a_len >= mk && b_len >= nk && c_len >= mn;
}

namespace {

// B is packed once it occupies at least 512 KiB: each tile then streams one contiguous
// panel instead of k rows n apart.
constexpr std::uint64_t kPackThresholdBytes = 524288;

// Sticks at the largest 64-bit value instead of wrapping. The driver has already checked n·k, but
// four times that can still overflow, and a wrapped size would look too small to pack.
std::uint64_t saturating_mul(std::uint64_t x, std::uint64_t y) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(x, y, &r) ? ~std::uint64_t{0} : r;
}

// The decisions for one call. `full` is a multiple of `width` and at most n, so tiles cover
// columns 0 … full − 1 and the edge kernel starts at `full`.
struct GemmPlan {
  bool large = false;       // R x W tiles; otherwise one-row tiles of L columns
  std::uint64_t width = 0;  // panel width: W or L
  std::uint64_t full = 0;   // columns covered by full panels; the edge kernel takes the rest
  bool pack = false;
};

// With AVX-512, m = 20, n = 1000 and k = 200 give the large form: width 64, full = 64·15 = 960,
// and B takes 800000 bytes, so it is packed; 40 columns go to the edge. With n = 100, full is 64
// and B takes 80000 bytes, so it is read in place.
GemmPlan plan_gemm(std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t large_width,
                   std::uint64_t lanes) {
  GemmPlan p;
  p.large = m >= 16 && n >= 16 && k >= 32;
  p.width = p.large ? large_width : lanes;
  p.full = p.width * (n / p.width);
  const std::uint64_t bytes_b = saturating_mul(4, saturating_mul(n, k));
  // Without a full panel there is nothing to pack, as the edge kernels read B in place. A single
  // row would read each packed panel only once, so the copy needs at least two rows to be reused.
  p.pack = p.full > 0 && bytes_b >= kPackThresholdBytes && (p.large || m >= 2);
  return p;
}

// Row p of the panel is a copy of B[p, j0 .. j0 + width - 1].
void pack_panel(const float* b, std::uint64_t n, std::uint64_t k, std::uint64_t j0, std::uint64_t width,
                float* panel) {
  // A tile then steps from row to row by `width` instead of n. The copy stays inside B's row
  // because j0 + width is at most plan.full, which is at most n.
  for (std::uint64_t p = 0; p < k; ++p) std::memcpy(panel + p * width, b + p * n + j0, width * sizeof(float));
}

// The driver shared by the three paths; K supplies the tile geometry and kernels.
// Packed: panels left to right, row blocks top to bottom, B read from the panel.
// Unpacked: row blocks, then panels, B read in place. The edge kernel covers the
// columns past the last full panel.
template <class K>
bool run_gemm(std::span<const float> a, std::span<const float> b, std::span<float> c, std::uint64_t m,
              std::uint64_t n, std::uint64_t k) {
  // This must come before any pointer is used: the kernels do no bounds checks. On false, C is
  // untouched.
  if (!gemm_operands_fit(a.size(), b.size(), c.size(), m, n, k)) return false;
  const float* pa = a.data();
  const float* pb = b.data();
  float* pc = c.data();
  const GemmPlan plan = plan_gemm(m, n, k, K::kWidth, K::kLanes);
  const std::uint64_t block_rows = plan.large ? K::kRows : 1;

  // `panel` already points at column j0 of B's first row, whether in the packed copy or in B
  // itself, so j0 serves only to place the tile in C.
  auto run_tile = [&](const float* panel, std::uint64_t panel_stride, std::uint64_t i0, std::uint64_t j0) {
    if (plan.large) {
      // The last block may be short: m = 20 in blocks of 6 gives 6, 6, 6 and 2 rows.
      const std::uint64_t r = m - i0 < K::kRows ? m - i0 : K::kRows;
      K::large_tile(pa, panel, panel_stride, pc, n, k, i0, j0, r);
    } else {
      K::row_tile(pa + i0 * k, panel, panel_stride, pc + i0 * n + j0, k);
    }
  };

  if (plan.pack) {
    // One buffer serves all panels in turn. The size width·k cannot overflow, because packing
    // implies width ≤ n and n·k was checked above.
    vec::AlignedVec panel = vec::aligned_vec_allocate(plan.width * k);
    panel.len = panel.cap;
    // Panels form the outer loop here because the buffer holds one at a time: all row blocks must
    // use it before the next pack_panel overwrites it.
    for (std::uint64_t j0 = 0; j0 < plan.full; j0 += plan.width) {
      pack_panel(pb, n, k, j0, plan.width, panel.data);
      for (std::uint64_t i0 = 0; i0 < m; i0 += block_rows) run_tile(panel.data, plan.width, i0, j0);
    }
    // No return lies between the allocation and this call, so each packed run reaches it.
    vec::aligned_vec_drop(panel);
  } else if (m != 0 && plan.full != 0 && k != 0) {
    for (std::uint64_t i0 = 0; i0 < m; i0 += block_rows)
      for (std::uint64_t j0 = 0; j0 < plan.full; j0 += plan.width) run_tile(pb + j0, n, i0, j0);
  }

  // The edge reads B in place even after a packed run. It does nothing when plan.full equals n,
  // and does the whole product when n is smaller than one panel.
  if (plan.large)
    K::large_edge(pa, pb, pc, m, n, k, plan.full);
  else
    K::small_edge(pa, pb, pc, m, n, k, plan.full);
  return true;
}

// ---- AVX-512F: 6 x 64 tiles, 24 named accumulators ---------------------------------
// Named locals, not an array: an accumulator array spills to the stack.

#define PAVIK_Z4(r) \
  __m512 c##r##0 = _mm512_setzero_ps(), c##r##1 = _mm512_setzero_ps(), c##r##2 = _mm512_setzero_ps(), \
         c##r##3 = _mm512_setzero_ps();
// Rows r ≥ R are cut out at compile time, so a short tile never touches C below its last row; the
// same test guards the two macros that follow.
#define PAVIK_Z4_LOAD(r)                              \
  if constexpr (R > r) {                              \
    const float* cr = c + (i0 + r) * n + j0;          \
    c##r##0 = _mm512_loadu_ps(cr);                    \
    c##r##1 = _mm512_loadu_ps(cr + 16);               \
    c##r##2 = _mm512_loadu_ps(cr + 32);               \
    c##r##3 = _mm512_loadu_ps(cr + 48);               \
  }
// One entry of A is spread over a vector and multiplied with the 64 entries of B's row p. That
// makes 24 accumulators, four vectors of B and one of A, 29 of the 32 vector registers.
#define PAVIK_Z4_FMA(r)                                              \
  if constexpr (R > r) {                                             \
    const __m512 av = _mm512_set1_ps(a[(i0 + r) * k + p]);           \
    c##r##0 = _mm512_fmadd_ps(av, b0, c##r##0);                      \
    c##r##1 = _mm512_fmadd_ps(av, b1, c##r##1);                      \
    c##r##2 = _mm512_fmadd_ps(av, b2, c##r##2);                      \
    c##r##3 = _mm512_fmadd_ps(av, b3, c##r##3);                      \
  }
// C is written once, after all k steps, so the inner loop reads only A and B.
#define PAVIK_Z4_STORE(r)                             \
  if constexpr (R > r) {                              \
    float* cr = c + (i0 + r) * n + j0;                \
    _mm512_storeu_ps(cr, c##r##0);                    \
    _mm512_storeu_ps(cr + 16, c##r##1);               \
    _mm512_storeu_ps(cr + 32, c##r##2);               \
    _mm512_storeu_ps(cr + 48, c##r##3);               \
  }

// R rows by 64 columns of C at (i0, j0). Row p of the panel starts at b + p·bs, where bs is 64 for
// a packed panel and n for B in place.
template <int R>
PAVIK_TARGET_AVX512 void tile_avx512(const float* a, const float* b, std::uint64_t bs, float* c, std::uint64_t n,
                                     std::uint64_t k, std::uint64_t i0, std::uint64_t j0) {
  // All six rows are declared whatever R is: the names must exist even in the `if constexpr`
  // branches that are dropped.
  PAVIK_Z4(0) PAVIK_Z4(1) PAVIK_Z4(2) PAVIK_Z4(3) PAVIK_Z4(4) PAVIK_Z4(5)
  PAVIK_Z4_LOAD(0) PAVIK_Z4_LOAD(1) PAVIK_Z4_LOAD(2) PAVIK_Z4_LOAD(3) PAVIK_Z4_LOAD(4) PAVIK_Z4_LOAD(5)
  for (std::uint64_t p = 0; p < k; ++p) {
    const float* bp = b + p * bs;
    const __m512 b0 = _mm512_loadu_ps(bp), b1 = _mm512_loadu_ps(bp + 16);
    const __m512 b2 = _mm512_loadu_ps(bp + 32), b3 = _mm512_loadu_ps(bp + 48);
    PAVIK_Z4_FMA(0) PAVIK_Z4_FMA(1) PAVIK_Z4_FMA(2) PAVIK_Z4_FMA(3) PAVIK_Z4_FMA(4) PAVIK_Z4_FMA(5)
  }
  PAVIK_Z4_STORE(0) PAVIK_Z4_STORE(1) PAVIK_Z4_STORE(2) PAVIK_Z4_STORE(3) PAVIK_Z4_STORE(4) PAVIK_Z4_STORE(5)
}

#undef PAVIK_Z4
#undef PAVIK_Z4_LOAD
#undef PAVIK_Z4_FMA
#undef PAVIK_Z4_STORE

// One masked 16-column chunk for R rows: C and B through the mask (unselected lanes
// read as zero and are never written), B in place.
template <int R>
PAVIK_TARGET_AVX512 void masked_tile_avx512(const float* a, const float* b, float* c, std::uint64_t n,
                                            std::uint64_t k, std::uint64_t i0, std::uint64_t j, __mmask16 mask) {
  // Only the first R accumulators are loaded, updated and stored; the others stay zero.
  __m512 c0 = _mm512_setzero_ps(), c1 = _mm512_setzero_ps(), c2 = _mm512_setzero_ps();
  __m512 c3 = _mm512_setzero_ps(), c4 = _mm512_setzero_ps(), c5 = _mm512_setzero_ps();
  if constexpr (R > 0) c0 = _mm512_maskz_loadu_ps(mask, c + (i0 + 0) * n + j);
  if constexpr (R > 1) c1 = _mm512_maskz_loadu_ps(mask, c + (i0 + 1) * n + j);
  if constexpr (R > 2) c2 = _mm512_maskz_loadu_ps(mask, c + (i0 + 2) * n + j);
  if constexpr (R > 3) c3 = _mm512_maskz_loadu_ps(mask, c + (i0 + 3) * n + j);
  if constexpr (R > 4) c4 = _mm512_maskz_loadu_ps(mask, c + (i0 + 4) * n + j);
  if constexpr (R > 5) c5 = _mm512_maskz_loadu_ps(mask, c + (i0 + 5) * n + j);
  for (std::uint64_t p = 0; p < k; ++p) {
    // Unlike the full tile, this takes the start of B and adds the column j itself, with rows
    // always n apart.
    const __m512 bv = _mm512_maskz_loadu_ps(mask, b + p * n + j);
    if constexpr (R > 0) c0 = _mm512_fmadd_ps(_mm512_set1_ps(a[(i0 + 0) * k + p]), bv, c0);
    if constexpr (R > 1) c1 = _mm512_fmadd_ps(_mm512_set1_ps(a[(i0 + 1) * k + p]), bv, c1);
    if constexpr (R > 2) c2 = _mm512_fmadd_ps(_mm512_set1_ps(a[(i0 + 2) * k + p]), bv, c2);
    if constexpr (R > 3) c3 = _mm512_fmadd_ps(_mm512_set1_ps(a[(i0 + 3) * k + p]), bv, c3);
    if constexpr (R > 4) c4 = _mm512_fmadd_ps(_mm512_set1_ps(a[(i0 + 4) * k + p]), bv, c4);
    if constexpr (R > 5) c5 = _mm512_fmadd_ps(_mm512_set1_ps(a[(i0 + 5) * k + p]), bv, c5);
  }
  // The masked store matters for more than the end of C: the element after column n − 1 is column
  // 0 of the next row, which a full-width store would overwrite.
  if constexpr (R > 0) _mm512_mask_storeu_ps(c + (i0 + 0) * n + j, mask, c0);
  if constexpr (R > 1) _mm512_mask_storeu_ps(c + (i0 + 1) * n + j, mask, c1);
  if constexpr (R > 2) _mm512_mask_storeu_ps(c + (i0 + 2) * n + j, mask, c2);
  if constexpr (R > 3) _mm512_mask_storeu_ps(c + (i0 + 3) * n + j, mask, c3);
  if constexpr (R > 4) _mm512_mask_storeu_ps(c + (i0 + 4) * n + j, mask, c4);
  if constexpr (R > 5) _mm512_mask_storeu_ps(c + (i0 + 5) * n + j, mask, c5);
}

}  // namespace

// Large-path edge: 6 rows x 16 columns, masked, for columns je .. n-1.
PAVIK_TARGET_AVX512 void gemm_f32_avx512_edge6(const float* a, const float* b, float* c, std::uint64_t m,
                                               std::uint64_t n, std::uint64_t k, std::uint64_t je) {
  // For n = 1000 and je = 960 the chunks start at 960, 976 and 992; the last has 8 columns and
  // mask 0x00FF.
  for (std::uint64_t j = je; j < n; j += 16) {
    const __mmask16 mask = lane_mask_16(n - j);
    for (std::uint64_t i0 = 0; i0 < m; i0 += 6) {
      // Turns the run-time row count into the template argument. The loop condition keeps it at 1
      // or more, so `default` means a full block of 6.
      switch (m - i0 < 6 ? m - i0 : 6) {
        case 1: masked_tile_avx512<1>(a, b, c, n, k, i0, j, mask); break;
        case 2: masked_tile_avx512<2>(a, b, c, n, k, i0, j, mask); break;
        case 3: masked_tile_avx512<3>(a, b, c, n, k, i0, j, mask); break;
        case 4: masked_tile_avx512<4>(a, b, c, n, k, i0, j, mask); break;
        case 5: masked_tile_avx512<5>(a, b, c, n, k, i0, j, mask); break;
        default: masked_tile_avx512<6>(a, b, c, n, k, i0, j, mask); break;
      }
    }
  }
}

// Small-path edge: one row x 16 columns, masked.
PAVIK_TARGET_AVX512 void gemm_f32_avx512_edge1(const float* a, const float* b, float* c, std::uint64_t m,
                                               std::uint64_t n, std::uint64_t k, std::uint64_t je) {
  // On the small path je is n rounded down to a multiple of 16, so at most one chunk runs: n = 100
  // gives je = 96 and mask 0x000F.
  for (std::uint64_t j = je; j < n; j += 16) {
    const __mmask16 mask = lane_mask_16(n - j);
    for (std::uint64_t i = 0; i < m; ++i) masked_tile_avx512<1>(a, b, c, n, k, i, j, mask);
  }
}

namespace {

// Geometry and kernels that `run_gemm` takes as K; it has no state. `run_gemm` carries no target
// attribute, so vector code must stay inside functions that do, such as the tiles here.
struct Avx512Kernels {
  // A large tile is kRows × kWidth, four vectors wide. kLanes is the width of a one-row tile and
  // has to match the single vector that row_tile loads.
  static constexpr std::uint64_t kRows = 6, kWidth = 64, kLanes = 16;

  PAVIK_TARGET_AVX512 static void large_tile(const float* a, const float* b, std::uint64_t bs, float* c,
                                             std::uint64_t n, std::uint64_t k, std::uint64_t i0, std::uint64_t j0,
                                             std::uint64_t r) {
    // r is between 1 and kRows, as the driver computes it, so `default` stands for 6.
    switch (r) {
      case 1: tile_avx512<1>(a, b, bs, c, n, k, i0, j0); break;
      case 2: tile_avx512<2>(a, b, bs, c, n, k, i0, j0); break;
      case 3: tile_avx512<3>(a, b, bs, c, n, k, i0, j0); break;
      case 4: tile_avx512<4>(a, b, bs, c, n, k, i0, j0); break;
      case 5: tile_avx512<5>(a, b, bs, c, n, k, i0, j0); break;
      default: tile_avx512<6>(a, b, bs, c, n, k, i0, j0); break;
    }
  }
  // One row of A against one L-column panel; c points at the tile's first element.
  PAVIK_TARGET_AVX512 static void row_tile(const float* a_row, const float* b, std::uint64_t bs, float* c,
                                           std::uint64_t k) {
    // `b` and `c` already point at the tile's first column, and `a_row` at the row's first entry,
    // so no row or column offsets appear here.
    __m512 acc = _mm512_loadu_ps(c);
    for (std::uint64_t p = 0; p < k; ++p) acc = _mm512_fmadd_ps(_mm512_set1_ps(a_row[p]), _mm512_loadu_ps(b + p * bs), acc);
    _mm512_storeu_ps(c, acc);
  }
  // Holds no vector code of its own and therefore needs no target attribute; it only forwards to a
  // function that has one.
  static void large_edge(const float* a, const float* b, float* c, std::uint64_t m, std::uint64_t n,
                         std::uint64_t k, std::uint64_t je) {
    gemm_f32_avx512_edge6(a, b, c, m, n, k, je);
  }
  static void small_edge(const float* a, const float* b, float* c, std::uint64_t m, std::uint64_t n,
                         std::uint64_t k, std::uint64_t je) {
    gemm_f32_avx512_edge1(a, b, c, m, n, k, je);
  }
};

// ---- AVX2 with FMA: 3 x 24 tiles, 9 named accumulators -----------------------------

template <int R>
PAVIK_TARGET_AVX2_FMA void tile_avx2(const float* a, const float* b, std::uint64_t bs, float* c, std::uint64_t n,
                                     std::uint64_t k, std::uint64_t i0, std::uint64_t j0) {
  // Nine accumulators, three vectors of B and one of A take 13 of the 16 vector registers.
  __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps(), c02 = _mm256_setzero_ps();
  __m256 c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps(), c12 = _mm256_setzero_ps();
  __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps(), c22 = _mm256_setzero_ps();
  // Rows of the tile follow n floats apart from here, each covering 24 columns.
  float* cr0 = c + i0 * n + j0;
  if constexpr (R > 0) {
    c00 = _mm256_loadu_ps(cr0), c01 = _mm256_loadu_ps(cr0 + 8), c02 = _mm256_loadu_ps(cr0 + 16);
  }
  if constexpr (R > 1) {
    c10 = _mm256_loadu_ps(cr0 + n), c11 = _mm256_loadu_ps(cr0 + n + 8), c12 = _mm256_loadu_ps(cr0 + n + 16);
  }
  if constexpr (R > 2) {
    c20 = _mm256_loadu_ps(cr0 + 2 * n), c21 = _mm256_loadu_ps(cr0 + 2 * n + 8);
    c22 = _mm256_loadu_ps(cr0 + 2 * n + 16);
  }
  // Rows of A lie k apart, so entry p of the tile's second row is ar0[k + p] and of its third
  // ar0[2·k + p].
  const float* ar0 = a + i0 * k;
  for (std::uint64_t p = 0; p < k; ++p) {
    const float* bp = b + p * bs;
    const __m256 b0 = _mm256_loadu_ps(bp), b1 = _mm256_loadu_ps(bp + 8), b2 = _mm256_loadu_ps(bp + 16);
    if constexpr (R > 0) {
      const __m256 av = _mm256_set1_ps(ar0[p]);
      c00 = _mm256_fmadd_ps(av, b0, c00), c01 = _mm256_fmadd_ps(av, b1, c01), c02 = _mm256_fmadd_ps(av, b2, c02);
    }
    if constexpr (R > 1) {
      const __m256 av = _mm256_set1_ps(ar0[k + p]);
      c10 = _mm256_fmadd_ps(av, b0, c10), c11 = _mm256_fmadd_ps(av, b1, c11), c12 = _mm256_fmadd_ps(av, b2, c12);
    }
    if constexpr (R > 2) {
      const __m256 av = _mm256_set1_ps(ar0[2 * k + p]);
      c20 = _mm256_fmadd_ps(av, b0, c20), c21 = _mm256_fmadd_ps(av, b1, c21), c22 = _mm256_fmadd_ps(av, b2, c22);
    }
  }
  if constexpr (R > 0) {
    _mm256_storeu_ps(cr0, c00), _mm256_storeu_ps(cr0 + 8, c01), _mm256_storeu_ps(cr0 + 16, c02);
  }
  if constexpr (R > 1) {
    _mm256_storeu_ps(cr0 + n, c10), _mm256_storeu_ps(cr0 + n + 8, c11), _mm256_storeu_ps(cr0 + n + 16, c12);
  }
  if constexpr (R > 2) {
    _mm256_storeu_ps(cr0 + 2 * n, c20), _mm256_storeu_ps(cr0 + 2 * n + 8, c21);
    _mm256_storeu_ps(cr0 + 2 * n + 16, c22);
  }
}

// Up to 8 columns for R rows, with B read in place. The mask is a vector here: a lane takes part
// when its top bit is set, and lane_mask_8 sets the whole lane.
template <int R>
PAVIK_TARGET_AVX2_FMA void masked_tile_avx2(const float* a, const float* b, float* c, std::uint64_t n,
                                            std::uint64_t k, std::uint64_t i0, std::uint64_t j, __m256i mask) {
  __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps();
  if constexpr (R > 0) c0 = _mm256_maskload_ps(c + (i0 + 0) * n + j, mask);
  if constexpr (R > 1) c1 = _mm256_maskload_ps(c + (i0 + 1) * n + j, mask);
  if constexpr (R > 2) c2 = _mm256_maskload_ps(c + (i0 + 2) * n + j, mask);
  for (std::uint64_t p = 0; p < k; ++p) {
    const __m256 bv = _mm256_maskload_ps(b + p * n + j, mask);
    if constexpr (R > 0) c0 = _mm256_fmadd_ps(_mm256_set1_ps(a[(i0 + 0) * k + p]), bv, c0);
    if constexpr (R > 1) c1 = _mm256_fmadd_ps(_mm256_set1_ps(a[(i0 + 1) * k + p]), bv, c1);
    if constexpr (R > 2) c2 = _mm256_fmadd_ps(_mm256_set1_ps(a[(i0 + 2) * k + p]), bv, c2);
  }
  if constexpr (R > 0) _mm256_maskstore_ps(c + (i0 + 0) * n + j, mask, c0);
  if constexpr (R > 1) _mm256_maskstore_ps(c + (i0 + 1) * n + j, mask, c1);
  if constexpr (R > 2) _mm256_maskstore_ps(c + (i0 + 2) * n + j, mask, c2);
}

}  // namespace

// Large-path edge: 3 rows x 8 columns, masked.
PAVIK_TARGET_AVX2_FMA void gemm_f32_avx2_edge3(const float* a, const float* b, float* c, std::uint64_t m,
                                               std::uint64_t n, std::uint64_t k, std::uint64_t je) {
  // For n = 70 the 24-wide tiles end at je = 48, and the chunks start at 48, 56 and 64, the last
  // with 6 columns.
  for (std::uint64_t j = je; j < n; j += 8) {
    const __m256i mask = lane_mask_8(n - j);
    for (std::uint64_t i0 = 0; i0 < m; i0 += 3) {
      // Here `default` stands for a full block of 3 rows.
      switch (m - i0 < 3 ? m - i0 : 3) {
        case 1: masked_tile_avx2<1>(a, b, c, n, k, i0, j, mask); break;
        case 2: masked_tile_avx2<2>(a, b, c, n, k, i0, j, mask); break;
        default: masked_tile_avx2<3>(a, b, c, n, k, i0, j, mask); break;
      }
    }
  }
}

// Small-path edge: one row x 8 columns, masked.
PAVIK_TARGET_AVX2_FMA void gemm_f32_avx2_edge1(const float* a, const float* b, float* c, std::uint64_t m,
                                               std::uint64_t n, std::uint64_t k, std::uint64_t je) {
  // Tiles on the small path are 8 wide, so fewer than 8 columns remain and one chunk at most is
  // needed.
  for (std::uint64_t j = je; j < n; j += 8) {
    const __m256i mask = lane_mask_8(n - j);
    for (std::uint64_t i = 0; i < m; ++i) masked_tile_avx2<1>(a, b, c, n, k, i, j, mask);
  }
}

namespace {

// The AVX2 counterpart of Avx512Kernels: large tiles are three vectors wide, one-row tiles a
// single vector. kRows must equal the largest R that large_tile can dispatch.
struct Avx2Kernels {
  static constexpr std::uint64_t kRows = 3, kWidth = 24, kLanes = 8;

  PAVIK_TARGET_AVX2_FMA static void large_tile(const float* a, const float* b, std::uint64_t bs, float* c,
                                               std::uint64_t n, std::uint64_t k, std::uint64_t i0,
                                               std::uint64_t j0, std::uint64_t r) {
    switch (r) {
      case 1: tile_avx2<1>(a, b, bs, c, n, k, i0, j0); break;
      case 2: tile_avx2<2>(a, b, bs, c, n, k, i0, j0); break;
      default: tile_avx2<3>(a, b, bs, c, n, k, i0, j0); break;
    }
  }
  PAVIK_TARGET_AVX2_FMA static void row_tile(const float* a_row, const float* b, std::uint64_t bs, float* c,
                                             std::uint64_t k) {
    // With k = 0 this would write C back unchanged; the driver skips its tile loops in that case.
    __m256 acc = _mm256_loadu_ps(c);
    for (std::uint64_t p = 0; p < k; ++p) acc = _mm256_fmadd_ps(_mm256_set1_ps(a_row[p]), _mm256_loadu_ps(b + p * bs), acc);
    _mm256_storeu_ps(c, acc);
  }
  static void large_edge(const float* a, const float* b, float* c, std::uint64_t m, std::uint64_t n,
                         std::uint64_t k, std::uint64_t je) {
    gemm_f32_avx2_edge3(a, b, c, m, n, k, je);
  }
  static void small_edge(const float* a, const float* b, float* c, std::uint64_t m, std::uint64_t n,
                         std::uint64_t k, std::uint64_t je) {
    gemm_f32_avx2_edge1(a, b, c, m, n, k, je);
  }
};

// ---- portable: 3 x 12 tiles of scalars, one fmaf per element and step ---------------

// r rows (r <= 3) x w columns (w <= 12) at (i0, j); B row p at b + p*bs; columns past
// w are neither read nor stored.
void scalar_block(const float* a, const float* b, std::uint64_t bs, float* c, std::uint64_t n, std::uint64_t k,
                  std::uint64_t i0, std::uint64_t j, std::uint64_t r, std::uint64_t w) {
  // The array bounds are the limits for r and w, and nothing checks them. Only the r × w cells in
  // use are filled, so the loops below must not go past them.
  float acc[3][12];
  for (std::uint64_t rho = 0; rho < r; ++rho)
    for (std::uint64_t l = 0; l < w; ++l) acc[rho][l] = c[(i0 + rho) * n + j + l];
  // std::fma rounds once per step, as the vector paths do. Writing av * bp[l] + acc[rho][l]
  // instead could round twice and make results depend on the path.
  for (std::uint64_t p = 0; p < k; ++p) {
    const float* bp = b + p * bs;
    for (std::uint64_t rho = 0; rho < r; ++rho) {
      const float av = a[(i0 + rho) * k + p];
      for (std::uint64_t l = 0; l < w; ++l) acc[rho][l] = std::fma(av, bp[l], acc[rho][l]);
    }
  }
  for (std::uint64_t rho = 0; rho < r; ++rho)
    for (std::uint64_t l = 0; l < w; ++l) c[(i0 + rho) * n + j + l] = acc[rho][l];
}

}  // namespace

// Large-path edge: chunks of 4 columns from je (the last holds 1 to 3), blocks of 3 rows.
void gemm_f32_scalar_tile(const float* a, const float* b, float* c, std::uint64_t m, std::uint64_t n,
                          std::uint64_t k, std::uint64_t je) {
  // From je = 96 with n = 107 the chunks hold 4, 4 and 3 columns. `b + j` moves B to the chunk's
  // first column, while C is placed through the argument j.
  for (std::uint64_t j = je; j < n; j += 4)
    for (std::uint64_t i0 = 0; i0 < m; i0 += 3)
      scalar_block(a, b + j, n, c, n, k, i0, j, m - i0 < 3 ? m - i0 : 3, n - j < 4 ? n - j : 4);
}

namespace {

// The same interface without vector types; kLanes is simply the number of columns in a one-row
// tile.
struct PortableKernels {
  static constexpr std::uint64_t kRows = 3, kWidth = 12, kLanes = 4;

  static void large_tile(const float* a, const float* b, std::uint64_t bs, float* c, std::uint64_t n,
                         std::uint64_t k, std::uint64_t i0, std::uint64_t j0, std::uint64_t r) {
    // The width 12 here and the 4 in row_tile must equal kWidth and kLanes, as the driver advances
    // by those.
    scalar_block(a, b, bs, c, n, k, i0, j0, r, 12);
  }
  static void row_tile(const float* a_row, const float* b, std::uint64_t bs, float* c, std::uint64_t k) {
    // The pointers already stand at the row, so both offsets are 0. The row stride of C can be 0
    // because a single row never uses it.
    scalar_block(a_row, b, bs, c, 0, k, 0, 0, 1, 4);
  }
  static void large_edge(const float* a, const float* b, float* c, std::uint64_t m, std::uint64_t n,
                         std::uint64_t k, std::uint64_t je) {
    gemm_f32_scalar_tile(a, b, c, m, n, k, je);
  }
  // The n mod 4 remaining columns of each row as one partial chunk.
  static void small_edge(const float* a, const float* b, float* c, std::uint64_t m, std::uint64_t n,
                         std::uint64_t k, std::uint64_t je) {
    // Avoids k idle steps per row when no column remains, and keeps n − je from wrapping.
    if (je >= n) return;
    for (std::uint64_t i = 0; i < m; ++i) scalar_block(a, b + je, n, c, n, k, i, je, 1, n - je);
  }
};

}  // namespace

// Does not look at the processor itself: a direct caller must know that AVX-512F is present, while
// `gemm_f32` checks first.
PAVIK_TARGET_AVX512 bool gemm_f32_avx512(std::span<const float> a, std::span<const float> b, std::span<float> c,
                                         std::uint64_t m, std::uint64_t n, std::uint64_t k) {
  return run_gemm<Avx512Kernels>(a, b, c, m, n, k);
}

// Needs both AVX2 and FMA, the pair that simd_path_of tests together.
PAVIK_TARGET_AVX2_FMA bool gemm_f32_avx2_fma(std::span<const float> a, std::span<const float> b,
                                             std::span<float> c, std::uint64_t m, std::uint64_t n,
                                             std::uint64_t k) {
  return run_gemm<Avx2Kernels>(a, b, c, m, n, k);
}

// Uses no target attribute, so it is the fallback for processors without the vector features.
bool gemm_f32_portable(std::span<const float> a, std::span<const float> b, std::span<float> c, std::uint64_t m,
                       std::uint64_t n, std::uint64_t k) {
  return run_gemm<PortableKernels>(a, b, c, m, n, k);
}

// C accumulates, so a caller who wants the plain product must zero it first. Returns false, with C
// unchanged, when a span is too short or a size product overflows.
bool gemm_f32(std::span<const float> a, std::span<const float> b, std::span<float> c, std::uint64_t m,
              std::uint64_t n, std::uint64_t k) {
  switch (simd_path()) {
    case SimdPath::avx512: return gemm_f32_avx512(a, b, c, m, n, k);
    case SimdPath::avx2_fma: return gemm_f32_avx2_fma(a, b, c, m, n, k);
    case SimdPath::portable: break;
  }
  return gemm_f32_portable(a, b, c, m, n, k);
}

}  // namespace pavik_simd_core::tiling
