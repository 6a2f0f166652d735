/*
 * Computes a matrix product over strided views, into or onto the output, by a route chosen from
 * the layouts. Two contiguous layout pairs go straight to the dot and outer kernels. Anything else
 * is brought to row-major operands, validated again, and handed to bands of output rows or to a
 * strided loop. Those two only accumulate, so an overwriting call must clear the output before
 * them.
 */
#include "nusk_ops/application/matrix/generic_kernel.hpp"

#include <array>
#include <optional>

#include "base/stop.hpp"
#include "nusk_ops/application/matrix/dot_outer_kernels.hpp"
#include "nusk_ops/application/matrix/packing.hpp"
#include "nusk_ops/domain/scalar/fallback.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"
#include "pavik_simd_core/tiling/gemm.hpp"

namespace nusk_ops::application::matrix {

using detail::element_offset;
using detail::run;
using domain::scalar::axpy_slice;

namespace {

// Summation order per element c = out(i, j), c0 its value when the arithmetic starts:
//  - contiguous bands (gemm_f32), packed panels, rank-1 updates: c <- fma(A(i,p), B(p,j), c)
//    for p = 0 .. k-1, no entry of A skipped;
//  - row updates and the unit-stride strided loop: the same chain by axpy_slice, entries
//    of A equal to zero skipped (so 0 * inf never reaches the output);
//  - the strided loop with other column strides: c <- c + (A(i,p) * B(p,j)), product and
//    sum each rounded, zeros skipped.

float a_at(const nusk::ArrayView& a, const MatmulDims& d, std::uint64_t i, std::uint64_t p) {
  return a.data[element_offset(d.a_offset, d.a_row_stride, d.a_col_stride, i, p)];
}

// Valid only for a column stride of 1, since the run covers n adjacent floats; callers establish
// that first.
std::span<const float> b_row(const nusk::ArrayView& b, const MatmulDims& d, std::uint64_t p) {
  return run(b.data, b.storage_len, element_offset(d.b_offset, d.b_row_stride, d.b_col_stride, p, 0), d.n);
}

std::span<float> out_row(std::span<float> storage, const MatmulDims& d, std::uint64_t i) {
  return run(storage, element_offset(d.out_offset, d.out_row_stride, d.out_col_stride, i, 0), d.n);
}

// Rows r0 .. r0 + rows - 1 of the output as one run with row stride `ldc` >= n.
std::span<float> out_band(std::span<float> storage, const MatmulDims& d, std::uint64_t r0, std::uint64_t rows) {
  // The last row contributes only n elements, so the run stops short of its padding: 4 rows with
  // ldc = 10 and n = 7 span 3 * 10 + 7 = 37. The cast needs a positive stride, which the calling
  // branches ensure by ruling out strides below n.
  const auto ldc = static_cast<std::uint64_t>(d.out_row_stride);
  return run(storage, element_offset(d.out_offset, d.out_row_stride, d.out_col_stride, r0, 0), (rows - 1) * ldc + d.n);
}

// Adds A*B into the output in bands of Block rows. It needs m, k and n of at least 1 and unit
// column strides in B and the output, as general_route tests. With m = 70 and Block = 32 the bands
// have 32, 32 and 6 rows.
template <std::uint64_t Block>
void blocked_route(const nusk::ArrayView& a, const nusk::ArrayView& b, std::span<float> storage,
                   const MatmulDims& d) {
  const auto k_s = static_cast<std::int64_t>(d.k);
  const auto n_s = static_cast<std::int64_t>(d.n);
  const bool contiguous = d.a_col_stride == 1 && d.a_row_stride == k_s && d.b_row_stride == n_s && d.out_row_stride == n_s;
  // Packed panels need rows of B back to back and output rows that do not overlap. For example, m
  // = 64, n = 7 and an output stride of 10 is neither contiguous nor packed, and goes to rank-1
  // updates.
  const bool small = d.m < 128 || d.out_row_stride < n_s || d.b_row_stride != n_s;

  for (std::uint64_t r0 = 0; r0 < d.m; r0 += Block) {
    const std::uint64_t rows = d.m - r0 < Block ? d.m - r0 : Block;
    if (contiguous) {
      auto a_band = run(a.data, a.storage_len, element_offset(d.a_offset, d.a_row_stride, 1, r0, 0), rows * d.k);
      auto b_all = run(b.data, b.storage_len, static_cast<std::int64_t>(d.b_offset), d.k * d.n);
      auto c_band = run(storage, element_offset(d.out_offset, d.out_row_stride, 1, r0, 0), rows * d.n);
      if (!pavik_simd_core::tiling::gemm_f32(a_band, b_all, c_band, rows, d.n, d.k))
        base::stop("invariant: a validated contiguous band fits gemm_f32");
    } else if (!small) {
      // At most 4 panel columns of at most 32 rows.
      std::array<float, 128> panel;
      std::span<float> c_band = out_band(storage, d, r0, rows);
      for (std::uint64_t p0 = 0; p0 < d.k; p0 += 4) {
        const std::uint64_t w = d.k - p0 < 4 ? d.k - p0 : 4;
        panel.fill(0.0f);
        // Gathers w columns of A one after another, each `rows` long, to match the w * rows
        // entries passed below. With k = 10 the panels hold 4, 4 and 2 columns.
        for (std::uint64_t c = 0; c < w; ++c)
          for (std::uint64_t r = 0; r < rows; ++r) panel[c * rows + r] = a_at(a, d, r0 + r, p0 + c);
        auto b_rows = run(b.data, b.storage_len, element_offset(d.b_offset, d.b_row_stride, 1, p0, 0), w * d.n);
        if (!domain::scalar::gemm_strided_fallback(std::span<const float>(panel).first(w * rows), b_rows, c_band,
                                                   static_cast<std::uint64_t>(d.out_row_stride), rows, w, d.n))
          base::stop("invariant: a validated band fits gemm_strided_fallback");
      }
    } else if (d.out_row_stride < n_s) {
      // Rows that run backwards (or overlap a band run): one update per row.
      for (std::uint64_t p = 0; p < d.k; ++p)
        for (std::uint64_t i = r0; i < r0 + rows; ++i) {
          // With p outermost, each output element still receives its terms in increasing p.
          const float av = a_at(a, d, i, p);
          if (av == 0.0f) continue;
          axpy_slice(av, b_row(b, d, p), out_row(storage, d, i));
        }
    } else {
      std::array<float, Block> column;
      std::span<float> c_band = out_band(storage, d, r0, rows);
      for (std::uint64_t p = 0; p < d.k; ++p) {
        for (std::uint64_t r = 0; r < rows; ++r) column[r] = a_at(a, d, r0 + r, p);
        if (!domain::scalar::rank1_update(std::span<const float>(column).first(rows), b_row(b, d, p), c_band,
                                          static_cast<std::uint64_t>(d.out_row_stride), rows, d.n))
          base::stop("invariant: a validated band fits rank1_update");
      }
    }
  }
}

void strided_route(const nusk::ArrayView& a, const nusk::ArrayView& b, std::span<float> storage,
                   const MatmulDims& d) {
  // Row strides do not matter here: a single row is contiguous whenever its column stride is 1.
  const bool unit = d.b_col_stride == 1 && d.out_col_stride == 1;
  for (std::uint64_t i = 0; i < d.m; ++i)
    for (std::uint64_t p = 0; p < d.k; ++p) {
      const float av = a_at(a, d, i, p);
      if (av == 0.0f) continue;
      if (unit) {
        axpy_slice(av, b_row(b, d, p), out_row(storage, d, i));
        continue;
      }
      for (std::uint64_t j = 0; j < d.n; ++j) {
        const float bv = b.data[element_offset(d.b_offset, d.b_row_stride, d.b_col_stride, p, j)];
        float& o = storage[static_cast<std::size_t>(element_offset(d.out_offset, d.out_row_stride, d.out_col_stride, i, j))];
        const float prod = av * bv;  // rounded on its own: not a fused multiply-add
        o = o + prod;
      }
    }
}

// The route for every other layout: row-major copies where needed, a second
// validation, clearing, then bands or the strided loop.
nusk::Result<void> general_route(const nusk::ArrayView& a_in, const nusk::ArrayView& b_in,
                                 const nusk::ArrayViewMut& out, bool accumulate, std::uint64_t block) {
  // The copies live at function scope because a and b become views into them and are read until
  // the route returns.
  std::optional<nusk::OwnedArray2> a_copy, b_copy;
  nusk::ArrayView a = a_in, b = b_in;
  if (!nusk::layout2_is_c_contiguous(a.layout)) {
    a_copy = nusk::view_to_owned(a_in);
    a = nusk::array2_view(*a_copy);
  }
  if (!nusk::layout2_is_c_contiguous(b.layout)) {
    b_copy = nusk::view_to_owned(b_in);
    b = nusk::array2_view(*b_copy);
  }
  // Offsets and strides may now describe the copies, so the caller's dimensions cannot be reused.
  // Checking before clearing leaves the output untouched on failure.
  auto dims = matmul_operand_layouts(a, b, out);
  if (!dims) return nusk::fail(std::move(dims.error()));
  const MatmulDims& d = *dims;
  if (!accumulate) zero_output(out, d);

  // Empty shapes and a single output row take the strided loop, which writes nothing when m, k or
  // n is 0; the output then keeps its cleared or previous values.
  const bool blocked = d.m >= 2 && d.k >= 1 && d.n >= 1 && d.b_col_stride == 1 && d.out_col_stride == 1;
  std::span<float> storage = detail::output_storage(out);
  if (!blocked) {
    strided_route(a, b, storage, d);
    return {};
  }
  // The run-time block becomes a template argument because it sizes a stack array. When
  // overwriting, the output is already cleared by the time an unsupported value stops here.
  switch (block) {
    case 1: blocked_route<1>(a, b, storage, d); break;
    case 2: blocked_route<2>(a, b, storage, d); break;
    case 4: blocked_route<4>(a, b, storage, d); break;
    case 8: blocked_route<8>(a, b, storage, d); break;
    case 16: blocked_route<16>(a, b, storage, d); break;
    case 32: blocked_route<32>(a, b, storage, d); break;
    default:
      base::stop("internal error: entered unreachable code: matmul tile policy must return a power-of-two block <= 32");
  }
  return {};
}

}  // namespace

nusk::Result<void> route_matmul(const nusk::ArrayView& a, const nusk::ArrayView& b, const nusk::ArrayViewMut& out,
                                bool accumulate, std::uint64_t block) {
  auto dims = matmul_operand_layouts(a, b, out);
  if (!dims) return nusk::fail(std::move(dims.error()));
  const bool out_rows = nusk::layout2_is_c_contiguous(out.layout);
  // Dot is tested before outer, so operands that pass both contiguity tests take the dot route.
  if (nusk::layout2_is_c_contiguous(a.layout) && nusk::layout2_is_f_contiguous(b.layout) && out_rows) {
    matmul_dot_form(a, b, out, *dims, accumulate);
    return {};
  }
  if (nusk::layout2_is_f_contiguous(a.layout) && nusk::layout2_is_c_contiguous(b.layout) && out_rows) {
    matmul_outer_form(a, b, out, *dims, accumulate);
    return {};
  }
  return general_route(a, b, out, accumulate, block);
}

}  // namespace nusk_ops::application::matrix
